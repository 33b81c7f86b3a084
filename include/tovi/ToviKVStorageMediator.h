#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tovi/ToviExport.h"
#include "tovi/ToviKVStorageProtocol.h"

class ToviConfigItem;

// Wraps one store made by the injected factory. Every operation throws std::runtime_error
// "注入类未实现ToviKVStorageProtocol必要方法" when the factory gave no store.
class TOVI_EXPORT ToviKVStorageMediator {
public:
    explicit ToviKVStorageMediator(const std::shared_ptr<ToviKVStorageProtocol>& storage);

    std::vector<std::string> allKeys();
    void removeValueForKey(const std::string& key);
    bool setObject(const std::shared_ptr<ToviConfigItem>& item, const std::string& key);
    std::shared_ptr<ToviConfigItem> objectForKey(const std::string& key);
    void clearAll();
    void sync();
    void setUpdateCallback(std::function<void()> callback);

private:
    ToviKVStorageProtocol& requireStorage();

    std::shared_ptr<ToviKVStorageProtocol> storage_;
};
