/*
 * Turns each single-resource call into a Request that wraps the host's callbacks and is answered
 * once, by the load or by cancelAll. loadWithResId starts a task that runs internalLoadWithResId,
 * which answers from the local store or forwards to the remote manager; fetchConfigWithId goes to
 * the remote manager directly. Answers pass through callCompletedBlock and progress through
 * callProgressBlock, and both feed the one serializer, callbacks_. Three mutexes guard the remote
 * manager pointer, the task handles and the open requests; none is held while a callback is queued
 * or run.
 */
#include "core/load_manager/ToviResLoader.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/config_fetch/ToviConfigFetchManager.h"
#include "core/local/ToviLocalResManager.h"
#include "threads/LibraryThreads.h"
#include "tovi/ToviErrorCodes.h"
#include "tovi/ToviUtil.h"

namespace {

constexpr int kInvalidResIdCode = 1009;
constexpr const char* kInvalidResIdText = "Invalid res id";

// A load that ended without an error but with nothing to hand over still fails: success always
// comes with a model.
std::shared_ptr<ToviError> loadWithoutModelError() {
    return ToviError::errorWithCode(kToviErrorCodeLoadWithoutModel, kToviLoadWithoutModelText);
}

// Polls with a zero timeout, so it never blocks. The valid() test comes first because wait_for on
// a future without shared state is undefined; such a handle counts as not ready.
bool isReady(const std::future<void>& future) {
    return future.valid() && future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Takes over the handle of the load task on whose own thread a loader is being destroyed: that task
// cannot be waited for from itself, and releasing the last handle of a running std::async task
// waits for it. A thread of the library waits for the task to end and releases the handle (which
// joins the task's thread); without a thread to be had, the handle is kept for good.
void releaseWhenEnded(std::future<void> future) {
    // std::function needs a copyable callable and std::future can only be moved, hence the shared
    // pointer. The local copy also keeps the future alive when start returns 0 and the closure is
    // dropped; otherwise that drop would block on the task.
    auto handle = std::make_shared<std::future<void>>(std::move(future));
    std::function<void()> release = [handle] {
        handle->wait();
        *handle = std::future<void>();
    };
    if (tovi::LibraryThreads::instance().start(tovi::LibraryThreads::Kind::Engine, std::move(release)) == 0) {
        // Destroying this vector at process exit would destroy the futures in it, and each of
        // those destructors would wait for its task.
        static auto* const kept = new std::vector<std::shared_ptr<std::future<void>>>();  // never destroyed
        static std::mutex keptMutex;
        std::lock_guard<std::mutex> lock(keptMutex);
        kept->push_back(std::move(handle));
    }
}

}  // namespace

// Two flags because answering has two moments. taken is set when an answer is accepted and decides
// who wins; delivered is set when the serializer reaches that answer. Progress queued before the
// completion may still run in between.
struct ToviResLoader::Request {
    Request(Progress progress_, Completion completion_)
        : progress(std::move(progress_)), completion(std::move(completion_)) {}

    const Progress progress;
    const Completion completion;
    std::atomic<bool> taken{false};      // the completion has been handed to the serializer
    std::atomic<bool> delivered{false};  // the completion is being or has been delivered
};

ToviResLoader::ToviResLoader(const std::shared_ptr<ToviParam>& param_, const std::shared_ptr<ToviAppInfo>& appInfo_,
                             const std::shared_ptr<ToviLocalResManager>& localResManager_,
                             const std::shared_ptr<ToviConfigFetchManager>& configFetchManager_)
    : param(param_),
      appInfo(appInfo_),
      localResManager(localResManager_),
      configFetchManager(configFetchManager_),
      remoteResManager(std::make_shared<ToviRemoteResManager>(param_, appInfo_, localResManager_, configFetchManager_)) {}

ToviResLoader::~ToviResLoader() {
    std::vector<LoadTask> tasks;
    {
        // The handles are moved out first, so the waiting below happens without the mutex.
        std::lock_guard<std::mutex> lock(loadFuturesMutex_);
        tasks.swap(loadFutures);
    }
    // No load task runs this loader's code once it is gone; the one this may run on is past it.
    const std::thread::id self = std::this_thread::get_id();
    for (LoadTask& task : tasks) {
        // A task that has not stored its id yet still holds the default id, which matches no
        // running thread, so it takes the waiting branch. That wait is short: its weakSelf.lock()
        // fails during destruction and it ends without loading.
        if (task.thread && task.thread->load() == self) {
            releaseWhenEnded(std::move(task.future));
        } else if (task.future.valid()) {
            task.future.wait();
        }
    }
}

void ToviResLoader::setRemoteResManagerForTesting(const std::shared_ptr<ToviRemoteResManager>& manager) {
    std::lock_guard<std::mutex> lock(remoteResManagerMutex_);
    remoteResManager = manager;
}

size_t ToviResLoader::loadFutureCountForTesting() {
    std::lock_guard<std::mutex> lock(loadFuturesMutex_);
    return loadFutures.size();
}

// Returns a copy made under the lock, so callers use the manager unlocked and keep it alive even
// if it is replaced meanwhile.
std::shared_ptr<ToviRemoteResManager> ToviResLoader::currentRemoteResManager() {
    std::lock_guard<std::mutex> lock(remoteResManagerMutex_);
    return remoteResManager;
}

// Must run before the work starts, so that cancelAll can find the request however early it comes.
std::shared_ptr<ToviResLoader::Request> ToviResLoader::openRequest(Progress progress, Completion completion) {
    auto request = std::make_shared<Request>(std::move(progress), std::move(completion));
    std::lock_guard<std::mutex> lock(requestsMutex_);
    openRequests_.push_back(request);
    return request;
}

// A request that is not in the list is ignored. That is normal for empty-id requests, which are
// answered without ever being registered.
void ToviResLoader::closeRequest(const std::shared_ptr<Request>& request) {
    std::lock_guard<std::mutex> lock(requestsMutex_);
    auto it = std::find(openRequests_.begin(), openRequests_.end(), request);
    if (it != openRequests_.end()) openRequests_.erase(it);
}

void ToviResLoader::loadWithResId(const std::string& resId, const std::string& taskId,
                                  const std::shared_ptr<ToviBatchLoadContext>& batchContext, ToviLoadMode mode,
                                  Progress progress, Completion completion) {
    if (resId.empty()) {
        // Progress is left out, since this request can only fail. The final true selects send
        // instead of post, which gives the answer before the call returns.
        auto request = std::make_shared<Request>(nullptr, std::move(completion));
        callCompletedBlock(request, false, ToviError::errorWithCode(kInvalidResIdCode, kInvalidResIdText), nullptr,
                           true);
        return;
    }
    std::shared_ptr<Request> request = openRequest(std::move(progress), std::move(completion));
    // Shared by the task and its LoadTask entry, because the task may store its id before the
    // entry exists below.
    auto thread = std::make_shared<std::atomic<std::thread::id>>();
    // The task holds the loader weakly, so a task that has not begun its work does not prolong the
    // loader's life.
    std::weak_ptr<ToviResLoader> weakSelf = weak_from_this();
    std::future<void> future;
    try {
        // std::launch::async forces a real thread; a deferred task would run only when somebody
        // waited for it, and isReady would never report it as ready.
        future = std::async(std::launch::async, [weakSelf, thread, resId, taskId, batchContext, mode, request] {
            thread->store(std::this_thread::get_id());
            // Held for the task's work; when the facade let the loader go meanwhile, it is released
            // here, and its destruction does not wait for this very task.
            if (std::shared_ptr<ToviResLoader> self = weakSelf.lock()) {
                self->internalLoadWithResId(resId, taskId, batchContext, mode, request);
            }
        });
    } catch (...) {
        // The caller learns of the failure from the exception, so the request must leave the list
        // or a later cancelAll would answer it as well.
        closeRequest(request);
        throw;
    }
    std::vector<LoadTask> finished;
    {
        std::lock_guard<std::mutex> lock(loadFuturesMutex_);
        // Running tasks move to the front in their old order. With handles A ready, B running and
        // C ready, the list becomes B, A, C with split at A; A and C move to finished, and the new
        // handle is added after B. Pruning happens only here, so finished handles stay until the
        // next load.
        auto split = std::stable_partition(loadFutures.begin(), loadFutures.end(),
                                           [](const LoadTask& task) { return !isReady(task.future); });
        std::move(split, loadFutures.end(), std::back_inserter(finished));
        loadFutures.erase(split, loadFutures.end());
        loadFutures.push_back({std::move(future), thread});
    }
    // The finished handles go here, outside the lock.
}

void ToviResLoader::internalLoadWithResId(const std::string& resId, const std::string& taskId,
                                          const std::shared_ptr<ToviBatchLoadContext>& batchContext,
                                          ToviLoadMode mode, const std::shared_ptr<Request>& request) {
    // Taken once, so the whole load uses the same manager even if the test setter replaces it
    // meanwhile.
    std::shared_ptr<ToviRemoteResManager> remote = currentRemoteResManager();
    if (mode == ToviLoadMode::Lock || mode == ToviLoadMode::Task) {
        // With no local copy, both modes fall through to the remote load below, like the remaining
        // modes.
        if (std::shared_ptr<ToviConfigItem> local = localResManager->localResWithId(resId, taskId, mode, true)) {
            callProgressBlock(request, 1.0f);
            callCompletedBlock(request, true, nullptr, local);
            // For Task the local copy settles the load. The remote manager is not called on this
            // path, so the batch's waiting entry has to be removed here. Lock goes on to the
            // refresh instead, after its answer has been queued.
            if (mode == ToviLoadMode::Task) {
                if (batchContext) batchContext->removeWaitDownloadTask(resId);
                return;
            }
            // The silent refresh: it checks and records, and reports to nobody.
            remote->loadWithResId(resId, taskId, batchContext, mode, nullptr, nullptr);
            return;
        }
    }
    // Weak again: the remote manager may hold these forwarders for the length of a download, and a
    // strong pointer in them would keep the loader alive that long.
    std::weak_ptr<ToviResLoader> weakSelf = weak_from_this();
    remote->loadWithResId(
        resId, taskId, batchContext, mode,
        [weakSelf, request](float value) {
            if (std::shared_ptr<ToviResLoader> self = weakSelf.lock()) self->callProgressBlock(request, value);
        },
        [weakSelf, request, resId, taskId, mode](std::shared_ptr<ToviConfigItem>, std::shared_ptr<ToviError> error) {
            std::shared_ptr<ToviResLoader> self = weakSelf.lock();
            if (!self) return;
            // A fresh lookup, so a Lock load pins the version it hands over.
            std::shared_ptr<ToviConfigItem> model = self->localResManager->localResWithId(resId, taskId, mode, true);
            if (!error && !model) error = loadWithoutModelError();
            self->callCompletedBlock(request, !error, error, model);
        });
}

// Starts no task of its own: the remote manager is called on the caller's thread, with an empty
// task id, no batch and no progress, so loadFutures is not involved. Unlike a load, it hands back
// the fetched item itself, without a local lookup.
void ToviResLoader::fetchConfigWithId(const std::string& resId, Completion completion) {
    if (resId.empty()) {
        auto request = std::make_shared<Request>(nullptr, std::move(completion));
        callCompletedBlock(request, false, ToviError::errorWithCode(kInvalidResIdCode, kInvalidResIdText), nullptr,
                           true);
        return;
    }
    std::shared_ptr<Request> request = openRequest(nullptr, std::move(completion));
    std::weak_ptr<ToviResLoader> weakSelf = weak_from_this();
    currentRemoteResManager()->loadWithResId(
        resId, "", nullptr, ToviLoadMode::FetchConfig, nullptr,
        [weakSelf, request](std::shared_ptr<ToviConfigItem> item, std::shared_ptr<ToviError> error) {
            std::shared_ptr<ToviResLoader> self = weakSelf.lock();
            if (!self) return;
            if (!error && !item) error = loadWithoutModelError();
            self->callCompletedBlock(request, !error, error, item);
        });
}

std::shared_ptr<ToviModel> ToviResLoader::fetchedResConfigWithId(const std::string& resId) {
    return currentRemoteResManager()->fetchedResConfigWithId(resId);
}

bool ToviResLoader::cancelDownloadWithId(const std::string& resId) {
    return currentRemoteResManager()->cancelDownloadWithId(resId);
}

// Works on a copy of the list because callCompletedBlock calls closeRequest, which locks
// requestsMutex_ and erases from openRequests_. Holding the lock here would deadlock, and
// iterating the member would break the loop.
void ToviResLoader::cancelAll() {
    std::vector<std::shared_ptr<Request>> requests;
    {
        std::lock_guard<std::mutex> lock(requestsMutex_);
        requests = openRequests_;
    }
    for (const auto& request : requests) {
        callCompletedBlock(request, false, ToviError::errorWithCode(kToviErrorCodeFacadeDestroyed, kToviFacadeDestroyedText),
                           nullptr);
    }
}

void ToviResLoader::callCompletedBlock(const std::shared_ptr<Request>& request, bool success,
                                       std::shared_ptr<ToviError> error, std::shared_ptr<ToviModel> model,
                                       bool synchronous) {
    // If cancelAll and the real answer race, the first exchange returns false and goes on, and the
    // second returns true and leaves. closeRequest thus follows only the winning call.
    if (request->taken.exchange(true)) return;  // answered already (a cancel, or the real answer)
    closeRequest(request);
    if (!request->completion) {
        // Nothing will be queued to set this flag later, so it is set now to make progress already
        // waiting in the serializer drop itself.
        request->delivered.store(true);
        return;
    }
    const bool onMainThread = param->callbackOnMainThread;
    auto block = [request, success, error = std::move(error), model = std::move(model), onMainThread] {
        // Set before the host is called, so progress queued behind this block finds it true and is
        // dropped, even when the completion itself is handed to the main thread.
        request->delivered.store(true);
        // Captures by value: the shared request keeps the host's function alive, and the block
        // does not depend on this frame if it runs later.
        auto call = [request, success, error, model] { request->completion(success, error, model); };
        if (onMainThread) {
            ToviUtil::toviRunBlockOnMainThread(call);
        } else {
            call();
        }
    };
    // send is for answers the caller must have before its call returns; other answers are posted,
    // so the reporting thread does not wait for a host callback.
    if (synchronous) {
        callbacks_.send(std::move(block));
    } else {
        callbacks_.post(std::move(block));
    }
}

void ToviResLoader::callProgressBlock(const std::shared_ptr<Request>& request, float value) {
    // Filters twice. If 0.4 is queued and the completion after it, 0.4 still runs first, because
    // delivered is false then. A 0.9 reported after the completion was taken stops here. A 0.9
    // that passed this test just before, but was queued behind the completion, is stopped by the
    // delivered test.
    if (!request->progress || request->taken.load()) return;
    const bool onMainThread = param->callbackOnMainThread;
    callbacks_.post([request, value, onMainThread] {
        if (request->delivered.load()) return;  // queued before, but the completion went first
        auto call = [request, value] { request->progress(value); };
        if (onMainThread) {
            ToviUtil::toviRunBlockOnMainThread(call);
        } else {
            call();
        }
    });
}
