#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace dalva {

// Every thread the configuration client starts (workers and reply threads), in one process-wide
// table. A reply thread may sit in the caller's callback for as long as the caller likes, so no
// service waits for it; but before the library goes away (unloaded, or the process exits) every
// service is stopped and the threads are waited for, up to a bound, so that none runs the library's
// code after it is gone.
class ThreadRegistry {
public:
    static constexpr std::chrono::milliseconds kUnloadWait{10000};

    static ThreadRegistry& instance();

    // Starts a thread that blocks SIGPIPE in its own signal mask and runs the body (anything it
    // throws is dropped); the body, captures included, is released on that thread before it counts
    // as ended. Returns the thread's id; 0 when the platform cannot start a thread, and the body is
    // then left with the caller, untouched.
    uint64_t start(std::function<void()>&& body);

    // Waits until the thread's body has ended and joins it (or leaves that to the thread that
    // already took it). Never from the thread itself.
    void join(uint64_t id);

    // A function that stops one service at unload; stoppers are called outside the table's lock.
    uint64_t addStopper(std::function<void()> stop);
    void removeStopper(uint64_t id);

    // Calls every stopper, then waits up to the bound for the threads (except the calling one) to
    // end. True when they all ended.
    bool shutdown(std::chrono::milliseconds bound);

    // Waits until no thread runs; false after the time-out.
    bool waitUntilIdle(std::chrono::milliseconds timeout);

private:
    ThreadRegistry() = default;
    void finished(uint64_t id);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uint64_t, std::thread> running_;  // guarded by mutex_
    // Threads whose body has ended; each is joined by the next thread to end, by join or at shutdown.
    std::vector<std::pair<uint64_t, std::thread>> ended_;  // guarded by mutex_
    std::map<uint64_t, std::function<void()>> stoppers_;    // guarded by mutex_
    uint64_t nextId_ = 1;                                   // guarded by mutex_
};

}  // namespace dalva
