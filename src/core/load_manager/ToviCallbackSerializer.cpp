/*
 * Both entry points go through submit, which decides under mutex_ whether the calling thread
 * becomes the running thread, queues its block or runs it nested. The thread that takes over stays
 * in runAsOwner until it finds the queue empty, so its own call may also run blocks brought by
 * other threads.
 */
#include "core/load_manager/ToviCallbackSerializer.h"

#include <exception>
#include <utility>

#include "core/mediator/ToviLog.h"

void ToviCallbackSerializer::post(std::function<void()> block) { submit(std::move(block), false); }

void ToviCallbackSerializer::send(std::function<void()> block) { submit(std::move(block), true); }

void ToviCallbackSerializer::submit(std::function<void()> block, bool waitUntilRun) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (running_ && owner_ != std::this_thread::get_id()) {
            if (!waitUntilRun) {
                queue_.push_back({std::move(block), nullptr});
                return;
            }
            // The flag lives on this thread's stack. The pointer in the queue stays good because
            // the wait below ends only once the running thread has set the flag under mutex_.
            bool done = false;
            queue_.push_back({std::move(block), &done});
            ran_.wait(lock, [&done] { return done; });
            return;
        }
        if (!running_) {
            running_ = true;
            owner_ = std::this_thread::get_id();
            lock.unlock();
            runAsOwner(std::move(block));
            return;
        }
    }
    // Nested in a block this thread runs: at once, as a direct call would.
    runQuietly(block);
}

void ToviCallbackSerializer::runAsOwner(std::function<void()> block) {
    runQuietly(block);
    for (;;) {
        Queued next;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The empty check and the release of ownership share one lock, so a block arriving now
            // is either found here or finds running_ false and runs on its own thread.
            if (queue_.empty()) {
                running_ = false;
                owner_ = std::thread::id();
                return;
            }
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        runQuietly(next.block);
        next.block = nullptr;  // what the block holds goes before the next one runs
        if (next.done) {
            std::lock_guard<std::mutex> lock(mutex_);
            *next.done = true;
            // Several send() calls may wait on ran_, each for its own flag, so all are woken.
            ran_.notify_all();
        }
    }
}

void ToviCallbackSerializer::runQuietly(const std::function<void()>& block) {
    // Calling an empty std::function would throw; skipping it still lets a waiting send() be
    // marked as done.
    if (!block) return;
    try {
        block();
    } catch (const std::exception& e) {
        TOVI_LOG(VELKLogLevel::Error, "ToviCallbackSerializer::runQuietly", "Exception in callback: {}", e.what());
    } catch (...) {
        TOVI_LOG(VELKLogLevel::Error, "ToviCallbackSerializer::runQuietly", "Exception in callback: {}",
                 "unknown exception");
    }
}
