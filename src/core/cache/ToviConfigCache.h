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

// Per app identity: the latest configuration item of each resource (in memory and in the store named
// by the identity) and the pinned items (memory only). Lock order: latest mutex, then locked mutex.
class ToviConfigCache {
public:
    ToviConfigCache(const std::shared_ptr<ToviAppInfo>& appInfo,
                    const std::shared_ptr<ToviKVStorageFactoryMediator>& factory);
    ~ToviConfigCache();

    ToviConfigCache(const ToviConfigCache&) = delete;
    ToviConfigCache& operator=(const ToviConfigCache&) = delete;

    std::shared_ptr<ToviConfigItem> latestConfigForId(const std::string& resId);
    std::shared_ptr<ToviConfigItem> lockedConfigForId(const std::string& resId);
    std::vector<std::shared_ptr<ToviConfigItem>> allLatestConfigs();

    // Records a valid item unless the latest of its id has the same task id and version already.
    // True when the item is recorded now or was already; false for an invalid item or when the store
    // does not take it (then the map stays as the store is, with an Error line).
    bool saveLatestConfig(const std::shared_ptr<ToviConfigItem>& item);
    // Puts changed, a changed copy of the recorded object current, in current's place: as the latest
    // item (memory and store) while the latest of its id is still current, and as the pin while the
    // pin is current. saveLatestConfig would decline the copy, which has current's task id and
    // version. Nothing for an invalid copy or one of another id. True when the latest was replaced.
    bool replaceConfig(const std::shared_ptr<ToviConfigItem>& current, const std::shared_ptr<ToviConfigItem>& changed);
    void saveLockedConfig(const std::shared_ptr<ToviConfigItem>& item);
    void removeLatestConfig(const std::string& resId);
    void removeLockedConfig(const std::string& resId);

    void clearAllConfigs();
    void clearMemoryConfigs();
    // Adds what the store holds to the latest map; entries the store no longer lists stay.
    void loadFromStorage();

private:
    using ItemMap = std::map<std::string, std::shared_ptr<ToviConfigItem>>;

    // Shared with the store's update callback, so a callback that comes late finds no cache.
    struct CallbackGuard {
        std::mutex mutex;
        ToviConfigCache* owner = nullptr;
    };

    // Items the store holds, skipping keys without a valid item. Caller holds latestMutex_.
    ItemMap readStorage();
    // Another writer changed the store: the latest map is rebuilt aside and swapped in, the pins dropped.
    void reloadAfterOutsideChange();

    std::shared_ptr<ToviKVStorageMediator> storage_;
    ItemMap latest_;
    ItemMap locked_;
    std::mutex latestMutex_;
    std::mutex lockedMutex_;
    std::shared_ptr<CallbackGuard> callbackGuard_;
};
