#include "core/ToviThreadPool.h"

#include <exception>
#include <utility>

#include "core/mediator/ToviLog.h"

namespace {

constexpr const char* kWorkerFunction = "ToviCenterImpl::ToviThreadPool::{ctor}::<lambda_1>::operator ()";
constexpr const char* kTaskExceptionFormat = "Exception in task: {}";
constexpr const char* kUnknownExceptionText = "unknown exception";

thread_local bool tlsOnWorker = false;

std::thread startStdThread(std::function<void()> body) { return std::thread(std::move(body)); }

void logTaskException(const char* text) {
    try {
        TOVI_LOG(VELKLogLevel::Error, kWorkerFunction, kTaskExceptionFormat, text);
    } catch (...) {
        // A logger that throws must not end the worker.
    }
}

}  // namespace

ToviCenterImpl::ToviThreadPool::ToviThreadPool(uint32_t threadCount) : ToviThreadPool(threadCount, startStdThread) {}

ToviCenterImpl::ToviThreadPool::ToviThreadPool(uint32_t threadCount, const ThreadStarter& startThread)
    : state_(std::make_shared<State>()) {
    std::vector<std::thread> started;
    started.reserve(threadCount);  // a started thread is never dropped by a failed append
    try {
        for (uint32_t i = 0; i < threadCount; ++i) {
            std::shared_ptr<State> state = state_;
            started.push_back(startThread([state] { workerLoop(state); }));
        }
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->stopped = true;
        }
        state_->condition.notify_all();
        for (std::thread& worker : started) {
            if (worker.joinable()) worker.join();
        }
        throw;
    }
    std::lock_guard<std::mutex> lock(state_->mutex);
    workers_ = std::move(started);
}

ToviCenterImpl::ToviThreadPool::~ToviThreadPool() { shutdown(); }

void ToviCenterImpl::ToviThreadPool::dispatchTask(const std::function<void()>& task) { enqueueTask(task); }
void ToviCenterImpl::ToviThreadPool::dispatchNetworkTask(const std::function<void()>& task) { enqueueTask(task); }
void ToviCenterImpl::ToviThreadPool::dispatchFileTask(const std::function<void()>& task) { enqueueTask(task); }

void ToviCenterImpl::ToviThreadPool::enqueueTask(const std::function<void()>& task) {
    // Copied (and, when dropped, destroyed) outside the lock: the copy runs the task's own code.
    std::function<void()> copy = task;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->stopping || state_->stopped) return;
        state_->tasks.push_back(std::move(copy));
    }
    state_->condition.notify_one();
}

void ToviCenterImpl::ToviThreadPool::stopAcceptingTasks() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
}

void ToviCenterImpl::ToviThreadPool::shutdown() {
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->stopped || state_->joining) return;
        state_->joining = true;
        state_->stopping = true;
        workers.swap(workers_);
    }
    state_->condition.notify_all();
    const std::thread::id self = std::this_thread::get_id();
    for (std::thread& worker : workers) {
        if (worker.get_id() == self) {
            // Called from a task on this worker, which cannot join itself. When the task returns the
            // worker goes back to its loop, which touches only the shared state it co-owns, finds the
            // pool stopped and ends; the pool object may be gone by then.
            worker.detach();
        } else {
            worker.join();
        }
    }
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = false;
        state_->stopped = true;
    }
    state_->condition.notify_all();
}

bool ToviCenterImpl::ToviThreadPool::onWorkerThread() { return tlsOnWorker; }

void ToviCenterImpl::ToviThreadPool::workerLoop(const std::shared_ptr<State>& state) {
    tlsOnWorker = true;
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->condition.wait(lock, [&] { return state->stopping || state->stopped || !state->tasks.empty(); });
            // Once stopping has begun, the tasks queued before still run; then the worker ends.
            if (state->tasks.empty()) return;
            task = std::move(state->tasks.front());
            state->tasks.pop_front();
        }
        try {
            task();  // an empty task throws std::bad_function_call
        } catch (const std::exception& e) {
            logTaskException(e.what());
        } catch (...) {
            logTaskException(kUnknownExceptionText);
        }
        task = nullptr;  // what the task holds goes now, with no lock held
    }
}
