/*
 * Resolves a scene id to resource ids and runs them as one batch on a library thread.
 * loadWithSceneId registers a SceneRequest and asks the fetch manager; the reply takes the request
 * and either reports the error or calls startBatch, whose thread executes runBatch. The request's
 * taken flag decides between the reply and cancelAll, and mutex_ guards only the list of open
 * requests. Once a batch has started, it depends on the batch loader and a shared counter, no
 * longer on this object.
 */
#include "core/load_manager/ToviSceneResLoader.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/config_fetch/ToviConfigFetchManager.h"
#include "core/mediator/ToviLog.h"
#include "threads/LibraryThreads.h"
#include "tovi/ToviErrorCodes.h"

ToviSceneResLoader::ToviSceneResLoader(const std::shared_ptr<ToviParam>& param, const std::shared_ptr<ToviAppInfo>&,
                                       const std::shared_ptr<ToviConfigFetchManager>& configFetchManager,
                                       const std::shared_ptr<ToviResBatchLoader>& batchLoader)
    : param(param),
      configFetchManager(configFetchManager),
      batchLoader(batchLoader),
      runningBatches_(std::make_shared<std::atomic<int>>(0)) {}

ToviSceneResLoader::~ToviSceneResLoader() {
    // This loader goes only with its facade: a batch still waiting would otherwise go on for as long
    // as its loads take, or for ever once they can no longer answer.
    if (runningBatches_->load() > 0 && batchLoader) batchLoader->cancelAll();
}

void ToviSceneResLoader::loadWithSceneId(const std::string& sceneId, ToviLoadMode mode, Progress progress,
                                         Completion completion) {
    if (sceneId.empty()) {
        // The empty key marks an error of the scene as a whole, as there is no resource id to
        // attach it to.
        callBatchCompletedBlock(completion, {{"", ToviError::errorWithCode(kInvalidSceneIdCode, kInvalidSceneIdText)}}, {});
        return;
    }
    if (!configFetchManager) {
        callBatchCompletedBlock(
            completion, {{"", ToviError::errorWithCode(kToviErrorCodeFacadeDestroyed, kToviFacadeDestroyedText)}},
            {});
        return;
    }
    std::weak_ptr<ToviSceneResLoader> weakSelf = weak_from_this();
    auto request = std::make_shared<SceneRequest>(completion);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Registered before the fetch, so a reply or a cancelAll that comes at once already finds
        // the request.
        openRequests_.push_back(request);
    }
    auto reply = [weakSelf, mode, progress, request](std::vector<std::string> resIds,
                                                     std::shared_ptr<ToviError> error) {
        std::shared_ptr<ToviSceneResLoader> self = weakSelf.lock();
        // Nothing once the loader is gone, or when the facade's cancelAll answered first.
        if (!self || !self->takeRequest(request)) {
            return;
        }
        if (error) {
            // Ids that came with the error are not loaded.
            callBatchCompletedBlock(request->completion, {{"", error}}, {});
            return;
        }
        // An id list that arrives without an error is passed on as it is, even when empty; the
        // batch loader decides what that yields.
        self->startBatch(resIds, mode, progress, request->completion);
    };
    try {
        configFetchManager->fetchConfigWithSceneId(sceneId, std::move(reply));
    } catch (...) {
        // A scene id that is no number: nothing was asked, and nothing is to be answered.
        takeRequest(request);
        throw;
    }
}

// The flag is settled before the lock is taken. If cancelAll has already swapped the list out, the
// erase finds nothing and does no harm.
bool ToviSceneResLoader::takeRequest(const std::shared_ptr<SceneRequest>& request) {
    if (request->taken.exchange(true)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    openRequests_.erase(std::remove(openRequests_.begin(), openRequests_.end(), request), openRequests_.end());
    return true;
}

void ToviSceneResLoader::cancelAll() {
    std::vector<std::shared_ptr<SceneRequest>> requests;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Emptying the list under the lock lets the completions run without it, so a callback may
        // start another scene load here. A reply can still win a request between the swap and the
        // loop, which is why each one is tested again below.
        requests.swap(openRequests_);
    }
    for (const auto& request : requests) {
        if (!request->taken.exchange(true)) {
            callBatchCompletedBlock(
                request->completion,
                {{"", ToviError::errorWithCode(kToviErrorCodeFacadeDestroyed, kToviFacadeDestroyedText)}}, {});
        }
    }
}

void ToviSceneResLoader::startBatch(const std::vector<std::string>& resIds, ToviLoadMode mode, Progress progress,
                                    Completion completion) {
    std::shared_ptr<std::atomic<int>> running = runningBatches_;
    // Counted before the thread starts, so a destructor running in between already sees the batch
    // and cancels it.
    running->fetch_add(1);
    // Captures the batch loader and the counter but not this, because the thread may outlive the
    // loader. It is mutable so that the captured values can be moved out, which makes the body
    // good for one run.
    std::function<void()> body = [batch = batchLoader, resIds, mode, progress, completion, running]() mutable {
        runBatch(std::move(batch), std::move(resIds), mode, std::move(progress), std::move(completion));
        running->fetch_sub(1);
    };
    if (tovi::LibraryThreads::instance().start(tovi::LibraryThreads::Kind::Engine, std::move(body)) != 0) return;
    // The body never ran, so its count is taken back here. The batch then fails on the reply's
    // thread with one error per id: "a" and "b" give two entries, while a repeated id shares one.
    running->fetch_sub(1);
    ToviResBatchLoader::ErrorMap errors;
    for (const std::string& resId : resIds) {
        errors[resId] = ToviError::errorWithCode(kToviErrorCodeLoadNotStarted, kToviLoadNotStartedText);
    }
    callBatchCompletedBlock(completion, errors, {});
}

// Static, since the loader may be gone by now. Exceptions are caught here because one that escaped
// would skip the fetch_sub after this call in startBatch and leave the count too high.
void ToviSceneResLoader::runBatch(std::shared_ptr<ToviResBatchLoader> batchLoader, std::vector<std::string> resIds,
                                  ToviLoadMode mode, Progress progress, Completion completion) {
    try {
        if (batchLoader) {
            batchLoader->loadWithIds(resIds, mode, std::move(progress), std::move(completion));
        } else {
            ToviResBatchLoader::ErrorMap errors;
            for (const std::string& resId : resIds) {
                errors[resId] = ToviError::errorWithCode(kToviErrorCodeFacadeDestroyed, kToviFacadeDestroyedText);
            }
            callBatchCompletedBlock(completion, errors, {});
        }
    } catch (const std::exception& e) {
        // Only the host's own callbacks throw here; the batch has ended by then.
        TOVI_LOG(VELKLogLevel::Error, "ToviSceneResLoader::runBatch", "scene batch ended with an exception: {}", e.what());
    } catch (...) {
        TOVI_LOG(VELKLogLevel::Error, "ToviSceneResLoader::runBatch", "scene batch ended with an exception: {}",
                 "unknown exception");
    }
}

void ToviSceneResLoader::callBatchCompletedBlock(const Completion& completion, const ToviResBatchLoader::ErrorMap& errors,
                                                 const ToviResBatchLoader::ModelMap& models) {
    ToviResBatchLoader::callBatchCompletedBlock(completion, errors, models);
}
