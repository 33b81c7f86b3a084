/*
 * Keeps items per task id in a map and writes each one to a key-value store as well. A save goes
 * to the store first and reaches the map only if the store took it; lookups and both searches by
 * resource id read the map alone. One mutex covers the map and the store calls made after
 * construction, so a save and a removal of the same task cannot interleave.
 */
#include "core/cache/ToviTaskConfigCache.h"

#include "core/mediator/ToviLog.h"

ToviTaskConfigCache::ToviTaskConfigCache(const std::shared_ptr<ToviAppInfo>& appInfo,
                                         const std::shared_ptr<ToviKVStorageFactoryMediator>& factory)
    : storage_(factory->createKVStorageWithName(appInfo->identifier() + "_task")) {}

std::shared_ptr<ToviConfigItem> ToviTaskConfigCache::configForTaskId(const std::string& taskId) {
    if (taskId.empty()) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = tasks_.find(taskId);
    if (it == tasks_.end()) return nullptr;
    TOVI_LOG(VELKLogLevel::Info, "ToviTaskConfigCache::configForTaskId", "configForTaskId: {}",
             it->second->description());
    // The pointer is shared with the map, so a change made to the item by the caller shows in
    // later lookups.
    return it->second;
}

bool ToviTaskConfigCache::saveConfigForTaskId(const std::shared_ptr<ToviConfigItem>& item, const std::string& taskId) {
    if (taskId.empty() || !item) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!storage_->setObject(item, taskId)) {
        TOVI_LOG(VELKLogLevel::Error, "ToviTaskConfigCache::saveConfigForTaskId",
                 "the store did not take the item, not recorded: {}", item->description());
        return false;
    }
    tasks_[taskId] = item;
    storage_->sync();
    return true;
}

void ToviTaskConfigCache::removeConfigForTaskId(const std::string& taskId) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.erase(taskId);
    // Runs even when the map held no entry, since the store may contain a value under this key
    // that this object did not save.
    storage_->removeValueForKey(taskId);
    storage_->sync();
}

std::vector<std::string> ToviTaskConfigCache::taskIdsForResId(const std::string& resId, int version) {
    std::vector<std::string> ids;
    if (version == -1) return ids;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : tasks_) {
        // The item can be dereferenced unchecked because saveConfigForTaskId lets no null item
        // into the map.
        if (entry.second->id == resId && entry.second->version == version) ids.push_back(entry.first);
    }
    return ids;
}

std::vector<std::string> ToviTaskConfigCache::allTaskIdsForResId(const std::string& resId) {
    std::vector<std::string> ids;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : tasks_) {
        if (entry.second->id == resId) ids.push_back(entry.first);
    }
    return ids;
}
