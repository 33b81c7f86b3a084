#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/load_manager/ToviLoadMode.h"
#include "core/load_manager/ToviResBatchLoader.h"
#include "tovi/ToviAppInfo.h"
#include "tovi/ToviParam.h"

class ToviConfigFetchManager;

// Loads every resource of a remotely defined scene: asks the configuration fetch manager for the
// scene's ids and hands them to the batch loader, so the caller gets exactly the progress and the
// completion of a batch load of those ids.
//
// loadWithSceneId returns at once. The batch runs on a thread of its own, one of the library's
// (LibraryThreads, kind Engine), so the client's reply thread is free again at once. An empty scene
// id completes (false, {"": 1009 "Invalid sceneId id"}, {}) before the call returns; a scene id that
// is no number throws (std::invalid_argument, std::out_of_range) before anything is asked; a failed
// scene request completes (false, {"": its error}, {}) on the reply's thread. A reply that comes after this
// loader is gone delivers nothing; cancelAll (the facade's Destroy) ends the requests still waiting
// for their replies first.
//
// Always owned by a shared pointer (the scene request holds it weakly). Its destruction (the
// facade's) ends a batch still running through the batch loader's cancelAll, and waits for no batch
// thread: a batch may be waiting for a progress call of its own that is the very one destroying the
// facade. A batch thread holds what it uses (the batch loader, the caller's callbacks), delivers the
// completion and ends on its own; the library waits for it at unload.
class ToviSceneResLoader : public std::enable_shared_from_this<ToviSceneResLoader> {
public:
    using Progress = ToviResBatchLoader::Progress;
    using Completion = ToviResBatchLoader::Completion;

    static constexpr int kInvalidSceneIdCode = 1009;
    static constexpr const char* kInvalidSceneIdText = "Invalid sceneId id";

    // appInfo is not kept.
    ToviSceneResLoader(const std::shared_ptr<ToviParam>& param, const std::shared_ptr<ToviAppInfo>& appInfo,
                       const std::shared_ptr<ToviConfigFetchManager>& configFetchManager,
                       const std::shared_ptr<ToviResBatchLoader>& batchLoader);
    ~ToviSceneResLoader();
    ToviSceneResLoader(const ToviSceneResLoader&) = delete;
    ToviSceneResLoader& operator=(const ToviSceneResLoader&) = delete;

    void loadWithSceneId(const std::string& sceneId, ToviLoadMode mode, Progress progress, Completion completion);

    // Every scene request still waiting for its reply completes (false, {"": 1102 "facade destroyed"},
    // {}) on the calling thread (kToviErrorCodeFacadeDestroyed); its reply, when it comes, delivers
    // nothing. For the facade's destruction: a batch already started from a reply ends through the
    // batch loader's cancelAll.
    void cancelAll();

private:
    // One scene request between its call and its reply (or cancelAll, whichever takes it first).
    struct SceneRequest {
        explicit SceneRequest(Completion completion_) : completion(std::move(completion_)) {}
        const Completion completion;
        std::atomic<bool> taken{false};
    };

    // True for the one caller (the reply or cancelAll) that answers the request.
    bool takeRequest(const std::shared_ptr<SceneRequest>& request);

    // On the reply's thread: starts the batch's thread.
    void startBatch(const std::vector<std::string>& resIds, ToviLoadMode mode, Progress progress,
                    Completion completion);
    static void runBatch(std::shared_ptr<ToviResBatchLoader> batchLoader, std::vector<std::string> resIds,
                         ToviLoadMode mode, Progress progress, Completion completion);
    static void callBatchCompletedBlock(const Completion& completion, const ToviResBatchLoader::ErrorMap& errors,
                                        const ToviResBatchLoader::ModelMap& models);

    const std::shared_ptr<ToviParam> param;
    const std::shared_ptr<ToviConfigFetchManager> configFetchManager;
    const std::shared_ptr<ToviResBatchLoader> batchLoader;
    // Batches started and not yet ended; shared with their threads.
    const std::shared_ptr<std::atomic<int>> runningBatches_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<SceneRequest>> openRequests_;  // guarded by mutex_
};
