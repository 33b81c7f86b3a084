#include "core/cache/ToviConfigCache.h"

#include <utility>

#include "core/mediator/ToviLog.h"

namespace {
constexpr const char* kNotStoredText = "the store did not take the item, not recorded: {}";
}

ToviConfigCache::ToviConfigCache(const std::shared_ptr<ToviAppInfo>& appInfo,
                                 const std::shared_ptr<ToviKVStorageFactoryMediator>& factory)
    : callbackGuard_(std::make_shared<CallbackGuard>()) {
    storage_ = factory->createKVStorageWithName(appInfo->identifier());
    loadFromStorage();
    callbackGuard_->owner = this;
    std::weak_ptr<CallbackGuard> weakGuard = callbackGuard_;
    storage_->setUpdateCallback([weakGuard]() {
        std::shared_ptr<CallbackGuard> guard = weakGuard.lock();
        if (!guard) return;
        std::lock_guard<std::mutex> lock(guard->mutex);
        if (guard->owner) guard->owner->reloadAfterOutsideChange();
    });
}

ToviConfigCache::~ToviConfigCache() {
    // Waits for a reload under way on the storage's thread, and keeps any later one out.
    {
        std::lock_guard<std::mutex> lock(callbackGuard_->mutex);
        callbackGuard_->owner = nullptr;
    }
    try {
        storage_->setUpdateCallback(nullptr);
    } catch (const std::exception&) {
        // A store that was never there has no callback to drop.
    }
}

ToviConfigCache::ItemMap ToviConfigCache::readStorage() {
    ItemMap items;
    for (const std::string& key : storage_->allKeys()) {
        std::shared_ptr<ToviConfigItem> item = storage_->objectForKey(key);
        if (!item || !item->isVaild()) {
            TOVI_LOG(VELKLogLevel::Warn, "ToviConfigCache::loadFromStorage", "skip stored item without a valid value: {}",
                     key);
            continue;
        }
        items[key] = std::move(item);
    }
    return items;
}

void ToviConfigCache::loadFromStorage() {
    std::lock_guard<std::mutex> lock(latestMutex_);
    for (auto& entry : readStorage()) {
        latest_[entry.first] = std::move(entry.second);
    }
}

void ToviConfigCache::reloadAfterOutsideChange() {
    std::lock_guard<std::mutex> latestLock(latestMutex_);
    ItemMap fresh = readStorage();
    latest_.swap(fresh);
    std::lock_guard<std::mutex> lockedLock(lockedMutex_);
    locked_.clear();
}

std::shared_ptr<ToviConfigItem> ToviConfigCache::latestConfigForId(const std::string& resId) {
    if (resId.empty()) return nullptr;
    std::lock_guard<std::mutex> lock(latestMutex_);
    auto it = latest_.find(resId);
    if (it == latest_.end()) return nullptr;
    TOVI_LOG(VELKLogLevel::Info, "ToviConfigCache::latestConfigForId", "latestConfigForId: {}",
             it->second->description());
    return it->second;
}

std::shared_ptr<ToviConfigItem> ToviConfigCache::lockedConfigForId(const std::string& resId) {
    if (resId.empty()) return nullptr;
    std::lock_guard<std::mutex> lock(lockedMutex_);
    auto it = locked_.find(resId);
    if (it == locked_.end()) return nullptr;
    TOVI_LOG(VELKLogLevel::Info, "ToviConfigCache::lockedConfigForId", "lockedConfigForId: {}",
             it->second->description());
    return it->second;
}

std::vector<std::shared_ptr<ToviConfigItem>> ToviConfigCache::allLatestConfigs() {
    std::lock_guard<std::mutex> lock(latestMutex_);
    std::vector<std::shared_ptr<ToviConfigItem>> items;
    items.reserve(latest_.size());
    for (const auto& entry : latest_) items.push_back(entry.second);
    return items;
}

bool ToviConfigCache::saveLatestConfig(const std::shared_ptr<ToviConfigItem>& item) {
    if (!item || !item->isVaild()) return false;
    std::shared_ptr<ToviConfigItem> cached = latestConfigForId(item->id);
    // The same task's same version is already recorded. Items without a task id are always saved,
    // or a service that sends none could never deliver a new version.
    if (cached && !cached->task_id.empty() && cached->task_id == item->task_id && cached->version == item->version) {
        return true;
    }
    std::lock_guard<std::mutex> lock(latestMutex_);
    // Kept in memory only once the store has it: a record this run alone remembers would be gone at
    // the next start, and the start-up cleaning would then remove its files.
    if (!storage_->setObject(item, item->id)) {
        TOVI_LOG(VELKLogLevel::Error, "ToviConfigCache::saveLatestConfig", kNotStoredText, item->description());
        return false;
    }
    latest_[item->id] = item;
    storage_->sync();
    return true;
}

bool ToviConfigCache::replaceConfig(const std::shared_ptr<ToviConfigItem>& current,
                                    const std::shared_ptr<ToviConfigItem>& changed) {
    if (!current || !changed || !changed->isVaild() || changed->id != current->id) return false;
    bool replaced = false;
    std::lock_guard<std::mutex> latestLock(latestMutex_);
    auto latest = latest_.find(changed->id);
    // Compared by object: a newer item saved meanwhile is not overwritten by this copy.
    if (latest != latest_.end() && latest->second == current) {
        latest->second = changed;
        storage_->setObject(changed, changed->id);
        storage_->sync();
        replaced = true;
    }
    std::lock_guard<std::mutex> lockedLock(lockedMutex_);
    auto pinned = locked_.find(changed->id);
    if (pinned != locked_.end() && pinned->second == current) pinned->second = changed;
    return replaced;
}

void ToviConfigCache::saveLockedConfig(const std::shared_ptr<ToviConfigItem>& item) {
    if (!item || !item->isVaild()) return;
    std::lock_guard<std::mutex> lock(lockedMutex_);
    locked_[item->id] = item;
}

void ToviConfigCache::removeLatestConfig(const std::string& resId) {
    std::lock_guard<std::mutex> lock(latestMutex_);
    latest_.erase(resId);
    storage_->removeValueForKey(resId);
    storage_->sync();
}

void ToviConfigCache::removeLockedConfig(const std::string& resId) {
    std::lock_guard<std::mutex> lock(lockedMutex_);
    locked_.erase(resId);
}

void ToviConfigCache::clearMemoryConfigs() {
    std::lock_guard<std::mutex> latestLock(latestMutex_);
    latest_.clear();
    std::lock_guard<std::mutex> lockedLock(lockedMutex_);
    locked_.clear();
}

void ToviConfigCache::clearAllConfigs() {
    clearMemoryConfigs();
    storage_->clearAll();
    storage_->sync();
}
