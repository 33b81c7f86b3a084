#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/CallOrder.h"
#include "support/TestSignal.h"
#include "threads/LibraryThreads.h"

namespace {

using tovi::LibraryThreads;
using tovi::test::CallOrder;
using tovi::test::Gate;
using tovi::test::kHangGuard;
using Kind = LibraryThreads::Kind;
using Stage = LibraryThreads::StopStage;

LibraryThreads& threads() { return LibraryThreads::instance(); }

// The loads' stoppers run before the services', each in the order it was added, each once; a
// removed one never runs, and one added while the stoppers run is called at once.
TEST(LibraryThreads, ShutdownCallsTheStoppersLoadsFirstEachOnce) {
    // The order in which the stoppers ran, by name.
    CallOrder calls;
    threads().addStopper(Stage::Services, calls.record("services 1"));
    threads().addStopper(Stage::Loads, calls.record("loads 1"));
    const uint64_t removed = threads().addStopper(Stage::Loads, calls.record("removed"));
    threads().addStopper(Stage::Services, [&calls] {
        calls.record("services 2")();
        // Too late to be kept: called here, on the adding thread.
        EXPECT_EQ(threads().addStopper(Stage::Loads, calls.record("added while stopping")), 0u);
    });
    threads().addStopper(Stage::Loads, calls.record("loads 2"));
    EXPECT_NE(removed, 0u);
    threads().removeStopper(removed);

    EXPECT_TRUE(threads().shutdown(kHangGuard));
    EXPECT_EQ(calls.names(),
              (std::vector<std::string>{"loads 1", "loads 2", "services 1", "services 2", "added while stopping"}));
    // Taken out by the first shutdown; after it a new stopper is kept again.
    EXPECT_TRUE(threads().shutdown(kHangGuard));
    EXPECT_EQ(calls.names().size(), 5u);
    const uint64_t later = threads().addStopper(Stage::Loads, calls.record("later"));
    EXPECT_NE(later, 0u);
    threads().removeStopper(later);
}

// The stoppers run before the wait, so a thread that a stopper ends is waited for; one that goes on
// past the bound makes shutdown give up after the bound.
TEST(LibraryThreads, ShutdownWaitsForTheThreadsUpToTheBound) {
    Gate stop;
    ASSERT_NE(threads().start(Kind::Download, [&stop] { stop.wait(); }), 0u);
    const uint64_t stopper = threads().addStopper(Stage::Services, [&stop] { stop.open(); });
    EXPECT_NE(stopper, 0u);
    EXPECT_TRUE(threads().shutdown(kHangGuard));
    EXPECT_TRUE(threads().waitUntilIdle(std::chrono::milliseconds(0)));

    Gate late;
    ASSERT_NE(threads().start(Kind::Engine, [&late] { late.wait(); }), 0u);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(threads().shutdown(std::chrono::milliseconds(100)));
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
    late.open();
    EXPECT_TRUE(threads().waitUntilIdle(kHangGuard));
}

// Each thread runs its body with SIGPIPE blocked, under an id of its own; what the body throws stays
// on its thread, and the thread still counts as ended.
TEST(LibraryThreads, ThreadsBlockSigpipeAndSwallowWhatTheyThrow) {
    std::atomic<int> blocked{-1};
    const uint64_t first = threads().start(Kind::Engine, [&blocked] {
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        blocked = sigismember(&mask, SIGPIPE);
    });
    const uint64_t second = threads().start(Kind::Engine, [] { throw std::runtime_error("dropped"); });
    EXPECT_NE(first, 0u);
    EXPECT_NE(second, 0u);
    EXPECT_NE(first, second);
    threads().join(first);
    threads().join(second);
    EXPECT_EQ(blocked, 1);
    sigset_t mine;
    pthread_sigmask(SIG_BLOCK, nullptr, &mine);
    EXPECT_EQ(sigismember(&mine, SIGPIPE), 0);  // the starting thread keeps its own mask
    EXPECT_TRUE(threads().waitUntilIdle(kHangGuard));
}

// The body and its captures are gone before the thread counts as ended, so a wait that has seen the
// thread end sees what the body held released.
TEST(LibraryThreads, TheBodyIsReleasedBeforeTheThreadEnds) {
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watched = held;
    threads().startOrRunHere(Kind::Engine, [held] {});
    held.reset();
    ASSERT_TRUE(threads().waitUntilIdle(kHangGuard, {Kind::Engine}));
    EXPECT_TRUE(watched.expired());
}

// A wait for some kinds is not held up by a thread of another kind.
TEST(LibraryThreads, AWaitForSomeKindsIgnoresTheOthers) {
    Gate client;
    Gate download;
    ASSERT_NE(threads().start(Kind::ConfigClient, [&client] { client.wait(); }), 0u);
    ASSERT_NE(threads().start(Kind::Download, [&download] { download.wait(); }), 0u);
    EXPECT_FALSE(threads().waitUntilIdle(std::chrono::milliseconds(20), {Kind::Download, Kind::Engine}));
    download.open();
    EXPECT_TRUE(threads().waitUntilIdle(kHangGuard, {Kind::Download, Kind::Engine}));
    EXPECT_FALSE(threads().waitUntilIdle(std::chrono::milliseconds(20)));
    client.open();
    EXPECT_TRUE(threads().waitUntilIdle(kHangGuard));
}

}  // namespace
