#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// Runs blocks one at a time, in the order they arrive, on the threads that bring them:
//  - no block running: the caller runs its block, then every block queued meanwhile;
//  - another thread running blocks: post() queues the block and returns at once (that thread runs
//    it next); send() queues it and waits until it has run;
//  - the running thread itself (a block that brings another): the new block runs at once, nested.
// No lock is held while a block runs. A block that throws is passed over (the exception is dropped)
// so that the blocks queued behind it still run.
class ToviCallbackSerializer {
public:
    ToviCallbackSerializer() = default;
    ToviCallbackSerializer(const ToviCallbackSerializer&) = delete;
    ToviCallbackSerializer& operator=(const ToviCallbackSerializer&) = delete;

    void post(std::function<void()> block);
    // For answers that must have been delivered when the caller's call returns.
    void send(std::function<void()> block);

private:
    struct Queued {
        std::function<void()> block;
        bool* done = nullptr;  // set, under mutex_, once a send()'s block has run
    };

    void submit(std::function<void()> block, bool waitUntilRun);
    // Runs the block and then the queue, as the running thread. Called without mutex_.
    void runAsOwner(std::function<void()> block);
    static void runQuietly(const std::function<void()>& block);

    std::mutex mutex_;
    std::condition_variable ran_;
    bool running_ = false;    // guarded by mutex_
    std::thread::id owner_;   // guarded by mutex_: the running thread
    std::deque<Queued> queue_;  // guarded by mutex_
};
