/*
 * Tests the worker pool by itself: start order, parallelism, exceptions in tasks, shutdown and
 * failed construction. Gates hold tasks inside workers so that the queue is in a known state, and
 * counters tell the test thread when a worker has reached a point. Most expectations rest on
 * shutdown running what is queued and joining the workers before it returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/ToviThreadPool.h"
#include "support/TestSignal.h"
#include "support/TestSupport.h"

namespace {

using Pool = ToviCenterImpl::ToviThreadPool;
using tovi::test::Counter;
using tovi::test::Gate;
using tovi::test::ScopedLogger;

// Which dispatch operation a task goes through, by its number.
void dispatchBy(Pool& pool, int i, const std::function<void()>& task) {
    // Tasks 0, 3, 6 and 9 go through dispatchTask, 1, 4 and 7 through dispatchNetworkTask, 2, 5
    // and 8 through dispatchFileTask. Separate queues per operation would break the start order
    // expected below.
    switch (i % 3) {
        case 0: pool.dispatchTask(task); break;
        case 1: pool.dispatchNetworkTask(task); break;
        default: pool.dispatchFileTask(task); break;
    }
}

TEST(ToviThreadPool, StartsTasksFirstInFirstOutFourAtATimeAcrossAllThreeOperations) {
    Pool pool(4);
    constexpr int kTasks = 10;
    std::vector<Gate> gates(kTasks);
    std::mutex mutex;
    std::set<int> started;
    int running = 0;
    int maxRunning = 0;
    Counter startedCount;
    for (int i = 0; i < kTasks; ++i) {
        dispatchBy(pool, i, [&, i] {
            {
                std::lock_guard<std::mutex> lock(mutex);
                started.insert(i);
                maxRunning = std::max(maxRunning, ++running);
            }
            startedCount.add();
            gates[i].wait();
            // Locked again only after the gate, because a task that held the mutex while waiting
            // would keep the others from recording their start.
            std::lock_guard<std::mutex> lock(mutex);
            --running;
        });
    }
    auto startedSet = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return started;
    };
    ASSERT_TRUE(startedCount.waitFor(4));
    EXPECT_EQ(startedSet(), (std::set<int>{0, 1, 2, 3}));
    // Each task that ends frees one worker, which takes the oldest task still queued.
    for (int done = 0; done + 4 < kTasks; ++done) {
        gates[done].open();
        // Ending task 0 must bring the fifth start, giving the set 0 to 4; ending task 5 brings
        // the tenth and last, task 9.
        ASSERT_TRUE(startedCount.waitFor(done + 5)) << "after task " << done << " ended";
        std::set<int> expected;
        for (int i = 0; i <= done + 4; ++i) expected.insert(i);
        EXPECT_EQ(startedSet(), expected) << "after task " << done << " ended";
    }
    // Gates 6 to 9 are still shut after the loop, and shutdown waits for the tasks behind them.
    for (Gate& gate : gates) gate.open();
    // The pool is declared first and so destroyed last, after the gates and the mutex its tasks
    // use. Joining the workers here ends that use in time and lets maxRunning be read without the
    // lock.
    pool.shutdown();
    EXPECT_EQ(startedSet().size(), static_cast<size_t>(kTasks));
    EXPECT_LE(maxRunning, 4);
}

TEST(ToviThreadPool, LogsWhateverATaskThrowsAndGoesOn) {
    ScopedLogger logger;
    std::atomic<bool> lastRan{false};
    {
        Pool pool(1);  // one worker: the tasks run in order on the same thread
        pool.dispatchTask([] { throw std::runtime_error("disk on fire"); });
        // An int is not a std::exception and has no what(), hence the fixed text "unknown
        // exception" in the log.
        pool.dispatchNetworkTask([] { throw 42; });
        pool.dispatchFileTask(std::function<void()>());  // an empty task throws when called
        pool.dispatchTask([&] { lastRan = true; });
        pool.shutdown();
    }
    EXPECT_TRUE(lastRan);
    // The text of bad_function_call differs between standard libraries, so the third line is built
    // from what() instead of being spelled out.
    const std::vector<std::string> expected = {
        "Exception in task: disk on fire",
        "Exception in task: unknown exception",
        std::string("Exception in task: ") + std::bad_function_call().what(),
    };
    EXPECT_EQ(logger->messages(VELKLogLevel::Error), expected);
    for (const auto& line : logger->lines()) {
        EXPECT_EQ(line.function, "ToviCenterImpl::ToviThreadPool::{ctor}::<lambda_1>::operator ()");
        EXPECT_EQ(line.tag, "[Tovi]");
    }
}

TEST(ToviThreadPool, ShutdownRunsQueuedTasksAndDropsEverythingAfterStoppingBegan) {
    Pool pool(2);
    Gate gate;
    Counter blocked;
    std::atomic<int> ran{0};
    std::atomic<int> late{0};
    // Occupying both workers guarantees that the 20 tasks below are still queued when stopping
    // begins.
    for (int i = 0; i < 2; ++i) {
        pool.dispatchTask([&] {
            blocked.add();
            gate.wait();
        });
    }
    ASSERT_TRUE(blocked.waitFor(2));
    for (int i = 0; i < 20; ++i) pool.dispatchFileTask([&] { ++ran; });

    pool.stopAcceptingTasks();
    pool.dispatchTask([&] { ++late; });
    // shutdown waits for the two blocked tasks, so it needs a thread of its own while this one
    // opens the gate.
    std::thread stopper([&] { pool.shutdown(); });
    gate.open();
    stopper.join();
    EXPECT_EQ(ran.load(), 20) << "every task queued before stopping ran before shutdown returned";

    pool.dispatchNetworkTask([&] { ++late; });
    pool.shutdown();  // a second shutdown returns
    EXPECT_EQ(late.load(), 0);
}

TEST(ToviThreadPool, ShutdownOnAWorkerJoinsTheOthersAndNotItself) {
    auto pool = std::make_shared<Pool>(4);
    Gate gate;
    Counter otherStarted;
    Counter shutdownReturned;
    std::mutex mutex;
    std::vector<std::string> order;
    pool->dispatchTask([&] {
        otherStarted.add();
        gate.wait();
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back("other task ended");
    });
    ASSERT_TRUE(otherStarted.waitFor(1));
    Pool* raw = pool.get();
    raw->dispatchTask([&, raw] {
        // Returns only after the other task has ended, which fixes the order checked below. A join
        // on the calling thread itself could never finish.
        raw->shutdown();
        {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back("shutdown returned");
        }
        shutdownReturned.add();
    });
    gate.open();
    ASSERT_TRUE(shutdownReturned.waitFor(1));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(order, (std::vector<std::string>{"other task ended", "shutdown returned"}));
}

TEST(ToviThreadPool, MayBeReleasedFromInsideItsOwnTask) {
    Counter released;
    {
        auto pool = std::make_shared<Pool>(4);
        Pool* raw = pool.get();
        // held is a second owner of the pool, and resetting it needs a mutable lambda. The add
        // that follows still uses a capture, so the running task must not be stored inside the
        // pool it may have just destroyed.
        raw->dispatchTask([held = pool, &released]() mutable {
            held.reset();  // the last reference: the pool stops and goes on this worker
            released.add();
        });
        pool.reset();
    }
    ASSERT_TRUE(released.waitFor(1));  // the sanitizers judge what the worker touches afterwards
}

TEST(ToviThreadPool, AWorkerThatCannotStartStopsTheStartedOnesBeforeTheErrorLeaves) {
    std::atomic<int> starts{0};
    std::atomic<int> ended{0};
    auto starter = [&](std::function<void()> body) {
        // Calls 0 and 1 start threads and call 2 throws. The fourth worker is not attempted, so
        // starts ends at 3.
        if (starts++ == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread([body = std::move(body), &ended] {
            body();
            ++ended;
        });
    };
    EXPECT_THROW(Pool(4, starter), std::system_error);
    EXPECT_EQ(starts.load(), 3);
    // ended is read without waiting, so both worker loops must have been left and joined before
    // the exception reached the test.
    EXPECT_EQ(ended.load(), 2) << "the two started workers were stopped and joined";
}

}  // namespace
