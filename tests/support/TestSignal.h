#pragma once

// Small waiting helpers for tests whose threads meet: every wait ends after a generous hang guard,
// so a fault fails the test instead of hanging it.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tovi::test {

inline constexpr std::chrono::seconds kHangGuard{20};

// A gate that threads wait at until the test opens it.
class Gate {
public:
    // Notifies under the lock: a waiter may destroy the gate as soon as it sees it open.
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // False when the hang guard ran out first.
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kHangGuard, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// A count that threads raise and the test waits on.
class Counter {
public:
    // Notifies under the lock: a waiter may destroy the counter as soon as it sees the count.
    void add(int n = 1) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ += n;
        changed_.notify_all();
    }
    int value() {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }
    // False when the hang guard ran out before the count reached n.
    bool waitFor(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kHangGuard, [&] { return value_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int value_ = 0;
};

}  // namespace tovi::test
