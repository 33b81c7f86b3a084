/*
 * Looks up, records, pins and deletes the local copies of resources, across two caches and the
 * files on disk. A lookup goes from configForMode to the validator, and a copy whose file is
 * missing or damaged is deleted on the spot. Deletions by id, version or model meet in
 * deleteMatching, which drops each cache entry before its files. Items obtained or recorded go on
 * to the refresh manager, which also takes the listeners. Other threads may act between two cache
 * calls, so a value read in one step can be stale in the next.
 */
#include "core/local/ToviLocalResManager.h"

#include <stdexcept>
#include <vector>

#include "core/local/ToviResRemoval.h"
#include "core/mediator/ToviDownloadStorageMediator.h"
#include "core/mediator/ToviLog.h"
#include "core/mediator/ToviMediatorCenter.h"
#include "core/util/MultiProcessFileOperateSynchronizer.h"

namespace {

bool isSafeId(const std::string& resId) { return ToviDownloadStorageMediator::isSafePathComponent(resId); }

// The storage factory the caches open their stores with; refuses what the members cannot be built from.
std::shared_ptr<ToviKVStorageFactoryMediator> storageFactoryOf(const std::shared_ptr<ToviParam>& param,
                                                               const std::shared_ptr<ToviAppInfo>& appInfo) {
    // Tests param before dereferencing it. The first member initializer calls this function, so a
    // refused argument throws before either cache is built.
    const std::shared_ptr<ToviMediatorCenter> center = param ? mediatorsOf(*param) : nullptr;
    if (!center || !appInfo || !center->downloadStorageMediator) {
        throw std::invalid_argument("ToviLocalResManager needs parameters with a mediator centre and an app identity");
    }
    return center->kvStorageFactoryMediator;
}

}  // namespace

// Members are built in the order the header declares them, whatever the order written here.
// configCache_ must stay declared ahead of cleaner_, which receives it; declared later, it would
// be passed on before it is constructed.
ToviLocalResManager::ToviLocalResManager(const std::shared_ptr<ToviParam>& param,
                                         const std::shared_ptr<ToviAppInfo>& appInfo)
    : configCache_(std::make_shared<ToviConfigCache>(appInfo, storageFactoryOf(param, appInfo))),
      param_(param),
      appInfo_(appInfo),
      taskConfigCache_(std::make_shared<ToviTaskConfigCache>(appInfo, storageFactoryOf(param, appInfo))),
      cleaner_(std::make_shared<ToviResCleaner>(param, appInfo, configCache_)),
      validator_(std::make_shared<ToviLocalResValidator>(param, appInfo)),
      refreshManager_(std::make_shared<ToviResRefreshManager>()) {
    cleaner_->clean();
}

ToviLocalResManager::~ToviLocalResManager() = default;

std::shared_ptr<ToviConfigItem> ToviLocalResManager::configForMode(const std::string& resId,
                                                                   const std::string& taskId, ToviLoadMode mode) {
    // Applies in load mode Task too, although the task cache is then asked by taskId alone.
    if (!isSafeId(resId)) return nullptr;
    if (mode == ToviLoadMode::Task) return taskConfigCache_->configForTaskId(taskId);
    if (mode == ToviLoadMode::Lock) {
        // Without a pin, Lock falls through to the latest item. With 5 pinned and 7 latest, Lock
        // answers 5 and Update answers 7.
        if (std::shared_ptr<ToviConfigItem> pinned = configCache_->lockedConfigForId(resId)) return pinned;
    }
    return configCache_->latestConfigForId(resId);
}

std::shared_ptr<ToviConfigItem> ToviLocalResManager::getLocalRes(const std::string& resId, const std::string& taskId,
                                                                 ToviLoadMode mode, bool checkMD5) {
    std::shared_ptr<ToviConfigItem> item = configForMode(resId, taskId, mode);
    if (!item) return nullptr;

    const std::string sourcePath = item->getSourceLocalPath();
    // The last argument switches the cross-process lock on. mayLockBeside is asked only in
    // multi-process mode, because its path checks are needless otherwise.
    MultiProcessFileOperateSynchronizer fileLock(resId, sourcePath,
                                                 param_->enableMultiProcess && mayLockBeside(sourcePath));
    fileLock.lockFileOperate();
    // Validation runs under the lock and the removal below follows without releasing it, so a
    // cooperating process cannot replace the file between the verdict and the deletion.
    std::shared_ptr<ToviError> error = validator_->validate(item, checkMD5);
    if (!error) {
        fileLock.unlockFileOperate();
        return item;
    }
    // Codes 1 and 2 say nothing about the files. A copy refused for the app version may pass after
    // an app update, so deleting it would force a needless download.
    if (error->code() == ToviLocalResValidator::FileInvalid) {
        // Exactly this version: an item whose version happens to be the wildcard must not take
        // the other versions with it.
        deleteMatching(item->id, item->version);
        // deleteMatching works from what the caches hold now, which may no longer be this item.
        // Removing its own paths as well covers an entry replaced since the lookup.
        removeFilesOf(*item);
        // deleteMatching drops a pin of the damaged version; this also drops a pin of another
        // version. With 7 damaged and 5 pinned, the pin on 5 goes but its files stay.
        unLockWithId(resId);
    }
    fileLock.unlockFileOperate();
    return nullptr;
}

std::shared_ptr<ToviConfigItem> ToviLocalResManager::localResWithId(const std::string& resId,
                                                                    const std::string& taskId, ToviLoadMode mode,
                                                                    bool checkMD5) {
    std::shared_ptr<ToviConfigItem> item = getLocalRes(resId, taskId, mode, checkMD5);
    if (!item) return nullptr;
    // The validated item, not a latest item read again afterwards, which may be another version.
    if (mode == ToviLoadMode::Lock) pinWhenUnpinned(resId, item);
    // getLocalRes has released the file lock by now, so the refresh manager does not run while
    // other processes wait for it.
    refreshManager_->onResObtained(item);
    return item;
}

bool ToviLocalResManager::saveConfig(const std::shared_ptr<ToviConfigItem>& item, const std::string& taskId,
                                     ToviLoadMode mode) {
    // An item no lookup or deletion would accept is not recorded either.
    if (!item || !isSafeId(item->id)) return false;
    const bool recorded = mode == ToviLoadMode::Task ? taskConfigCache_->saveConfigForTaskId(item, taskId)
                                                     : configCache_->saveLatestConfig(item);
    // Runs whether or not the cache took the item, so the return value, not a notification, tells
    // if it was recorded.
    refreshManager_->onResObtained(item);
    return recorded;
}

void ToviLocalResManager::replaceConfig(const std::shared_ptr<ToviConfigItem>& original,
                                        const std::shared_ptr<ToviConfigItem>& changed, const std::string& taskId,
                                        ToviLoadMode mode) {
    if (!original || !changed || !isSafeId(changed->id)) return;
    // saveConfig already informs the refresh manager, hence the return; going on would also write
    // a task's item into the configuration cache.
    if (mode == ToviLoadMode::Task) {
        saveConfig(changed, taskId, mode);
        return;
    }
    // No notification when the cache declines the swap, for example because a newer item was saved
    // meanwhile: listeners would otherwise hear of an item that is not current.
    if (configCache_->replaceConfig(original, changed)) refreshManager_->onResObtained(changed);
}

void ToviLocalResManager::pinWhenUnpinned(const std::string& resId, const std::shared_ptr<ToviConfigItem>& item) {
    // An existing pin wins: with 5 pinned, passing 7 changes nothing. Moving a pin to another
    // version takes unLockWithId first.
    if (!item || configCache_->lockedConfigForId(resId)) return;
    configCache_->saveLockedConfig(item);
    TOVI_LOG(VELKLogLevel::Info, "ToviLocalResManager::lockWithId", kLockedText, appInfo_->description(),
             item->description());
}

void ToviLocalResManager::lockWithId(const std::string& resId) {
    // Checked here as well as in pinWhenUnpinned, to spare reading the latest item when a pin
    // exists. An id without a latest item ends there as a null item.
    if (!isSafeId(resId) || configCache_->lockedConfigForId(resId)) return;
    pinWhenUnpinned(resId, configCache_->latestConfigForId(resId));
}

void ToviLocalResManager::unLockWithId(const std::string& resId) {
    if (!isSafeId(resId)) return;
    // Read before the removal because the log line below still needs the item's description.
    std::shared_ptr<ToviConfigItem> pinned = configCache_->lockedConfigForId(resId);
    if (!pinned) return;
    configCache_->removeLockedConfig(resId);
    TOVI_LOG(VELKLogLevel::Info, "ToviLocalResManager::unLockWithId", kUnlockedText, appInfo_->description(),
             pinned->description());
}

void ToviLocalResManager::deleteAll() {
    // Entries go before files, so a lookup in between does not get a latest or pinned item whose
    // files are just being removed. Task items stay; one whose files lay under the root is dropped
    // by getLocalRes once validation finds them missing.
    configCache_->clearAllConfigs();
    resRoot().removeAll();
}

void ToviLocalResManager::deleteWithId(const std::string& resId) { deleteMatching(resId, std::nullopt); }

void ToviLocalResManager::deleteWithIdAndVersion(const std::string& resId, int32_t version) {
    // The wildcard is translated here and nowhere deeper: 2147483647 becomes an empty optional, 3
    // stays exactly 3. Callers of deleteMatching with a real version thus cannot trigger a full
    // deletion by accident.
    deleteMatching(resId, version == kAllVersions ? std::nullopt : std::optional<int32_t>(version));
}

void ToviLocalResManager::deleteWithModel(const std::shared_ptr<ToviModel>& model) {
    if (!model || !isSafeId(model->id)) return;
    deleteMatching(model->id, model->version);
    // The model's own paths may differ from those of the cached items, or no item may be cached at
    // all, so its files are removed separately.
    removeFilesOf(*model);
}

// Pin, latest and task items are judged one by one. With 3 pinned and 5 latest, version 5 removes
// the latest and keeps the pin; an empty version removes both.
void ToviLocalResManager::deleteMatching(const std::string& resId, std::optional<int32_t> version) {
    if (!isSafeId(resId)) return;
    auto matches = [&version](const ToviConfigItem& item) { return !version || item.version == *version; };

    if (std::shared_ptr<ToviConfigItem> pinned = configCache_->lockedConfigForId(resId)) {
        if (matches(*pinned)) {
            configCache_->removeLockedConfig(resId);
            removeFilesOf(*pinned);
        }
    }
    if (std::shared_ptr<ToviConfigItem> latest = configCache_->latestConfigForId(resId)) {
        if (matches(*latest)) {
            configCache_->removeLatestConfig(resId);
            removeFilesOf(*latest);
        }
    }
    // The version lookup of the task cache lists nothing for -1, so that version is picked out of
    // all of the id's task items like every version is for the wildcard.
    const std::vector<std::string> taskIds = version && *version != -1
                                                 ? taskConfigCache_->taskIdsForResId(resId, *version)
                                                 : taskConfigCache_->allTaskIdsForResId(resId);
    for (const std::string& taskId : taskIds) {
        std::shared_ptr<ToviConfigItem> task = taskConfigCache_->configForTaskId(taskId);
        // The list of ids may be outdated by now, so each entry is read again and its version
        // compared. This also does the filtering for -1: of task items with versions -1 and 4,
        // just the first is removed.
        if (!task || !matches(*task)) continue;
        taskConfigCache_->removeConfigForTaskId(taskId);
        removeFilesOf(*task);
    }
}

// Both paths are tried because the usable copy and its source can lie in different places.
void ToviLocalResManager::removeFilesOf(const ToviModel& model) {
    const ToviResRemoval removal(*storageLayout(), appInfo_, model);
    removal.remove(model.getLocalPath());
    removal.remove(model.getSourceLocalPath());
}

std::shared_ptr<ToviDownloadStorageMediator> ToviLocalResManager::storageLayout() const {
    return mediatorsOf(*param_)->downloadStorageMediator;
}

ToviLocalResRoot ToviLocalResManager::resRoot() {
    return ToviLocalResRoot(storageLayout()->rootDir(appInfo_));
}

bool ToviLocalResManager::mayLockBeside(const std::string& sourcePath) {
    if (sourcePath.empty()) return false;
    // A delegate may keep files outside the resource root, so the root test below would refuse its
    // paths and leave them without a lock.
    if (storageLayout()->hasInjectedDelegate()) return true;
    return resRoot().contains(sourcePath);
}

bool ToviLocalResManager::isValidResFileWithModel(const std::shared_ptr<ToviModel>& model) {
    // The validator answers with an error, so null means valid. Digests are requested, but the
    // closed flag and version limits are not looked at.
    return model && !validator_->checkResFile(model, true);
}

bool ToviLocalResManager::checkResVersion(const std::shared_ptr<ToviConfigItem>& item) {
    // Covers the version limits alone: a closed item or one without files can still pass.
    return item && !validator_->checkResVersionWithConfig(item);
}

std::string ToviLocalResManager::downloadPath(const std::shared_ptr<ToviConfigItem>& item) {
    if (!item) return "";
    return storageLayout()->downloadPath(appInfo_, item->id, item->resType, item->version, item->downloadUrl);
}

std::string ToviLocalResManager::encryptedDownloadPath(const std::shared_ptr<ToviConfigItem>& item) {
    if (!item) return "";
    return storageLayout()->encryptedPath(appInfo_, item->id, item->resType, item->version, item->downloadUrl);
}

std::string ToviLocalResManager::unzipPath(const std::shared_ptr<ToviConfigItem>& item) {
    if (!item) return "";
    return storageLayout()->resourceFolder(appInfo_, item->id, item->resType, item->version, item->downloadUrl);
}

std::string ToviLocalResManager::compressedDownloadPath(const std::shared_ptr<ToviConfigItem>& item) {
    if (!item) return "";
    // Resource type and URL are not passed on, unlike in the three methods above, so the layout
    // can tell compressed files apart by id and version only.
    return storageLayout()->compressedPath(appInfo_, item->id, item->version);
}

void ToviLocalResManager::addResRefreshListener(const std::shared_ptr<ToviResRefreshListener>& listener) {
    refreshManager_->addListener(listener);
}

void ToviLocalResManager::removeResRefreshListener(const std::shared_ptr<ToviResRefreshListener>& listener) {
    refreshManager_->removeListener(listener);
}
