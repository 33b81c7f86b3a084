#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tovi/ToviAppInfo.h"
#include "tovi/ToviConfigItem.h"
#include "tovi/ToviKVStorageFactoryMediator.h"
#include "tovi/ToviKVStorageMediator.h"

// Items recorded for specific tasks, keyed by task id, in the store named by the identity + "_task".
// The store is not read back: the map holds what this object saved.
class ToviTaskConfigCache {
public:
    ToviTaskConfigCache(const std::shared_ptr<ToviAppInfo>& appInfo,
                        const std::shared_ptr<ToviKVStorageFactoryMediator>& factory);

    ToviTaskConfigCache(const ToviTaskConfigCache&) = delete;
    ToviTaskConfigCache& operator=(const ToviTaskConfigCache&) = delete;

    std::shared_ptr<ToviConfigItem> configForTaskId(const std::string& taskId);
    // True when recorded; false without an item or a task id, or when the store does not take it
    // (then the map keeps what it had, with an Error line).
    bool saveConfigForTaskId(const std::shared_ptr<ToviConfigItem>& item, const std::string& taskId);
    void removeConfigForTaskId(const std::string& taskId);
    // Task ids whose item has this id and exactly this version; none for version -1.
    std::vector<std::string> taskIdsForResId(const std::string& resId, int version);
    // Task ids whose item has this id, whatever its version (-1 included), in task-id order.
    std::vector<std::string> allTaskIdsForResId(const std::string& resId);

private:
    std::map<std::string, std::shared_ptr<ToviConfigItem>> tasks_;
    std::shared_ptr<ToviKVStorageMediator> storage_;
    std::mutex mutex_;
};
