#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/cache/ToviConfigCache.h"
#include "core/cache/ToviTaskConfigCache.h"
#include "core/load_manager/ToviLoadMode.h"
#include "core/local/ToviLocalResRoot.h"
#include "core/local/ToviLocalResValidator.h"
#include "core/local/ToviResCleaner.h"
#include "core/local/ToviResRefreshManager.h"
#include "tovi/ToviAppInfo.h"
#include "tovi/ToviConfigItem.h"
#include "tovi/ToviModel.h"
#include "tovi/ToviParam.h"
#include "tovi/ToviResRefreshListener.h"

class ToviDownloadStorageMediator;

// What one facade knows of its local copies: the latest and pinned items and the task items, their
// validation, pins, deletions and paths, and the refresh notifications for items obtained.
//
// Resource ids that are not one safe path component are refused by every operation that takes one
// (or an item or model carrying one): empty answer, nothing recorded, no file touched, no lock file
// made. Files are removed only from inside the app identity's resource root (ToviLocalResRoot), never
// through a symbolic link, or, under a host's storage delegate, where the delegate names the item's
// paths (ToviResRemoval); a path elsewhere is left alone while its cache entries still go.
//
// Holds no lock of its own: each cache call is atomic by itself, so a lookup followed by a removal is
// not. In multi-process mode the ".lock" file of an item's source path is held from its validation
// to the end of its removal, and released before the answer returns. The refresh notifications it
// received as a listener itself do nothing.
class ToviLocalResManager : public ToviResRefreshListener {
public:
    // Stands for every version in deleteWithIdAndVersion.
    static constexpr int32_t kAllVersions = 2147483647;
    static constexpr const char* kLockedText = "资源已锁定, {}:{}";
    static constexpr const char* kUnlockedText = "资源已解锁, {}:{}";

    // Loads the caches, then runs the start-up cleaning once. Throws std::invalid_argument without
    // parameters, app identity or a built mediator centre; passes on what the storage mediators throw.
    ToviLocalResManager(const std::shared_ptr<ToviParam>& param, const std::shared_ptr<ToviAppInfo>& appInfo);
    ~ToviLocalResManager() override;

    ToviLocalResManager(const ToviLocalResManager&) = delete;
    ToviLocalResManager& operator=(const ToviLocalResManager&) = delete;

    // getLocalRes; a hit is pinned in load mode Lock (when nothing is pinned yet: the very item that
    // was validated) and handed to the refresh manager.
    std::shared_ptr<ToviConfigItem> localResWithId(const std::string& resId, const std::string& taskId,
                                                   ToviLoadMode mode, bool checkMD5);
    // The item configForMode selects, when it validates. A missing or damaged copy (code 3) is removed
    // with its pinned, latest and task items of that version and the pin of resId; a closed or rejected
    // item (codes 1 and 2) is kept. Empty in every failing case.
    std::shared_ptr<ToviConfigItem> getLocalRes(const std::string& resId, const std::string& taskId,
                                                ToviLoadMode mode, bool checkMD5);
    // Task: the task's item (whatever its resource id); Lock: the pinned item, else the latest;
    // any other mode: the latest. Not validated.
    std::shared_ptr<ToviConfigItem> configForMode(const std::string& resId, const std::string& taskId,
                                                  ToviLoadMode mode);
    // Records the item (the task cache in load mode Task, else the configuration cache, which keeps
    // the same task's same version it has), then hands it to the refresh manager. False when it is
    // not recorded: an unsafe id, an invalid item, no task id in load mode Task, or a store that did
    // not take it.
    bool saveConfig(const std::shared_ptr<ToviConfigItem>& item, const std::string& taskId, ToviLoadMode mode);
    // Records changed, a changed copy of the recorded item original, in original's place, so that
    // readers on other threads see the old object or the new one, never a half-changed item: in load
    // mode Task as saveConfig does; otherwise through ToviConfigCache::replaceConfig, which takes the
    // pin along when original is pinned and leaves a newer item saved meanwhile alone. A recorded copy
    // is handed to the refresh manager.
    void replaceConfig(const std::shared_ptr<ToviConfigItem>& original, const std::shared_ptr<ToviConfigItem>& changed,
                       const std::string& taskId, ToviLoadMode mode);

    // Pins the latest item when nothing is pinned, with an Info line.
    void lockWithId(const std::string& resId);
    // Drops the pin, with an Info line; nothing without one.
    void unLockWithId(const std::string& resId);

    // Empties the configuration cache and removes the resource root. Task items and the refresh
    // records stay.
    void deleteAll();
    void deleteWithId(const std::string& resId);
    // The pinned and latest item when their version matches (kAllVersions: any), then the task items
    // of that version (kAllVersions: all of them, version -1 included), each with its files.
    void deleteWithIdAndVersion(const std::string& resId, int32_t version);
    // The model's id at exactly its version, then the model's own files.
    void deleteWithModel(const std::shared_ptr<ToviModel>& model);

    bool isValidResFileWithModel(const std::shared_ptr<ToviModel>& model);
    bool checkResVersion(const std::shared_ptr<ToviConfigItem>& item);

    // Through the download-storage mediator; "" for an empty item.
    std::string downloadPath(const std::shared_ptr<ToviConfigItem>& item);
    std::string encryptedDownloadPath(const std::shared_ptr<ToviConfigItem>& item);
    std::string unzipPath(const std::shared_ptr<ToviConfigItem>& item);
    std::string compressedDownloadPath(const std::shared_ptr<ToviConfigItem>& item);

    void addResRefreshListener(const std::shared_ptr<ToviResRefreshListener>& listener);
    void removeResRefreshListener(const std::shared_ptr<ToviResRefreshListener>& listener);

private:
    // Pins the item when nothing is pinned for resId.
    void pinWhenUnpinned(const std::string& resId, const std::shared_ptr<ToviConfigItem>& item);
    // version empty: every version.
    void deleteMatching(const std::string& resId, std::optional<int32_t> version);
    // The model's local and source paths, as ToviResRemoval allows.
    void removeFilesOf(const ToviModel& model);
    ToviLocalResRoot resRoot();
    // The storage layout of the parameters' current mediator centre (set, as the constructor checked).
    std::shared_ptr<ToviDownloadStorageMediator> storageLayout() const;
    // Whether the cross-process lock file may be made beside this source path: inside the resource
    // root, or anywhere a host delegate has put the files.
    bool mayLockBeside(const std::string& sourcePath);

    std::shared_ptr<ToviConfigCache> configCache_;
    std::shared_ptr<ToviParam> param_;
    std::shared_ptr<ToviAppInfo> appInfo_;
    std::shared_ptr<ToviTaskConfigCache> taskConfigCache_;
    std::shared_ptr<ToviResCleaner> cleaner_;
    std::shared_ptr<ToviLocalResValidator> validator_;
    std::shared_ptr<ToviResRefreshManager> refreshManager_;
};
