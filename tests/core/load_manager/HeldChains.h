#pragma once

// A remote resource manager whose chains are scripted steps, so the tests of the loaders see every
// join, progress value and completion the way the real chains would deliver them, without a
// configuration service or a download.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/load_manager/ToviRemoteResManager.h"
#include "core/processor/core/ToviBaseProcessor.h"
#include "support/TestSignal.h"

namespace tovi::test {

// One step that hands its run to the test: the test decides when and how it completes.
class HeldStep : public ToviBaseProcessor {
public:
    struct Run {
        std::shared_ptr<ToviProcessorParam> param;
        Progress progress;
        Completion completion;
    };
    using Action = std::function<void(const Run& run)>;

    explicit HeldStep(Action action) : action_(std::move(action)) {}

    void processWithParam(const std::shared_ptr<ToviProcessorParam>& p, ToviProcessorRunMode, Progress pr,
                          Completion completion) override {
        param = p;
        progress = pr;
        action_({p, std::move(pr), std::move(completion)});
    }

private:
    const Action action_;
};

// Every chain it builds is one HeldStep running the current action; it counts the chains.
class HeldRemoteResManager : public ToviRemoteResManager {
public:
    using ToviRemoteResManager::ToviRemoteResManager;

    void setAction(HeldStep::Action action) {
        std::lock_guard<std::mutex> lock(mutex_);
        action_ = std::move(action);
    }
    int chains() {
        std::lock_guard<std::mutex> lock(mutex_);
        return chains_;
    }
    std::vector<ToviLoadMode> modes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return modes_;
    }

protected:
    std::shared_ptr<ToviProcessorChain> createConfigFetchChain() override { return scripted(ToviLoadMode::FetchConfig); }
    std::shared_ptr<ToviProcessorChain> createResLoadChain() override { return scripted(ToviLoadMode::Update); }

private:
    std::shared_ptr<ToviProcessorChain> scripted(ToviLoadMode kind) {
        HeldStep::Action action;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++chains_;
            modes_.push_back(kind);
            action = action_;
        }
        return std::make_shared<ToviProcessorChain>(
            std::vector<std::shared_ptr<ToviProcessorProtocol>>{std::make_shared<HeldStep>(action)});
    }

    std::mutex mutex_;
    HeldStep::Action action_;      // guarded by mutex_
    int chains_ = 0;                    // guarded by mutex_
    std::vector<ToviLoadMode> modes_;  // guarded by mutex_
};

// Steps a test completes by hand: each run waits in the list until the test takes it.
class HeldRuns {
public:
    HeldStep::Action action() {
        return [this](const HeldStep::Run& run) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                runs_.push_back(run);
            }
            arrived_.add();
        };
    }
    // Waits for the n-th run (1-based) and returns it.
    HeldStep::Run take(int n) {
        arrived_.waitFor(n);
        std::lock_guard<std::mutex> lock(mutex_);
        return runs_.size() >= static_cast<size_t>(n) ? runs_[n - 1] : HeldStep::Run{};
    }
    int count() { return arrived_.value(); }

private:
    std::mutex mutex_;
    std::vector<HeldStep::Run> runs_;  // guarded by mutex_
    Counter arrived_;
};

}  // namespace tovi::test
