#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/load_manager/ToviBatchLoadContext.h"
#include "core/load_manager/ToviCallbackSerializer.h"
#include "core/load_manager/ToviLoadMode.h"
#include "core/load_manager/ToviRemoteResManager.h"
#include "tovi/ToviAppInfo.h"
#include "tovi/ToviError.h"
#include "tovi/ToviModel.h"
#include "tovi/ToviParam.h"

class ToviConfigFetchManager;
class ToviLocalResManager;

// The front end of every single-resource request of one facade: its single loads, every
// per-resource load of its batches and every configuration-only request. Each load runs as a task
// of its own (std::async with std::launch::async); Lock and Task modes answer from a valid local
// copy when there is one, everything else goes to the facade's remote resource manager.
//
// Callbacks of one loader are delivered one at a time and in order, optionally through
// ToviUtil::toviRunBlockOnMainThread, with no lock of the library held. A thread that brings a
// callback while another thread delivers does not wait: the delivering thread runs it next. So a
// thread that reports never waits for a host callback, and a host callback may cancel downloads
// (its own load's too), destroy the facade or stop the SDK. A callback that starts another load of
// the same facade does not deadlock, and an answer it causes on its own thread (an empty id, the
// loads that a Destroy ends) is delivered at once, nested in it.
// A callback must not wait for another callback of the same facade (a batch load started inside a
// callback of the same facade blocks for ever, since its results queue behind that callback).
//
// Success always comes with a model: a load whose chain ends without an error while no valid local
// copy is found afterwards (or a fetch that ends without an item) fails with
// kToviErrorCodeLoadWithoutModel ("load ended without a valid local copy").
//
// Each request's progress stops with its completion. Always owned by a shared pointer; its
// destruction waits for its load tasks, so it must not be destroyed on one of them.
class ToviResLoader : public std::enable_shared_from_this<ToviResLoader> {
public:
    using Progress = std::function<void(float progress)>;
    using Completion = std::function<void(bool success, std::shared_ptr<ToviError> error, std::shared_ptr<ToviModel> model)>;

    ToviResLoader(const std::shared_ptr<ToviParam>& param, const std::shared_ptr<ToviAppInfo>& appInfo,
                  const std::shared_ptr<ToviLocalResManager>& localResManager,
                  const std::shared_ptr<ToviConfigFetchManager>& configFetchManager);
    ~ToviResLoader();
    ToviResLoader(const ToviResLoader&) = delete;
    ToviResLoader& operator=(const ToviResLoader&) = delete;

    // An empty id completes with (false, 1009 "Invalid res id", empty) before the call returns.
    // Otherwise starts the load task and returns. Throws std::system_error when no task can start
    // (nothing is called then).
    void loadWithResId(const std::string& resId, const std::string& taskId,
                       const std::shared_ptr<ToviBatchLoadContext>& batchContext, ToviLoadMode mode, Progress progress,
                       Completion completion);
    // A configuration-only load; the fetched item is the model handed back.
    void fetchConfigWithId(const std::string& resId, Completion completion);
    std::shared_ptr<ToviModel> fetchedResConfigWithId(const std::string& resId);
    bool cancelDownloadWithId(const std::string& resId);

    // Ends every request still waiting for its answer with (false, kToviErrorCodeFacadeDestroyed
    // "facade destroyed", empty model); their real answers are dropped when they come. Later
    // requests are still accepted. The facade calls it when it is destroyed, so no load is left
    // unanswered.
    void cancelAll();

    // For tests: the remote resource manager to use instead of the one the constructor makes.
    void setRemoteResManagerForTesting(const std::shared_ptr<ToviRemoteResManager>& manager);
    // For tests: how many load task handles are kept (finished ones are pruned).
    size_t loadFutureCountForTesting();

private:
    // One request: its callbacks and whether its completion has been delivered. Shared by the
    // request's forwarders and the list of requests still waiting.
    struct Request;
    // The handle of one load task and the thread it runs on, so that the loader never waits for the
    // task on whose thread it is being destroyed.
    struct LoadTask {
        std::future<void> future;
        std::shared_ptr<std::atomic<std::thread::id>> thread;
    };

    void internalLoadWithResId(const std::string& resId, const std::string& taskId,
                               const std::shared_ptr<ToviBatchLoadContext>& batchContext, ToviLoadMode mode,
                               const std::shared_ptr<Request>& request);
    // Delivers the request's completion once; later calls, and progress after it, are dropped.
    void callCompletedBlock(const std::shared_ptr<Request>& request, bool success, std::shared_ptr<ToviError> error,
                            std::shared_ptr<ToviModel> model, bool synchronous = false);
    void callProgressBlock(const std::shared_ptr<Request>& request, float value);
    std::shared_ptr<Request> openRequest(Progress progress, Completion completion);
    void closeRequest(const std::shared_ptr<Request>& request);
    std::shared_ptr<ToviRemoteResManager> currentRemoteResManager();

    const std::shared_ptr<ToviParam> param;
    const std::shared_ptr<ToviAppInfo> appInfo;
    const std::shared_ptr<ToviLocalResManager> localResManager;
    const std::shared_ptr<ToviConfigFetchManager> configFetchManager;
    std::mutex remoteResManagerMutex_;
    std::shared_ptr<ToviRemoteResManager> remoteResManager;  // guarded by remoteResManagerMutex_
    // Delivers the callbacks one at a time.
    ToviCallbackSerializer callbacks_;
    std::mutex loadFuturesMutex_;
    std::vector<LoadTask> loadFutures;  // guarded by loadFuturesMutex_
    std::mutex requestsMutex_;
    std::vector<std::shared_ptr<Request>> openRequests_;  // guarded by requestsMutex_
};
