#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/ToviCenterImpl.h"
#include "tovi/VELKThreadPoolProtocol.h"

// The library's worker pool: a fixed number of workers over one first-in first-out queue, which
// serves all three dispatch operations alike. Running → stopping (new tasks are dropped, queued ones
// still run) → stopped (workers joined; everything is dropped, for good).
//
// A task that throws, whatever it throws, is logged as "Exception in task: {}" (the exception's text,
// "unknown exception" for one that is not a standard exception) and the worker goes on.
//
// The workers touch only the queue state, which they co-own with the pool, never the pool object:
// so the pool may be released from inside one of its own tasks.
class ToviCenterImpl::ToviThreadPool final : public VELKThreadPoolProtocol {
public:
    // Starts a worker thread running the body it is given (a seam for tests); throws when it cannot.
    using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

    // Starts threadCount workers (0 starts none). When one cannot be started, the workers already
    // running are stopped and joined before the error leaves the constructor.
    explicit ToviThreadPool(uint32_t threadCount);
    ToviThreadPool(uint32_t threadCount, const ThreadStarter& startThread);
    // Stops and joins the workers unless shutdown() already did. Not virtual (the interface has no
    // virtual destructor): the pool is held as a shared object of this final class.
    ~ToviThreadPool();

    ToviThreadPool(const ToviThreadPool&) = delete;
    ToviThreadPool& operator=(const ToviThreadPool&) = delete;

    // All three queue a copy of the task through enqueueTask.
    void dispatchTask(const std::function<void()>& task) override;
    void dispatchNetworkTask(const std::function<void()>& task) override;
    void dispatchFileTask(const std::function<void()>& task) override;

    // Appends a copy of the task and wakes one worker; once stopping has begun the task is dropped:
    // it never runs and the caller is not told.
    void enqueueTask(const std::function<void()>& task);

    // Enters the stopping state without waking anyone: new tasks are dropped, queued ones still run.
    void stopAcceptingTasks();

    // Stops the pool: returns after every task queued before it has run and the workers are joined.
    // Called on one of the pool's workers, it joins the others and leaves that one to end when its
    // task returns. Returns at once when the pool is stopped or another call is already joining.
    void shutdown() override;

    // Whether the calling thread is a worker of any pool of this kind.
    static bool onWorkerThread();

private:
    struct State {
        std::deque<std::function<void()>> tasks;  // guarded by mutex
        std::condition_variable condition;
        std::mutex mutex;
        bool stopping = false;  // guarded by mutex
        bool stopped = false;   // guarded by mutex
        bool joining = false;   // guarded by mutex: a shutdown has taken the workers to join them
    };

    static void workerLoop(const std::shared_ptr<State>& state);

    const std::shared_ptr<State> state_;
    std::vector<std::thread> workers_;  // guarded by state_->mutex
};
