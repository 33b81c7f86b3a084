#pragma once

#include <memory>
#include <string>

#include "tovi/ToviExport.h"
#include "tovi/ToviKVStorageFactoryProtocol.h"
#include "tovi/ToviKVStorageMediator.h"

// Fixes the key-value root and the multi-process flag for every store the library opens. Built once
// per mediator centre; throws std::runtime_error "注入类未实现VELKKVStorageFactoryProtocol必要方法"
// without a factory.
class TOVI_EXPORT ToviKVStorageFactoryMediator {
public:
    ToviKVStorageFactoryMediator(const std::shared_ptr<ToviKVStorageFactoryProtocol>& factory,
                                 const std::string& root, bool multiProcess);
    ToviKVStorageFactoryMediator(const ToviKVStorageFactoryMediator& other);
    ToviKVStorageFactoryMediator(ToviKVStorageFactoryMediator&& other) noexcept;
    ToviKVStorageFactoryMediator& operator=(const ToviKVStorageFactoryMediator& other);
    ToviKVStorageFactoryMediator& operator=(ToviKVStorageFactoryMediator&& other) noexcept;
    ~ToviKVStorageFactoryMediator();

    // Never empty; holds an empty store when the factory gave none.
    std::shared_ptr<ToviKVStorageMediator> createKVStorageWithName(const std::string& name);
    void initializeKVStorage(const std::string& root);

private:
    ToviKVStorageFactoryProtocol& requireFactory();

    std::shared_ptr<ToviKVStorageFactoryProtocol> factory_;
    std::string storageRoot_;
    bool multiProcess_;
};
