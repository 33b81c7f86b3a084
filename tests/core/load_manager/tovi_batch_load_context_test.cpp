/*
 * Drives a ToviBatchLoadContext through its public calls and checks when it starts the blocks
 * handed to it, in what order and on which thread. Ids are registered first, then each hands in a
 * block or is removed; the call that leaves no registered id without a block runs the collected
 * blocks before it returns. Most tests use Runs to record the blocks by name, while ReportingBlock
 * calls back into the context from a second thread. The rest count runs, throw from a block, or
 * watch what a dropped context releases.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/load_manager/ToviBatchLoadContext.h"
#include "support/TestSignal.h"

namespace {

using tovi::test::Gate;
using tovi::test::kHangGuard;

// Lets the tests pass plain numbers, negative ones included. The lower number starts first: -1
// goes before 2, and 2 before 5.
VELKDownloadPriority priority(int32_t value) { return static_cast<VELKDownloadPriority>(value); }

// Records which blocks ran, in order, and on which thread.
class Runs {
public:
    // The block keeps a raw pointer to this object, so Runs must still exist whenever the block
    // runs. Both lists grow under one lock, so the entries at the same index describe the same
    // run.
    std::function<void()> block(const std::string& name) {
        return [this, name] {
            std::lock_guard<std::mutex> lock(mutex_);
            names_.push_back(name);
            threads_.push_back(std::this_thread::get_id());
        };
    }
    std::vector<std::string> names() {
        std::lock_guard<std::mutex> lock(mutex_);
        return names_;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> names_;
    std::vector<std::thread::id> threads_;
};

TEST(ToviBatchLoadContext, StartsEveryBlockInPriorityOrderOnceAllHaveArrived) {
    struct Case {
        std::string name;
        std::vector<int32_t> priorities;  // of a, b and c
        std::vector<std::string> expected;
    };
    // Ids with equal priorities start as a, b, c however they arrived. In the last case c leads
    // with -2, then a and b share 3 and keep that order.
    const Case cases[] = {
        {"mixed signs", {5, -1, 2}, {"b", "c", "a"}},
        {"all equal", {0, 0, 0}, {"a", "b", "c"}},
        {"two equal", {3, 3, -2}, {"c", "a", "b"}},
    };
    const std::vector<std::string> ids = {"a", "b", "c"};
    for (const Case& c : cases) {
        // Must begin sorted: next_permutation returns false after the last ordering, so starting
        // from 0, 1, 2 visits all six arrival orders.
        std::vector<size_t> arrival = {0, 1, 2};
        do {
            SCOPED_TRACE(c.name + ", arrival " + ids[arrival[0]] + ids[arrival[1]] + ids[arrival[2]]);
            auto context = std::make_shared<ToviBatchLoadContext>();
            context->addWaitDownloadTasks(ids);
            Runs runs;
            for (size_t i = 0; i < arrival.size(); ++i) {
                const size_t index = arrival[i];
                context->addDownloadBlock(ids[index], priority(c.priorities[index]), runs.block(ids[index]));
                // Until the last of the three blocks arrives nothing may start, not even the one
                // with the lowest priority value.
                if (i + 1 < arrival.size()) {
                    EXPECT_TRUE(runs.names().empty());
                }
            }
            EXPECT_EQ(runs.names(), c.expected);
            // The blocks run inside the last addDownloadBlock call, so they carry the test's own
            // thread id.
            for (std::thread::id thread : runs.threads()) {
                EXPECT_EQ(thread, std::this_thread::get_id());
            }
        } while (std::next_permutation(arrival.begin(), arrival.end()));
    }
}

TEST(ToviBatchLoadContext, RemovalCanCompleteReadinessOnTheRemoversThread) {
    auto context = std::make_shared<ToviBatchLoadContext>();
    context->addWaitDownloadTasks({"a", "b"});
    Runs runs;
    context->addDownloadBlock("a", priority(1), runs.block("a"));
    // Removing an id that was not registered, or an empty one, changes nothing: b is still
    // awaited, so a stays put.
    context->removeWaitDownloadTask("unknown");
    context->removeWaitDownloadTask("");
    EXPECT_TRUE(runs.names().empty());

    // Written by the other thread and read here after join, which orders the two accesses.
    std::thread::id remover;
    std::thread([&] {
        remover = std::this_thread::get_id();
        context->removeWaitDownloadTask("b");
    }).join();
    EXPECT_EQ(runs.names(), std::vector<std::string>{"a"});
    EXPECT_EQ(runs.threads(), std::vector<std::thread::id>{remover});

    // The table is empty now: a block handed in later runs at once.
    context->addDownloadBlock("a", priority(0), runs.block("a again"));
    EXPECT_EQ(runs.names(), (std::vector<std::string>{"a", "a again"}));
}

TEST(ToviBatchLoadContext, BlockOfAnUnregisteredIdRunsAtOnceAndLeavesTheTable) {
    auto context = std::make_shared<ToviBatchLoadContext>();
    context->addWaitDownloadTasks({"a"});
    Runs runs;
    // An id nobody registered has no batch to wait for, so its block runs inside this call
    // although a is still missing; the 9 delays nothing.
    context->addDownloadBlock("other", priority(9), runs.block("other"));
    context->addDownloadBlock("", priority(0), runs.block("empty id"));
    context->addDownloadBlock("x", priority(0), nullptr);  // nothing to run
    EXPECT_EQ(runs.names(), (std::vector<std::string>{"other", "empty id"}));
    // a still waits for its own block.
    context->addDownloadBlock("a", priority(0), runs.block("a"));
    EXPECT_EQ(runs.names(), (std::vector<std::string>{"other", "empty id", "a"}));
}

TEST(ToviBatchLoadContext, RegistersDistinctNonEmptyIdsOnly) {
    auto context = std::make_shared<ToviBatchLoadContext>();
    context->addWaitDownloadTasks({});
    // Leaves two ids to wait for, a and b. Were the empty id registered too, the blocks of a and b
    // would still be held at the end of the test.
    context->addWaitDownloadTasks({"a", "a", "", "b"});
    Runs runs;
    context->addDownloadBlock("", priority(0), runs.block("empty id"));
    EXPECT_EQ(runs.names(), std::vector<std::string>{"empty id"});  // "" was not registered
    context->addDownloadBlock("a", priority(0), runs.block("a"));
    EXPECT_EQ(runs.names().size(), 1u);  // b still missing
    // Registering a again keeps its handed-in block.
    context->addWaitDownloadTasks({"a"});
    context->addDownloadBlock("b", priority(0), runs.block("b"));
    EXPECT_EQ(runs.names(), (std::vector<std::string>{"empty id", "a", "b"}));
}

TEST(ToviBatchLoadContext, AnEmptyBlockDoesNotCountAsHandedIn) {
    auto context = std::make_shared<ToviBatchLoadContext>();
    context->addWaitDownloadTasks({"a", "b"});
    Runs runs;
    context->addDownloadBlock("a", priority(0), runs.block("a"));
    // A null block for a registered id leaves it waiting, so a is not released by this call.
    context->addDownloadBlock("b", priority(0), nullptr);
    EXPECT_TRUE(runs.names().empty());
    // Without a block of its own, b may be removed as a finished resource.
    context->removeWaitDownloadTaskWithoutBlock("b");
    EXPECT_EQ(runs.names(), std::vector<std::string>{"a"});
}

TEST(ToviBatchLoadContext, TwoThreadsCompletingReadinessRunEachBlockOnce) {
    // Repeated because the overlap of the two threads depends on timing; one round could easily
    // miss it.
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        auto context = std::make_shared<ToviBatchLoadContext>();
        context->addWaitDownloadTasks({"a", "b", "c"});
        std::atomic<int> a{0};
        std::atomic<int> b{0};
        std::atomic<int> c{0};
        // With c already in, whichever of a and b arrives second releases all three. The counters
        // are atomic because either thread may run a given block.
        context->addDownloadBlock("c", priority(0), [&c] { ++c; });
        Gate start;
        std::thread first([&] {
            start.wait();
            context->addDownloadBlock("a", priority(2), [&a] { ++a; });
        });
        std::thread second([&] {
            start.wait();
            context->addDownloadBlock("b", priority(1), [&b] { ++b; });
        });
        // Both threads wait at the gate, so their calls start as close together as possible.
        start.open();
        first.join();
        second.join();
        EXPECT_EQ(a.load(), 1);
        EXPECT_EQ(b.load(), 1);
        EXPECT_EQ(c.load(), 1);
    }
}

TEST(ToviBatchLoadContext, RemovingAFinishedResourceKeepsAHandedInBlock) {
    auto context = std::make_shared<ToviBatchLoadContext>();
    context->addWaitDownloadTasks({"a", "b", "c"});
    Runs runs;
    context->addDownloadBlock("a", priority(4), runs.block("a"));
    context->removeWaitDownloadTaskWithoutBlock("a");  // keeps its place: it handed in a block
    context->removeWaitDownloadTaskWithoutBlock("unknown");
    context->removeWaitDownloadTaskWithoutBlock("");
    context->removeWaitDownloadTaskWithoutBlock("b");  // no block: unregistered
    EXPECT_TRUE(runs.names().empty());
    // The last awaited block: c with -1 goes before a with 4, which also shows that the removal of
    // a left its block in place.
    context->addDownloadBlock("c", priority(-1), runs.block("c"));
    EXPECT_EQ(runs.names(), (std::vector<std::string>{"c", "a"}));
    // b was unregistered: its late block runs at once.
    context->addDownloadBlock("b", priority(0), runs.block("b"));
    EXPECT_EQ(runs.names(), (std::vector<std::string>{"c", "a", "b"}));
}

// A start block whose download reports back into the same context from another thread while the
// block still runs, as a download thread may. The block waits (up to the hang guard) for that call;
// the thread is joined only after the context has returned, so a context that runs blocks under its
// lock fails here instead of hanging.
class ReportingBlock {
public:
    explicit ReportingBlock(std::shared_ptr<ToviBatchLoadContext> context) : context_(std::move(context)) {}
    // Joining here, before the members are destroyed, keeps the context and this object alive for
    // threads still using them.
    ~ReportingBlock() {
        for (std::thread& thread : threads_) thread.join();
    }

    std::function<void()> block() {
        return [this] {
            // Shared with the thread, which may still open the gate after the block has given up
            // waiting and returned.
            auto reported = std::make_shared<Gate>();
            threads_.emplace_back([this, reported] {
                context_->addWaitDownloadTasks({"later"});
                context_->removeWaitDownloadTask("later");
                // An unregistered id runs its block at once on the reporting thread, so the gate
                // opens only when all three calls got through.
                context_->addDownloadBlock("unregistered", priority(0), [reported] { reported->open(); });
            });
            // A wait that times out is not counted, so the expected number of reports is then
            // missed.
            if (reported->wait()) reports_.add();
        };
    }
    int reports() { return reports_.value(); }

private:
    std::shared_ptr<ToviBatchLoadContext> context_;
    std::vector<std::thread> threads_;  // only the test's thread touches it
    tovi::test::Counter reports_;
};

TEST(ToviBatchLoadContext, BlocksRunWithoutTheContextsLock) {
    auto context = std::make_shared<ToviBatchLoadContext>();
    ReportingBlock reporting(context);
    // Started by readiness, by an unregistered id and by a removal.
    context->addWaitDownloadTasks({"a"});
    context->addDownloadBlock("a", priority(0), reporting.block());
    EXPECT_EQ(reporting.reports(), 1);
    context->addDownloadBlock("other", priority(0), reporting.block());
    EXPECT_EQ(reporting.reports(), 2);
    // Here p has its block and q has none, so removing q is what starts p. The r and s pair does
    // the same through the other removal call.
    context->addWaitDownloadTasks({"p", "q"});
    context->addDownloadBlock("p", priority(0), reporting.block());
    context->removeWaitDownloadTask("q");
    EXPECT_EQ(reporting.reports(), 3);
    context->addWaitDownloadTasks({"r", "s"});
    context->addDownloadBlock("r", priority(0), reporting.block());
    context->removeWaitDownloadTaskWithoutBlock("s");
    EXPECT_EQ(reporting.reports(), 4);
}

TEST(ToviBatchLoadContext, ABlockThatThrowsDoesNotStopTheOthers) {
    auto context = std::make_shared<ToviBatchLoadContext>();
    context->addWaitDownloadTasks({"a", "b"});
    Runs runs;
    // Priority 0 puts the throwing block ahead of b, so b runs only if the context carries on
    // after the exception.
    context->addDownloadBlock("a", priority(0), [] { throw std::runtime_error("cannot start"); });
    context->addDownloadBlock("b", priority(1), runs.block("b"));
    EXPECT_EQ(runs.names(), std::vector<std::string>{"b"});
}

TEST(ToviBatchLoadContext, BlocksNeverStartedAreDroppedWithTheContext) {
    auto held = std::make_shared<int>(0);
    bool ran = false;
    {
        auto context = std::make_shared<ToviBatchLoadContext>();
        context->addWaitDownloadTasks({"a", "b"});
        context->addDownloadBlock("a", priority(0), [held, &ran] { ran = true; });
        // One owner is this test, the other the block the context keeps while b is missing.
        EXPECT_EQ(held.use_count(), 2);
    }
    EXPECT_FALSE(ran);
    // Back to one owner: destroying the context released the block and its captures without
    // running it.
    EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
