#pragma once

// Records what one single-resource load delivered: its progress values in order and its completion,
// which a test can wait for.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "support/TestSignal.h"
#include "tovi/ToviError.h"
#include "tovi/ToviModel.h"

namespace tovi::test {

class LoadRecorder {
public:
    using Progress = std::function<void(float progress)>;
    using Completion =
        std::function<void(bool success, std::shared_ptr<ToviError> error, std::shared_ptr<ToviModel> model)>;

    Progress progress() {
        return [this](float value) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (completions_ > 0) ++lateProgress_;
            progress_.push_back(value);
        };
    }
    Completion completion() {
        return [this](bool success, std::shared_ptr<ToviError> error, std::shared_ptr<ToviModel> model) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++completions_;
            success_ = success;
            error_ = std::move(error);
            model_ = std::move(model);
            done_.notify_all();
        };
    }
    // False when the hang guard ran out before the completion.
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        return done_.wait_for(lock, kHangGuard, [this] { return completions_ > 0; });
    }

    std::vector<float> progressValues() {
        std::lock_guard<std::mutex> lock(mutex_);
        return progress_;
    }
    int completions() {
        std::lock_guard<std::mutex> lock(mutex_);
        return completions_;
    }
    // Progress values that came after the completion.
    int lateProgress() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lateProgress_;
    }
    bool success() {
        std::lock_guard<std::mutex> lock(mutex_);
        return success_;
    }
    std::shared_ptr<ToviError> error() {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }
    std::shared_ptr<ToviModel> model() {
        std::lock_guard<std::mutex> lock(mutex_);
        return model_;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::vector<float> progress_;       // guarded by mutex_
    int completions_ = 0;               // guarded by mutex_
    int lateProgress_ = 0;              // guarded by mutex_
    bool success_ = false;              // guarded by mutex_
    std::shared_ptr<ToviError> error_;  // guarded by mutex_
    std::shared_ptr<ToviModel> model_;  // guarded by mutex_
};

}  // namespace tovi::test
