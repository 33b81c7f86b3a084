#pragma once

#include <memory>
#include <string>

#include "tovi/ToviExport.h"
#include "tovi/ToviKVStorageProtocol.h"

// Injected factory of key-value stores.
class TOVI_EXPORT ToviKVStorageFactoryProtocol {
public:
    ToviKVStorageFactoryProtocol() = default;
    ToviKVStorageFactoryProtocol(const ToviKVStorageFactoryProtocol&) {}
    ToviKVStorageFactoryProtocol(ToviKVStorageFactoryProtocol&&) noexcept {}
    ToviKVStorageFactoryProtocol& operator=(const ToviKVStorageFactoryProtocol&) { return *this; }
    ToviKVStorageFactoryProtocol& operator=(ToviKVStorageFactoryProtocol&&) noexcept { return *this; }
    virtual ~ToviKVStorageFactoryProtocol() {}

    // May return an empty pointer.
    virtual std::shared_ptr<ToviKVStorageProtocol> createKVStorageWithName(const std::string& name,
                                                                           bool multiProcess) = 0;
    virtual void initializeKVStorage(const std::string& rootDirectory) { (void)rootDirectory; }
};
