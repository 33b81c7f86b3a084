/*
 * Checks that WorkerSet::run, though it spreads items over threads, answers like a plain loop from
 * zero: the smallest failing index, or the item count when none fails. Further tests cover the
 * lane limit, exceptions, nested and concurrent passes, and passes during and after a stop or
 * shutdown. They all use the one shared instance, so tests that stop it also wait for the Worker
 * threads to end before they finish.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSignal.h"
#include "threads/LibraryThreads.h"
#include "threads/WorkerSet.h"

namespace {

using tovi::LibraryThreads;
using tovi::WorkerSet;
using tovi::test::kHangGuard;

WorkerSet& workers() { return WorkerSet::instance(); }

// Every item's runs, so a test can tell which items ran and how often.
class Runs {
public:
    // The counters start at zero and the vector is sized once, because atomics can be neither
    // copied nor moved and so it could not grow.
    explicit Runs(size_t count) : counts_(count) {}
    // Called from several threads at once, hence the atomic add; at() throws on an index outside
    // the pass instead of writing past the end.
    void ran(size_t index) { counts_.at(index).fetch_add(1); }
    int of(size_t index) const { return counts_.at(index).load(); }

private:
    std::vector<std::atomic<int>> counts_;
};

TEST(WorkerSet, TheAnswerIsTheFirstFailureOfALoopFromZero) {
    struct Case {
        const char* name;
        size_t count;
        std::set<size_t> failing;
        size_t expected;
    };
    const Case cases[] = {
        {"no items", 0, {}, 0},
        {"one item that passes", 1, {}, 1},
        {"one item that fails", 1, {0}, 0},
        {"all pass", 64, {}, 64},
        {"the first fails", 64, {0}, 0},
        {"the last fails", 64, {63}, 63},
        {"several fail, the smallest is named", 64, {40, 7, 50}, 7},
        {"neighbours fail", 64, {12, 13}, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Thread timing differs from round to round, so one lucky order is not enough; each round
        // counts with a fresh Runs.
        for (int round = 0; round < 20; ++round) {
            Runs runs(c.count);
            // With 64 items, item 0 sleeps at least 1280 microseconds and item 63 only 20.
            const size_t failed = workers().run(c.count, [&](size_t i) {
                runs.ran(i);
                // Later items end sooner, so a pass that answered by arrival would name a later one.
                std::this_thread::sleep_for(std::chrono::microseconds((c.count - i) * 20));
                return c.failing.count(i) == 0;
            });
            ASSERT_EQ(failed, c.expected);
            // Every item before the answer ran, each once; none ran twice.
            for (size_t i = 0; i < c.count; ++i) {
                // If item 7 is the answer, items 0 to 7 must have run once, while 8 to 63 may have
                // been skipped. If all pass, the answer equals the count and every item falls in
                // this branch.
                if (i <= failed) {
                    ASSERT_EQ(runs.of(i), 1) << "item " << i;
                } else {
                    ASSERT_LE(runs.of(i), 1) << "item " << i;
                }
            }
        }
    }
}

TEST(WorkerSet, ItemsRunOnSeveralThreadsAtOnceWithinTheLanesAsked) {
    if (workers().width() < 2) GTEST_SKIP() << "one processor";
    // One lane is the caller alone; the width is the widest pass tried.
    for (size_t lanes : {size_t(1), size_t(2), workers().width()}) {
        SCOPED_TRACE(lanes);
        std::atomic<int> inside{0};
        std::atomic<int> most{0};
        std::mutex mutex;
        std::set<std::thread::id> seen;
        workers().run(
            64,
            [&](size_t) {
                const int now = ++inside;
                int seenMost = most.load();
                // Raises the high-water mark without a lock. A failed exchange reloads seenMost:
                // with now at 3 and another thread storing 4 first, the loop ends and 4 stays.
                while (now > seenMost && !most.compare_exchange_weak(seenMost, now)) {
                }
                {
                    // The lock covers the insert only; held through the sleep below, it would keep
                    // the items from overlapping.
                    std::lock_guard<std::mutex> lock(mutex);
                    seen.insert(std::this_thread::get_id());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                --inside;
                return true;
            },
            lanes);
        EXPECT_LE(static_cast<size_t>(most.load()), lanes);
        // Stricter than the check on overlap: a pass may not swap in further threads over its
        // life, even if few run at the same moment.
        EXPECT_LE(seen.size(), lanes);
        if (lanes == 1) {
            EXPECT_EQ(*seen.begin(), std::this_thread::get_id());
        } else {
            EXPECT_GT(seen.size(), 1u) << "no helper took an item";
        }
    }
}

TEST(WorkerSet, WhatTheFailingItemThrewReachesTheCaller) {
    Runs runs(32);
    try {
        workers().run(32, [&](size_t i) {
            // Counted before the throw, so the throwing item shows up as run in the check further
            // down.
            runs.ran(i);
            if (i == 20) throw std::runtime_error("twenty");
            // Item 25 fails by result, but 20 comes first in loop order, so its exception is the
            // outcome.
            return i != 25;
        });
        FAIL() << "nothing was thrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "twenty");
    }
    // Items 21 to 31 are left unchecked, since whether they ran depends on timing.
    for (size_t i = 0; i <= 20; ++i) EXPECT_EQ(runs.of(i), 1) << "item " << i;
    // A failure by result before the throwing item wins: nothing is thrown.
    EXPECT_EQ(workers().run(32,
                            [](size_t i) {
                                if (i == 20) throw std::runtime_error("twenty");
                                return i != 3;
                            }),
              3u);
}

TEST(WorkerSet, PassesFromManyThreadsAndFromInsideItemsAllFinish) {
    std::atomic<size_t> total{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 6; ++t) {
        callers.emplace_back([&] {
            for (int round = 0; round < 10; ++round) {
                // Six callers compete for the same set, so an outer item may hold each lane when
                // an inner pass begins; a pass that waited for a free helper could then block for
                // good.
                workers().run(8, [&](size_t) {
                    // A pass from inside an item: its caller takes its items itself.
                    workers().run(4, [&](size_t) {
                        ++total;
                        return true;
                    });
                    return true;
                });
            }
        });
    }
    for (auto& caller : callers) caller.join();
    // 6 callers, 10 rounds, 8 outer and 4 inner items make 1920; a lost or repeated item changes
    // the sum.
    EXPECT_EQ(total.load(), 6u * 10u * 8u * 4u);
}

TEST(WorkerSet, StopEndsTheThreadsWhileAPassGoesOnOnItsCaller) {
    if (workers().width() < 2) GTEST_SKIP() << "one processor";
    Runs runs(200);
    std::atomic<bool> stopped{false};
    const size_t failed = workers().run(200, [&](size_t i) {
        runs.ran(i);
        // Called from inside an item, possibly on one of the set's own threads, so stop must not
        // wait for the running items to end.
        if (i == 10 && !stopped.exchange(true)) workers().stop();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        return true;
    });
    // The stop is not a failure: the remaining items still run and the answer is the full count.
    EXPECT_EQ(failed, 200u);
    for (size_t i = 0; i < 200; ++i) ASSERT_EQ(runs.of(i), 1) << "item " << i;
    // Stopped threads may still be on their way out, so the wait comes before the thread count is
    // read.
    EXPECT_TRUE(LibraryThreads::instance().waitUntilIdle(kHangGuard, {LibraryThreads::Kind::Worker}));
    EXPECT_EQ(workers().threadCountForTesting(), 0u);

    // A later pass starts threads again.
    std::mutex mutex;
    std::set<std::thread::id> seen;
    workers().run(64, [&](size_t) {
        // Held through the sleep, so items go one at a time and the pass lasts at least 64 x 500
        // microseconds, or 32 ms, which gives helpers time to take one.
        std::lock_guard<std::mutex> lock(mutex);
        seen.insert(std::this_thread::get_id());
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        return true;
    });
    EXPECT_GT(seen.size(), 1u);
    workers().stop();
    EXPECT_TRUE(LibraryThreads::instance().waitUntilIdle(kHangGuard, {LibraryThreads::Kind::Worker}));
}

TEST(WorkerSet, APassRightAfterAStopStartsThreadsOfItsOwn) {
    if (workers().width() < 2) GTEST_SKIP() << "one processor";
    const size_t width = workers().width();
    // Pass A holds every lane, its helpers inside items, while the set is stopped: they end only
    // once their items let go, and they must not stand in for pass B's threads meanwhile.
    std::atomic<bool> release{false};
    std::atomic<size_t> inside{0};
    std::thread holder([&] {
        // One item per lane, each held until release, so inside reaches the width only when that
        // many threads are in items together.
        workers().run(width, [&](size_t) {
            ++inside;
            const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
            // The deadline lets the items go even if release is never set.
            while (!release && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return true;
        });
    });
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (inside < width && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(inside.load(), width);
    // Has to return while the helpers are still held, since release is set only after the second
    // pass.
    workers().stop();

    std::mutex mutex;
    std::set<std::thread::id> seen;
    workers().run(64, [&](size_t) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            seen.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        return true;
    });
    EXPECT_GT(seen.size(), 1u) << "the pass ran on its caller alone";
    // Set only now, so none of the first pass's threads could have run an item of the second.
    release = true;
    // The holder's items use locals of this test by reference, so it must end before they go out
    // of scope.
    holder.join();
    workers().stop();
    EXPECT_TRUE(LibraryThreads::instance().waitUntilIdle(kHangGuard, {LibraryThreads::Kind::Worker}));
    EXPECT_EQ(workers().threadCountForTesting(), 0u);
}

TEST(WorkerSet, AnUnloadEndsTheThreadsAndLaterPassesStillFinish) {
    workers().run(64, [](size_t) { return true; });
    // Shutdown itself waits for the threads, so the count can be read right after it.
    EXPECT_TRUE(LibraryThreads::instance().shutdown(kHangGuard));
    EXPECT_EQ(workers().threadCountForTesting(), 0u);
    std::atomic<size_t> total{0};
    // Only the result matters here, not whether the caller or new threads ran the items.
    EXPECT_EQ(workers().run(16,
                            [&](size_t) {
                                ++total;
                                return true;
                            }),
              16u);
    EXPECT_EQ(total.load(), 16u);
    workers().stop();
    EXPECT_TRUE(LibraryThreads::instance().waitUntilIdle(kHangGuard, {LibraryThreads::Kind::Worker}));
}

TEST(WorkerSet, TheWidthFollowsTheProcessorsWithinItsBound) {
    // A width of zero would leave no lane, not even the caller's own.
    EXPECT_GE(workers().width(), 1u);
    EXPECT_LE(workers().width(), WorkerSet::kMaxWidth);
}

}  // namespace
