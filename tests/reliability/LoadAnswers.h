#pragma once

// What one load call of the facade answered, whatever its shape (single, batch, scene), for the
// tables that run loads against a misbehaving server: every completion and every progress call
// after it are counted. The callbacks share the record, so a late one touches nothing freed.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "support/TestSignal.h"
#include "tovi/Tovi.h"

namespace tovi::test::faults {

using ErrorMap = std::map<std::string, std::shared_ptr<ToviError>>;
using ModelMap = std::map<std::string, std::shared_ptr<ToviModel>>;

inline std::string describe(const std::shared_ptr<ToviError>& error) {
    if (!error) return "no error";
    std::string text = error->domain() + " " + std::to_string(error->code());
    for (const auto& entry : error->userInfo()) text += " " + entry.first + "=" + entry.second;
    return text;
}

// A single load's error and model are entered under its resource id.
class Answers : public std::enable_shared_from_this<Answers> {
public:
    Tovi::ProgressBlock progress() {
        return [self = shared_from_this()](float) { self->noteProgress(); };
    }
    Tovi::CompletedBlock single(const std::string& id) {
        return [self = shared_from_this(), id](bool success, std::shared_ptr<ToviError> error,
                                               std::shared_ptr<ToviModel> model) {
            ErrorMap errors;
            ModelMap models;
            if (error) errors[id] = error;
            if (model) models[id] = model;
            self->note(success, errors, models);
        };
    }
    Tovi::BatchProgressBlock batchProgress() {
        return [self = shared_from_this()](uint32_t done, uint32_t total, float) {
            self->noteProgress();
            if (done > total) self->noteOverCount();
        };
    }
    Tovi::BatchCompletedBlock batch() {
        return [self = shared_from_this()](bool success, ErrorMap errors, ModelMap models) {
            self->note(success, errors, models);
        };
    }

    bool wait() { return completions_.waitFor(1); }
    int completions() { return completions_.value(); }
    int lateProgress() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lateProgress_;
    }
    // Batch progress calls whose done exceeded their total.
    int overCounts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return overCounts_;
    }
    bool success() {
        std::lock_guard<std::mutex> lock(mutex_);
        return success_;
    }
    ErrorMap errors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }
    ModelMap models() {
        std::lock_guard<std::mutex> lock(mutex_);
        return models_;
    }

private:
    void noteProgress() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (answered_) ++lateProgress_;
    }
    void noteOverCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++overCounts_;
    }
    void note(bool success, const ErrorMap& errors, const ModelMap& models) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            answered_ = true;
            success_ = success;
            errors_ = errors;
            models_ = models;
        }
        completions_.add();
    }

    std::mutex mutex_;
    bool answered_ = false;  // guarded by mutex_
    int lateProgress_ = 0;   // guarded by mutex_
    int overCounts_ = 0;     // guarded by mutex_
    bool success_ = false;   // guarded by mutex_
    ErrorMap errors_;        // guarded by mutex_
    ModelMap models_;        // guarded by mutex_
    Counter completions_;
};

}  // namespace tovi::test::faults
