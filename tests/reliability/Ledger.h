#pragma once

// What the reliability tests keep about the loads they start: a ledger of every load with the
// completions it got (a second one is a fault), and a watchdog that ends the process when a test
// does not end by its deadline, since a thread stuck inside the library cannot fail the test itself.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tovi/ToviError.h"

namespace tovi::test::faults {

// Every load with the number of completions it got, and what the answers broke.
class Ledger {
public:
    size_t open(std::string what) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back({std::move(what), 0, std::string()});
        ++waiting_;
        return entries_.size() - 1;
    }
    // A progress call of the load; one after its completion is recorded as late.
    void progressed(size_t index) {
        std::lock_guard<std::mutex> lock(mutex_);
        const Entry& entry = entries_.at(index);
        if (entry.completions > 0) late_.push_back(entry.what);
    }
    // One completion of the load; a second one is recorded as doubled.
    void ended(size_t index, const std::string& outcome) {
        std::lock_guard<std::mutex> lock(mutex_);
        Entry& entry = entries_.at(index);
        if (++entry.completions == 1) {
            --waiting_;
            entry.outcome = outcome;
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

    // The outcome of the load's first completion; empty while it waits.
    std::string outcome(size_t index) {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.at(index).outcome;
    }
    int completions(size_t index) {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.at(index).completions;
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
    std::vector<std::string> lateProgress() {
        std::lock_guard<std::mutex> lock(mutex_);
        return late_;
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
        std::string outcome;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;                 // guarded by mutex_
    size_t waiting_ = 0;                         // guarded by mutex_
    std::map<std::string, int> outcomes_;        // guarded by mutex_
    std::vector<std::string> doubled_;           // guarded by mutex_
    std::vector<std::string> late_;              // guarded by mutex_
    std::vector<std::string> broken_;            // guarded by mutex_
};

inline std::string outcomeOf(const std::shared_ptr<ToviError>& error) {
    return error ? error->domain() + ":" + std::to_string(error->code()) : "ok";
}

// Ends the process when the test does not end by the deadline, printing the report first.
class Watchdog {
public:
    Watchdog(std::chrono::steady_clock::time_point deadline, std::function<std::string()> report)
        : thread_([this, deadline, report = std::move(report)] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (changed_.wait_until(lock, deadline, [this] { return ended_; })) return;
              std::fprintf(stderr, "hangs: %s\n", report().c_str());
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
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace tovi::test::faults
