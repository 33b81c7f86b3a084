#include "threads/WorkerSet.h"

#include <algorithm>
#include <exception>

#include "platform/Platform.h"
#include "threads/LibraryThreads.h"

namespace tovi {

struct WorkerSet::Pass {
    size_t count = 0;
    const std::function<bool(size_t)>* work = nullptr;
    size_t helpersAllowed = 0;
    // All guarded by the set's mutex_.
    size_t next = 0;        // the next item to hand out
    size_t failed = 0;      // the smallest failed index so far; count while none has failed
    size_t active = 0;      // items being run
    size_t helpers = 0;     // set threads working on the pass
    std::exception_ptr error;  // what the item at `failed` threw, if it threw
    std::condition_variable ended;  // an item ended
};

WorkerSet& WorkerSet::instance() {
    // Never destroyed: a thread still leaving at exit may touch it.
    static WorkerSet* const set = new WorkerSet();
    return *set;
}

WorkerSet::WorkerSet() : width_(std::max<size_t>(1, std::min(platform::usableProcessorCount(), kMaxWidth))) {}

size_t WorkerSet::width() const { return width_; }

bool WorkerSet::takeItemLocked(Pass& pass, size_t* index) {
    if (pass.next >= pass.count || pass.failed < pass.count) return false;
    *index = pass.next++;
    return true;
}

void WorkerSet::runItem(std::unique_lock<std::mutex>& lock, Pass& pass, size_t index) {
    ++pass.active;
    lock.unlock();
    bool ok = false;
    std::exception_ptr error;
    try {
        ok = (*pass.work)(index);
    } catch (...) {
        error = std::current_exception();
    }
    lock.lock();
    --pass.active;
    if (!ok && index < pass.failed) {
        pass.failed = index;
        pass.error = error;
    }
    pass.ended.notify_all();
}

size_t WorkerSet::run(size_t count, const std::function<bool(size_t)>& work, size_t lanes) {
    if (count == 0) return 0;
    if (lanes == 0 || lanes > width_) lanes = width_;
    auto pass = std::make_shared<Pass>();
    pass->count = count;
    pass->work = &work;
    pass->failed = count;
    pass->helpersAllowed = std::min(lanes, count) - 1;

    if (pass->helpersAllowed > 0) registerStopper();
    std::unique_lock<std::mutex> lock(mutex_);
    if (pass->helpersAllowed > 0 && stopper_ != 0) {
        startThreadsLocked(pass->helpersAllowed);
        passes_.push_back(pass);
        work_.notify_all();
    }
    size_t index;
    while (takeItemLocked(*pass, &index)) runItem(lock, *pass, index);
    passes_.erase(std::remove(passes_.begin(), passes_.end(), pass), passes_.end());
    pass->ended.wait(lock, [&] { return pass->active == 0; });
    const size_t failed = pass->failed;
    std::exception_ptr error = pass->error;
    lock.unlock();
    if (error) std::rethrow_exception(error);
    return failed;
}

void WorkerSet::registerStopper() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopper_ != 0) return;
    }
    // Outside mutex_: while the library is being unloaded the stopper is called at once, here.
    const uint64_t stopper =
        LibraryThreads::instance().addStopper(LibraryThreads::StopStage::Services, [this] { stop(); });
    if (stopper == 0) return;  // unloading: no threads any more
    uint64_t extra = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopper_ == 0) {
            stopper_ = stopper;
        } else {
            extra = stopper;  // another pass registered one meanwhile
        }
    }
    if (extra != 0) LibraryThreads::instance().removeStopper(extra);
}

void WorkerSet::startThreadsLocked(size_t wanted) {
    const uint64_t generation = generation_;
    while (current_ < wanted) {
        // Starting a thread takes only the table's lock and calls nothing of ours back.
        const uint64_t id = LibraryThreads::instance().start(LibraryThreads::Kind::Worker,
                                                             [this, generation] { helperLoop(generation); });
        if (id == 0) return;  // the passes go on with the threads there are
        ++threads_;
        ++current_;
    }
}

void WorkerSet::helperLoop(uint64_t generation) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (generation != generation_) break;
        std::shared_ptr<Pass> pass;
        for (const auto& queued : passes_) {
            if (queued->helpers < queued->helpersAllowed) {
                pass = queued;
                break;
            }
        }
        if (!pass) {
            work_.wait(lock);
            continue;
        }
        ++pass->helpers;
        size_t index;
        while (generation == generation_ && takeItemLocked(*pass, &index)) runItem(lock, *pass, index);
        --pass->helpers;
        if (pass->next >= pass->count || pass->failed < pass->count) {
            passes_.erase(std::remove(passes_.begin(), passes_.end(), pass), passes_.end());
        }
    }
    --threads_;
}

void WorkerSet::stop() {
    uint64_t stopper;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++generation_;
        current_ = 0;
        // The next pass that wants threads registers a new stopper.
        stopper = stopper_;
        stopper_ = 0;
        work_.notify_all();
    }
    // Not found when it is the stopper that runs this.
    if (stopper != 0) LibraryThreads::instance().removeStopper(stopper);
}

size_t WorkerSet::threadCountForTesting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
}

}  // namespace tovi
