#include "tovi/ToviKVStorageMediator.h"

#include <stdexcept>
#include <utility>

ToviKVStorageMediator::ToviKVStorageMediator(const std::shared_ptr<ToviKVStorageProtocol>& storage)
    : storage_(storage) {}

ToviKVStorageProtocol& ToviKVStorageMediator::requireStorage() {
    if (!storage_) {
        throw std::runtime_error("注入类未实现ToviKVStorageProtocol必要方法");
    }
    return *storage_;
}

std::vector<std::string> ToviKVStorageMediator::allKeys() { return requireStorage().allKeys(); }

void ToviKVStorageMediator::removeValueForKey(const std::string& key) { requireStorage().removeValueForKey(key); }

bool ToviKVStorageMediator::setObject(const std::shared_ptr<ToviConfigItem>& item, const std::string& key) {
    return requireStorage().setObject(item, key);
}

std::shared_ptr<ToviConfigItem> ToviKVStorageMediator::objectForKey(const std::string& key) {
    return requireStorage().objectForKey(key);
}

void ToviKVStorageMediator::clearAll() { requireStorage().clearAll(); }

void ToviKVStorageMediator::sync() { requireStorage().sync(); }

void ToviKVStorageMediator::setUpdateCallback(std::function<void()> callback) {
    requireStorage().setUpdateCallback(std::move(callback));
}
