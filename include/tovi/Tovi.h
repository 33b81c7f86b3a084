#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tovi/ToviAppInfo.h"
#include "tovi/ToviConfigItem.h"
#include "tovi/ToviError.h"
#include "tovi/ToviExport.h"
#include "tovi/ToviLocalResStatus.h"
#include "tovi/ToviModel.h"
#include "tovi/ToviParam.h"
#include "tovi/ToviResRefreshListener.h"

class ToviConfigFetchManager;
class ToviLoadMode;
class ToviLocalResManager;
class ToviLocalResStatusChecker;
class ToviResBatchLoader;
class ToviResLoader;
class ToviSceneResLoader;

// The facade of one app identity (app id, target, environment), obtained from
// ToviCenter::instanceWithAppId. It owns the identity's components and forwards each operation to
// one of them.
//
// Callbacks:
//  - single loads: progress (0 to 1), then exactly one completion (success, error, model); the
//    callbacks of one facade are delivered one at a time, in order, on the library's threads, and an
//    empty resource id is answered (1009 "Invalid res id") before the call returns. A success always
//    carries a model whose files were checked; a load that ends without an error but with no valid
//    copy to hand over fails with kToviErrorCodeLoadWithoutModel (1104). A closed item fails the
//    load (code 1 of "ToviLocalResErrorDomain"), and an item that names another resource than the
//    one asked for is refused (1005);
//  - batches: progress (done, total, overall) from several threads, done counting each finished
//    resource once, then one completion (success = no resource has an error, errors by id, models
//    by id). A batch load blocks its calling thread until it completes; a scene load returns at
//    once, and its batch runs on a thread of the library;
//  - no lock of the library is held while a callback runs: a callback may cancel downloads (of its
//    own load too), call Destroy on its facade or ToviCenter::destorySDK, on whatever thread it
//    runs; the call returns, and every load then ends exactly once (with the cancel's or the
//    destruction's error when it had not ended yet);
//  - a callback may start other loads of the same facade, but must not wait for another callback of
//    the same facade: a batch started inside a callback of the same facade blocks for ever.
// Loads whose answers are still missing when the facade is destroyed (Destroy, destorySDK) end with
// kToviErrorCodeFacadeDestroyed (1102, "facade destroyed"); so does every load called on a destroyed
// facade, while its lookups answer empty (status NotFound) and its other operations do nothing.
// When the library is unloaded (or the process exits) with loads still running, they end silently:
// from then on no callback and no refresh listener of the host is called.
class TOVI_EXPORT Tovi {
public:
    using ProgressBlock = std::function<void(float progress)>;
    using CompletedBlock =
        std::function<void(bool success, std::shared_ptr<ToviError> error, std::shared_ptr<ToviModel> model)>;
    using BatchProgressBlock = std::function<void(uint32_t done, uint32_t total, float progress)>;
    using BatchCompletedBlock =
        std::function<void(bool success, std::map<std::string, std::shared_ptr<ToviError>> errors,
                           std::map<std::string, std::shared_ptr<ToviModel>> models)>;
    using ModelsBlock = std::function<void(std::map<std::string, std::shared_ptr<ToviModel>> models)>;

    // Builds the identity's components: the configuration fetch manager (which starts the
    // configuration client), the local resource manager (which loads the caches and cleans), then the
    // initial full update, the loaders and the status checker. Only the registry makes facades.
    Tovi(const std::shared_ptr<ToviParam>& param, const std::shared_ptr<ToviAppInfo>& appInfo);
    Tovi(const Tovi& other);
    Tovi(Tovi&& other) noexcept;
    Tovi& operator=(const Tovi& other);
    Tovi& operator=(Tovi&& other) noexcept;
    // Releases the components; does not shut the configuration client down (Destroy does).
    ~Tovi();

    // Ends the loads still waiting (1102), shuts the configuration client down and releases every
    // component. A second call does nothing.
    void Destroy();

    // Lock mode: a valid local copy answers at once and is pinned, then a silent refresh runs.
    void loadWithId(const std::string& resId, ProgressBlock progress, CompletedBlock completion);
    // The latest version.
    void loadLatestWithId(const std::string& resId, ProgressBlock progress, CompletedBlock completion);
    // The configuration is always asked of the service.
    void loadRealtimeLatestWithId(const std::string& resId, ProgressBlock progress, CompletedBlock completion);
    // The latest version, downloaded with the lowest priority.
    void preloadLatestWithId(const std::string& resId, ProgressBlock progress, CompletedBlock completion);
    // The item of one task: a valid local copy of it, else its download.
    void loadSpecificWithResId(const std::string& resId, const std::string& taskId, ProgressBlock progress,
                               CompletedBlock completion);
    // The configuration item only; the completion gets (false, error, empty) on any failure.
    void fetchResConfigWithId(const std::string& resId, CompletedBlock completion);
    // The item the configuration client holds locally, or empty; asks nothing of the server.
    std::shared_ptr<ToviModel> fetchedResConfigWithId(const std::string& resId);
    // Cancels the running download of every load of the resource (each ends with 2002, its text ending in
    // "download cancelled"); false when no load of it runs or a cancel was refused (a download still queued).
    bool cancelDownloadWithId(const std::string& resId);

    // Each id as loadWithId would load it (lock mode); blocks until every one has answered.
    void batchLoadWithIds(const std::vector<std::string>& resIds, BatchProgressBlock progress,
                          BatchCompletedBlock completion);
    // Each id as loadLatestWithId would; blocks until every one has answered.
    void batchLoadLatestWithIds(const std::vector<std::string>& resIds, BatchProgressBlock progress,
                                BatchCompletedBlock completion);
    // Each id as preloadLatestWithId would; blocks until every one has answered.
    void prebatchLoadLatestWithIds(const std::vector<std::string>& resIds, BatchProgressBlock progress,
                                   BatchCompletedBlock completion);
    // Each resource as loadSpecificWithResId would, with its task id; blocks until every one has answered.
    void batchLoadSpecificWithResAndTaskIdMap(std::map<std::string, std::string> resAndTaskIds,
                                              BatchProgressBlock progress, BatchCompletedBlock completion);
    // The configuration items only, fetched one id after another on the calling thread; no progress.
    void batchFetchResConfigWithIds(const std::vector<std::string>& resIds, BatchCompletedBlock completion);
    // Asks the server for the scene's ids and loads them as batchLoadWithIds does, on a thread of the library;
    // returns at once. A scene the server cannot give completes with {"": its error} (docs/errors.md).
    // Throws std::invalid_argument ("invalid stoll argument") for a scene id without a leading decimal
    // number and std::out_of_range ("stoll argument out of range") for one beyond 64 bits, before any
    // callback. An empty id completes with {"": 1009 "Invalid sceneId id"} before the call returns.
    void batchLoadWithSceneId(const std::string& sceneId, BatchProgressBlock progress, BatchCompletedBlock completion);
    // The same, loading the scene's ids as batchLoadLatestWithIds does.
    void batchLoadLatestWithSceneId(const std::string& sceneId, BatchProgressBlock progress,
                                    BatchCompletedBlock completion);

    // The valid local copy (digests checked unless checkMd5 is false), pinned; empty when none.
    std::shared_ptr<ToviModel> resWithId(const std::string& resId);
    std::shared_ptr<ToviModel> resWithId(const std::string& resId, bool checkMd5);
    // The error code pointer is neither read nor written.
    std::shared_ptr<ToviModel> resWithId(const std::string& resId, bool checkMd5, int* errorCode);
    // The latest valid local copy, not pinned.
    std::shared_ptr<ToviModel> latestResWithId(const std::string& resId);
    std::shared_ptr<ToviModel> latestResWithId(const std::string& resId, bool checkMd5);
    // The valid local copy of a task's item (the task id alone picks it), not pinned; empty when none.
    std::shared_ptr<ToviModel> specificResWithResId(const std::string& resId, const std::string& taskId);
    std::shared_ptr<ToviModel> specificResWithResId(const std::string& resId, const std::string& taskId,
                                                    bool checkMd5);
    // Whether the model's file or folder is there and matches its digests (always checked); removes nothing.
    bool isValidResFileWithModel(const std::shared_ptr<ToviModel>& model);
    // The latest local copy against the configuration client's item; validating it reads every file for
    // its digest (see ToviLocalResStatus). Removes, pins and asks nothing.
    ToviLocalResStatus resStatusWithId(const std::string& resId);
    // Drops the resource's pin, so the next lock-mode lookup answers with (and pins) the latest valid copy.
    void unlockWithId(const std::string& resId);
    // Forgets every cached item of the identity and removes its whole storage folder.
    void deleteAll();
    // Forgets every version of the resource (pinned, latest, task items) and removes their files.
    void deleteWithId(const std::string& resId);
    // Forgets the model's version of its resource and removes its files; other versions stay.
    void deleteWithModel(const std::shared_ptr<ToviModel>& model);

    // Tells the listener of configuration changes of the facade's resources (see ToviResRefreshListener).
    void addResRefreshListener(const std::shared_ptr<ToviResRefreshListener>& listener);
    void removeResRefreshListener(const std::shared_ptr<ToviResRefreshListener>& listener);
    // Every item the configuration client holds locally, by id; asks nothing of the server.
    std::map<std::string, std::shared_ptr<ToviConfigItem>> allToviConfigDict();
    // Asks the server for the full configuration; the completion then gets every item the client holds, as
    // models, whatever the answer was (on the client's thread; never once the facade is gone).
    void updateAllConfigsWithCompleted(ModelsBlock completion);
    // The property's value first, then its name; sent in the query of every later request to the server.
    // Either text empty: nothing changes.
    void setCustomPropertyValue(const std::string& value, const std::string& key);

private:
    std::shared_ptr<ToviModel> localResWithId(const std::string& resId, const std::string& taskId, ToviLoadMode mode,
                                              bool checkMd5, int* errorCode);
    void loadInMode(const std::string& resId, const std::string& taskId, ToviLoadMode mode, ProgressBlock progress,
                    CompletedBlock completion);
    void batchInMode(const std::vector<std::string>& resIds, ToviLoadMode mode, BatchProgressBlock progress,
                     BatchCompletedBlock completion);
    void sceneInMode(const std::string& sceneId, ToviLoadMode mode, BatchProgressBlock progress,
                     BatchCompletedBlock completion);
    int sampling();

    // Each read and cleared atomically, so a Destroy on another thread leaves every call either the
    // component or nothing.
    std::shared_ptr<ToviParam> param;
    std::shared_ptr<ToviAppInfo> appInfo;
    std::shared_ptr<ToviConfigFetchManager> configFetchManager;
    std::shared_ptr<ToviResLoader> resLoader;
    std::shared_ptr<ToviResBatchLoader> batchLoader;
    std::shared_ptr<ToviSceneResLoader> sceneLoader;
    std::shared_ptr<ToviLocalResManager> localResManager;
    std::shared_ptr<ToviLocalResStatusChecker> localResStatusChecker;
};
