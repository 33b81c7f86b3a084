#pragma once

#include <memory>
#include <string>

#include "tovi/ToviExport.h"
#include "tovi/ToviKVStorageFactoryProtocol.h"

// Makes the library's default key-value storages (ToviOstraImpl). initializeKVStorage sets the one
// root directory of every store of the process; call it before the first storage is made.
class TOVI_EXPORT ToviOstraFactoryImpl : public ToviKVStorageFactoryProtocol {
public:
    ToviOstraFactoryImpl();
    ToviOstraFactoryImpl(const ToviOstraFactoryImpl& other);
    ToviOstraFactoryImpl(ToviOstraFactoryImpl&& other) noexcept;
    ToviOstraFactoryImpl& operator=(const ToviOstraFactoryImpl& other);
    ToviOstraFactoryImpl& operator=(ToviOstraFactoryImpl&& other) noexcept;
    ~ToviOstraFactoryImpl() override;

    // Empty for an empty name.
    std::shared_ptr<ToviKVStorageProtocol> createKVStorageWithName(const std::string& name,
                                                                   bool multiProcess) override;
    void initializeKVStorage(const std::string& rootDir) override;
};
