#pragma once

// A facade's loading world for the batch and scene tests: a real ToviResLoader and batch loader over
// a remote resource manager whose chains are one scripted step each, real local copies (files with
// their digests, recorded in the configuration cache) that the loader's local lookups find, the
// library's own worker pool, and a real configuration fetch manager (offline unless a test points it
// at a configuration tree server).

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ToviThreadPool.h"
#include "core/config_fetch/ToviConfigFetchManager.h"
#include "core/load_manager/ToviBatchLoadContext.h"
#include "core/load_manager/ToviRemoteResManager.h"
#include "core/load_manager/ToviResBatchLoader.h"
#include "core/load_manager/ToviResLoader.h"
#include "core/local/LocalResFixture.h"
#include "core/local/ToviLocalResManager.h"
#include "core/mediator/ToviMediatorCenter.h"
#include "core/processor/core/ToviBaseProcessor.h"
#include "core/processor/core/ToviProcessorChain.h"
#include "support/TestSignal.h"

namespace tovi::test {

class ScriptedStep;

// One run of the scripted step: what the chain handed it, and ways to end it.
struct StepCall {
    std::shared_ptr<ToviProcessorParam> param;
    ToviProcessorProtocol::Progress progress;
    ToviProcessorProtocol::Completion completion;
    std::weak_ptr<ScriptedStep> step;

    void succeed() const { completion(true, nullptr, param); }
    void fail(const std::shared_ptr<ToviError>& error) const { completion(false, error, param); }
    void report(float value) const { progress(value); }
    // As the download step does: hands the batch's context a block that, when run, calls onStart and
    // completes the step (nothing once the step is gone); without a context, does both at once.
    void handInDownload(int32_t priority, std::function<void()> onStart) const;
};

using StepAction = std::function<void(const StepCall& call)>;

// What the scripted step does, per resource id (a step without an action succeeds at once), and
// what it saw.
class Script {
public:
    struct Seen {
        std::string resId;
        std::string taskId;
        ToviLoadMode mode;
        std::shared_ptr<ToviBatchLoadContext> context;
    };

    void on(const std::string& resId, StepAction action) {
        std::lock_guard<std::mutex> lock(mutex_);
        actions_[resId] = std::move(action);
    }
    // What a step of an id without an action of its own does (succeed at once when unset).
    void onEvery(StepAction action) {
        std::lock_guard<std::mutex> lock(mutex_);
        everyAction_ = std::move(action);
    }

    void run(const StepCall& call) {
        StepAction action;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back({call.param->resId, call.param->taskId, call.param->loadMode, call.param->batchLoadContext});
            auto it = actions_.find(call.param->resId);
            action = it != actions_.end() ? it->second : everyAction_;
        }
        started_.add();
        if (action) {
            action(call);
        } else {
            call.succeed();
        }
    }

    // Keeps the call unanswered until completeKept.
    void keep(const StepCall& call) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            kept_.push_back(call);
        }
        keptCount_.add();
    }
    // Lets every kept call succeed; true when there were any.
    bool completeKept() {
        std::vector<StepCall> kept;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            kept.swap(kept_);
        }
        for (const StepCall& call : kept) call.succeed();
        return !kept.empty();
    }
    bool waitForKept(int n) { return keptCount_.waitFor(n); }
    // The n-th call kept (1-based) and not yet completed by completeKept, once it has come; an
    // empty call when it did not come within the hang guard.
    StepCall keptCall(int n) {
        waitForKept(n);
        std::lock_guard<std::mutex> lock(mutex_);
        return kept_.size() >= static_cast<size_t>(n) ? kept_[n - 1] : StepCall{};
    }

    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    std::vector<std::string> startedIds() {
        std::vector<std::string> ids;
        for (const Seen& s : seen()) ids.push_back(s.resId);
        return ids;
    }
    bool waitForStarts(int n) { return started_.waitFor(n); }
    int starts() { return started_.value(); }

private:
    std::mutex mutex_;
    std::map<std::string, StepAction> actions_;  // guarded by mutex_
    StepAction everyAction_;                     // guarded by mutex_
    std::vector<Seen> seen_;                     // guarded by mutex_
    std::vector<StepCall> kept_;                 // guarded by mutex_
    Counter started_;
    Counter keptCount_;
};

class ScriptedStep : public ToviBaseProcessor, public std::enable_shared_from_this<ScriptedStep> {
public:
    explicit ScriptedStep(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    void processWithParam(const std::shared_ptr<ToviProcessorParam>& p, ToviProcessorRunMode, Progress pr,
                          Completion completion) override {
        param = p;
        progress = pr;
        script_->run(StepCall{p, std::move(pr), std::move(completion), weak_from_this()});
    }

private:
    const std::shared_ptr<Script> script_;
};

inline void StepCall::handInDownload(int32_t priority, std::function<void()> onStart) const {
    std::weak_ptr<ScriptedStep> weakStep = step;
    ToviProcessorProtocol::Completion done = completion;
    // Holds the step weakly, as the download step does, so a block never run keeps nothing alive.
    auto block = [weakStep, done, onStart] {
        std::shared_ptr<ScriptedStep> held = weakStep.lock();
        if (!held) return;
        if (onStart) onStart();
        done(true, nullptr, held->param);
    };
    if (param->batchLoadContext) {
        param->batchLoadContext->addDownloadBlock(param->resId, static_cast<VELKDownloadPriority>(priority), block);
    } else {
        block();
    }
}

// A remote resource manager whose every chain is one scripted step.
class ScriptedRemoteResManager : public ToviRemoteResManager {
public:
    ScriptedRemoteResManager(const std::shared_ptr<ToviParam>& param, const std::shared_ptr<ToviAppInfo>& appInfo,
                             const std::shared_ptr<ToviLocalResManager>& localResManager,
                             const std::shared_ptr<ToviConfigFetchManager>& configFetchManager,
                             std::shared_ptr<Script> script)
        : ToviRemoteResManager(param, appInfo, localResManager, configFetchManager), script_(std::move(script)) {}

protected:
    std::shared_ptr<ToviProcessorChain> createConfigFetchChain() override { return chain(); }
    std::shared_ptr<ToviProcessorChain> createResLoadChain() override { return chain(); }

private:
    std::shared_ptr<ToviProcessorChain> chain() {
        return std::make_shared<ToviProcessorChain>(
            std::vector<std::shared_ptr<ToviProcessorProtocol>>{std::make_shared<ScriptedStep>(script_)});
    }
    const std::shared_ptr<Script> script_;
};

struct BatchWorldOptions {
    bool batchDownloadInOrder = false;
    // Called with the key-value root before the fetch manager is made (to write a client endpoint).
    std::function<void(const std::string& kvRoot)> beforeFetchManager;
};

class BatchWorld {
public:
    explicit BatchWorld(const BatchWorldOptions& options = BatchWorldOptions()) {
        local.param->batchDownloadInOrder = options.batchDownloadInOrder;
        local.param->mediatorCenter->threadPool = pool;
        if (options.beforeFetchManager) options.beforeFetchManager(local.param->kvStorageRoot);
        fetchManager = std::make_shared<ToviConfigFetchManager>(local.param, local.appInfo);
        localResManager = std::make_shared<ToviLocalResManager>(local.param, local.appInfo);
        remote = std::make_shared<ScriptedRemoteResManager>(local.param, local.appInfo, localResManager, fetchManager, script);
        resLoader = std::make_shared<ToviResLoader>(local.param, local.appInfo, localResManager, fetchManager);
        resLoader->setRemoteResManagerForTesting(remote);
        batchLoader = std::make_shared<ToviResBatchLoader>(local.param, resLoader);
    }

    // Answers what is still kept, lets the loads end on the pool, then takes everything down.
    ~BatchWorld() {
        script->completeKept();
        batchLoader.reset();
        resLoader.reset();  // waits for its load tasks
        remote.reset();
        pool->shutdown();   // the steps still queued run first
        fetchManager->Destroy();
    }

    BatchWorld(const BatchWorld&) = delete;
    BatchWorld& operator=(const BatchWorld&) = delete;

    // A valid local copy of the resource, recorded as its latest version; the model the loader's
    // lookups find.
    std::shared_ptr<ToviConfigItem> recordLocalCopy(const std::string& resId, int version = 1) {
        std::shared_ptr<ToviConfigItem> item = local.fileItem(resId, version);
        localResManager->saveConfig(item, "", ToviLoadMode::Update);
        return item;
    }

    LocalResWorld local;
    std::shared_ptr<ToviCenterImpl::ToviThreadPool> pool = std::make_shared<ToviCenterImpl::ToviThreadPool>(4);
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<ToviConfigFetchManager> fetchManager;
    std::shared_ptr<ToviLocalResManager> localResManager;
    std::shared_ptr<ScriptedRemoteResManager> remote;
    std::shared_ptr<ToviResLoader> resLoader;
    std::shared_ptr<ToviResBatchLoader> batchLoader;
};

// Records a batch's progress calls and its completion.
class BatchRecorder {
public:
    struct ProgressCall {
        uint32_t done;
        uint32_t total;
        float overall;
    };
    struct Result {
        bool success = false;
        ToviResBatchLoader::ErrorMap errors;
        ToviResBatchLoader::ModelMap models;
        std::thread::id thread;
    };

    ToviResBatchLoader::Progress progress() {
        return [this](uint32_t done, uint32_t total, float overall) {
            std::lock_guard<std::mutex> lock(mutex_);
            progress_.push_back({done, total, overall});
            if (!results_.empty()) ++lateProgress_;
            progressed_.notify_all();
        };
    }
    ToviResBatchLoader::Completion completion() {
        return [this](bool success, ToviResBatchLoader::ErrorMap errors, ToviResBatchLoader::ModelMap models) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                results_.push_back({success, std::move(errors), std::move(models), std::this_thread::get_id()});
            }
            completions_.add();
        };
    }

    std::vector<ProgressCall> progressCalls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return progress_;
    }
    // Waits (up to the hang guard) for a progress call that matches.
    bool waitForProgress(const std::function<bool(const ProgressCall&)>& matches) {
        std::unique_lock<std::mutex> lock(mutex_);
        return progressed_.wait_for(lock, kHangGuard, [&] {
            return std::any_of(progress_.begin(), progress_.end(), matches);
        });
    }
    std::vector<Result> results() {
        std::lock_guard<std::mutex> lock(mutex_);
        return results_;
    }
    // The one completion (an empty result when there is none or more than one).
    Result result() {
        std::vector<Result> all = results();
        return all.size() == 1 ? all[0] : Result();
    }
    int completions() { return completions_.value(); }
    // Progress calls that came after a completion.
    int lateProgress() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lateProgress_;
    }
    bool waitForCompletion() { return completions_.waitFor(1); }

private:
    std::mutex mutex_;
    std::condition_variable progressed_;
    std::vector<ProgressCall> progress_;  // guarded by mutex_
    std::vector<Result> results_;         // guarded by mutex_
    int lateProgress_ = 0;                // guarded by mutex_
    Counter completions_;
};

}  // namespace tovi::test
