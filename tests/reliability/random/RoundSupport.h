#pragma once

// What the randomised rounds share: their numbers from the environment, a ledger of every load and
// its completions, and a watchdog that ends a round which hangs.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tovi/ToviError.h"

namespace tovi::test::faults {

inline uint64_t environmentNumber(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    return end && *end == '\0' ? value : fallback;
}

inline size_t threadCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// Every load of the round with the number of completions it got, and what the answers broke.
class Ledger {
public:
    size_t open(std::string what) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back({std::move(what), 0});
        ++waiting_;
        return entries_.size() - 1;
    }
    // One completion of the load; a second one is recorded as doubled.
    void ended(size_t index, const std::string& outcome) {
        std::lock_guard<std::mutex> lock(mutex_);
        Entry& entry = entries_.at(index);
        if (++entry.completions == 1) {
            --waiting_;
            ++outcomes_[outcome];
        } else {
            doubled_.push_back(entry.what + " (completion " + std::to_string(entry.completions) + ")");
        }
        changed_.notify_all();
    }
    void broken(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        broken_.push_back(what);
    }
    bool waitForAll(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_until(lock, deadline, [this] { return waiting_ == 0; });
    }

    std::string waiting() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string text;
        for (const Entry& entry : entries_) {
            if (entry.completions == 0) text += "\n  waiting: " + entry.what;
        }
        return text;
    }
    std::vector<std::string> doubled() {
        std::lock_guard<std::mutex> lock(mutex_);
        return doubled_;
    }
    std::vector<std::string> brokenAnswers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return broken_;
    }
    std::string summary() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string text = std::to_string(entries_.size()) + " loads:";
        for (const auto& outcome : outcomes_) text += " " + outcome.first + " x" + std::to_string(outcome.second);
        return text;
    }

private:
    struct Entry {
        std::string what;
        int completions;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;                 // guarded by mutex_
    size_t waiting_ = 0;                         // guarded by mutex_
    std::map<std::string, int> outcomes_;        // guarded by mutex_
    std::vector<std::string> doubled_;           // guarded by mutex_
    std::vector<std::string> broken_;            // guarded by mutex_
};

inline std::string outcomeOf(const std::shared_ptr<ToviError>& error) {
    return error ? error->domain() + ":" + std::to_string(error->code()) : "ok";
}

// Ends the process when the round does not end by the deadline, for a main thread stuck inside the
// library cannot fail the test itself.
class Watchdog {
public:
    Watchdog(std::chrono::steady_clock::time_point deadline, std::function<std::string()> report)
        : thread_([this, deadline, report = std::move(report)] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (changed_.wait_until(lock, deadline, [this] { return ended_; })) return;
              std::fprintf(stderr, "random round hangs: %s\n", report().c_str());
              std::fflush(stderr);
              std::_Exit(1);
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        }
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace tovi::test::faults
