#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tovi {

// A few threads of the library's own for passes of independent, CPU-bound items (the digests of a
// folder's files, the entries of a package), shared by every pass of the process. The threads are
// started when a pass first wants them, at most one fewer than width() since the caller works too
// (besides those that a stop() let go and that are still finishing an item), and run in
// LibraryThreads' table; stop() (destorySDK) and the library's unload end them.
//
// A pass never waits for a thread to become free: the calling thread takes items itself, and the
// set's threads only help. So a pass from inside another pass's item, or many passes at once,
// always finish. No lock is held while an item runs.
class WorkerSet {
public:
    // The widest a pass runs, caller included: beyond this the digests and inflation of one pass
    // are bound by memory and the disk, not by processors.
    static constexpr size_t kMaxWidth = 8;

    static WorkerSet& instance();

    // Threads a pass may use, the caller included: the processors this process may run on, at
    // most kMaxWidth; at least 1.
    size_t width() const;

    // Runs work(i) for i in [0, count) on the calling thread and on up to lanes - 1 of the set's
    // threads (lanes 0 means width()). Items are handed out in increasing order; once an item has
    // failed (returned false or thrown) no later item starts, but every earlier one still runs.
    // Returns, when every item started has ended, the smallest index that failed, or count when
    // none did, so the answer is the one a loop from 0 that stops at its first failure gives. What
    // the failing item threw, if it did, is thrown again here on the caller's thread.
    size_t run(size_t count, const std::function<bool(size_t)>& work, size_t lanes = 0);

    // Ends the set's threads once they have finished the item in hand; passes under way go on on
    // their callers' threads, and a later pass starts threads again.
    void stop();

    // For tests: threads of the set that have not ended.
    size_t threadCountForTesting();

private:
    struct Pass;

    WorkerSet();
    WorkerSet(const WorkerSet&) = delete;
    WorkerSet& operator=(const WorkerSet&) = delete;

    // Registers stop() to run at unload, unless it is registered; does nothing while unloading.
    void registerStopper();
    // Starts threads until `wanted` run. Called with mutex_ held.
    void startThreadsLocked(size_t wanted);
    void helperLoop(uint64_t generation);
    // Takes the pass's next item into `index`; false when it has none left (or has failed).
    static bool takeItemLocked(Pass& pass, size_t* index);
    // Runs one item taken from the pass, without the lock, and records how it ended.
    void runItem(std::unique_lock<std::mutex>& lock, Pass& pass, size_t index);

    const size_t width_;
    std::mutex mutex_;
    std::condition_variable work_;                // a pass was queued, or stop() was called
    std::deque<std::shared_ptr<Pass>> passes_;    // guarded by mutex_: passes with items left
    size_t threads_ = 0;                          // guarded by mutex_: started and not ended
    // Guarded by mutex_: the threads of the current generation. Those of an earlier one may still
    // be finishing an item, but they leave after it, so a pass counts only these as its helpers.
    size_t current_ = 0;
    uint64_t generation_ = 0;                     // guarded by mutex_: moves at each stop()
    uint64_t stopper_ = 0;                        // guarded by mutex_: the unload stopper, 0 none
};

}  // namespace tovi
