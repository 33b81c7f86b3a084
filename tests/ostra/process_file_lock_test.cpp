/*
 * Exercises the counted shared and exclusive file lock, the wrappers over it, the recursive thread
 * lock and the run-once helper. The file-lock tests work on the fixture's handle and compare two
 * views: the counts the object keeps and what the system reports, seen by probeLock through a new
 * open of the file or by a LockPeer contending from another process. Peers take text commands;
 * after send the answer stays pending until nextAnswer collects it, and an empty string means none
 * came in time. The thread tests at the end use no file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FoundationTestSupport.h"
#include "ostra/InterProcessLock.h"
#include "ostra/ProcessFileLock.h"
#include "ostra/ScopedLock.h"
#include "ostra/ThreadLock.h"
#include "platform/Platform.h"
#include "support/TestEnvironment.h"

namespace {

namespace platform = tovi::platform;
using ostra::InterProcessLock;
using ostra::LockKind;
using ostra::ProcessFileLock;
using ostra::StoreLogLevel;
using ostra::test::LockPeer;
using ostra::test::probeLock;
using ostra::test::ScopedStoreLog;

class ProcessFileLockTest : public testing::Test {
protected:
    void SetUp() override {
        path = dir.file("store.crc");
        int error = 0;
        // The fixture owns this handle. Each test's ProcessFileLock is a local of the test body,
        // so it is gone before TearDown closes the handle.
        handle = platform::openOrCreateOwnerOnly(path, &error);
        ASSERT_NE(handle, platform::kInvalidFile);
    }
    void TearDown() override {
        int error = 0;
        // TearDown also runs when the assertion in SetUp failed, and then there is no handle to
        // close.
        if (handle != platform::kInvalidFile) platform::closeFile(handle, &error);
    }

    // Members are destroyed after TearDown, so the handle is closed before the directory object
    // goes.
    tovi::test::TempDir dir;
    std::string path;
    platform::FileHandle handle = platform::kInvalidFile;
};

// One row of a lock scenario: the call to make, then the state expected right after it. For
// example {true, S, true, "exclusive", 1, 1} takes a shared lock, expects success, and expects the
// system to still show exclusive with both counts at one.
struct Step {
    bool lock;  // false: unlock
    LockKind kind;
    bool result;
    const char* held;  // what a new open of the file sees afterwards
    uint64_t shared;
    uint64_t exclusive;
};

// Rows build on each other, since the same lock object carries its counts from step to step.
// Mismatches don't stop the run, so read the first reported step first; later ones may only follow
// from it.
void runSteps(const std::string& path, ProcessFileLock& fileLock, const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        const bool result = step.lock ? fileLock.lock(step.kind) : fileLock.unlock(step.kind);
        EXPECT_EQ(result, step.result) << "step " << i;
        EXPECT_EQ(probeLock(path), step.held) << "step " << i;
        EXPECT_EQ(fileLock.sharedLockCount(), step.shared) << "step " << i;
        EXPECT_EQ(fileLock.exclusiveLockCount(), step.exclusive) << "step " << i;
    }
}

constexpr LockKind S = LockKind::Shared;
constexpr LockKind X = LockKind::Exclusive;

// An exclusive hold already covers reading, so the nested shared lock changes only the count. Its
// unlock must not weaken the system lock either: the third row still expects "exclusive".
TEST_F(ProcessFileLockTest, SharedInsideExclusiveCostsNothing) {
    ScopedStoreLog quiet(StoreLogLevel::None);
    ProcessFileLock fileLock(handle);
    runSteps(path, fileLock,
             {{true, X, true, "exclusive", 0, 1},
              {true, S, true, "exclusive", 1, 1},
              {false, S, true, "exclusive", 0, 1},
              {false, X, true, "none", 0, 0}});
}

// Here the shared hold is the outer one. When the exclusive count falls to zero with the shared
// count at 1, the system lock has to be converted back to shared, not released.
TEST_F(ProcessFileLockTest, UpgradeThenDowngradeBackToShared) {
    ScopedStoreLog quiet(StoreLogLevel::None);
    ProcessFileLock fileLock(handle);
    runSteps(path, fileLock,
             {{true, S, true, "shared", 1, 0},
              {true, X, true, "exclusive", 1, 1},
              {false, X, true, "shared", 1, 0},
              {false, S, true, "none", 0, 0}});
}

// The system state follows from the counts: exclusive while that count is above zero, else shared
// while that one is, else none. From 1/2 the first exclusive unlock gives 1/1 and changes nothing
// outside; the second gives 1/0 and downgrades. The last two rows unlock at zero, which is refused
// and leaves the unsigned counts at zero.
TEST_F(ProcessFileLockTest, NestedHoldsOfOneKindAreCounted) {
    ScopedStoreLog quiet(StoreLogLevel::None);
    ProcessFileLock fileLock(handle);
    runSteps(path, fileLock,
             {{true, S, true, "shared", 1, 0},
              {true, S, true, "shared", 2, 0},
              {false, S, true, "shared", 1, 0},
              {true, X, true, "exclusive", 1, 1},
              {true, X, true, "exclusive", 1, 2},
              {false, X, true, "exclusive", 1, 1},
              {false, X, true, "shared", 1, 0},
              {false, S, true, "none", 0, 0},
              {false, S, false, "none", 0, 0},
              {false, X, false, "none", 0, 0}});
}

TEST_F(ProcessFileLockTest, UnlockOfUnheldKindMakesNoSystemCall) {
    ScopedStoreLog quiet(StoreLogLevel::None);
    // A lock the counts know nothing about stays: unlock(kind) with count 0 never reaches the system.
    int error = 0;
    // Taken on the same handle the lock object uses, so a system unlock slipping through would
    // drop it and the final probe would not see "exclusive".
    ASSERT_EQ(platform::lockRange(handle, platform::RangeLock::Exclusive, 0, 1, false, &error),
              platform::LockResult::Locked);
    ProcessFileLock fileLock(handle);
    EXPECT_FALSE(fileLock.unlock(S));
    EXPECT_FALSE(fileLock.unlock(X));
    EXPECT_EQ(probeLock(path), "exclusive");
}

TEST_F(ProcessFileLockTest, WithoutHandleEveryOperationIsRefused) {
    ScopedStoreLog log;
    ProcessFileLock fileLock(platform::kInvalidFile);
    // Starts as true so the check below proves that try_lock writes false: a missing handle is a
    // lasting refusal, not a busy lock worth retrying.
    bool tryAgain = true;
    EXPECT_FALSE(fileLock.lock(S));
    EXPECT_FALSE(fileLock.lock(X));
    EXPECT_FALSE(fileLock.try_lock(X, &tryAgain));
    EXPECT_FALSE(tryAgain);
    EXPECT_FALSE(fileLock.unlock(S));
    EXPECT_FALSE(fileLock.unlock(X));
    EXPECT_EQ(fileLock.sharedLockCount(), 0u);
    EXPECT_EQ(fileLock.exclusiveLockCount(), 0u);
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(ProcessFileLockTest, FailedSystemLockIsAnErrorNotASilentSuccess) {
    ScopedStoreLog log;
    // A descriptor number that is not open.
    const platform::FileHandle closed = 100000;
    // The number differs from kInvalidFile, so the request gets as far as the system and fails
    // there with EBADF. The message prints it in hex: 100000 is 0x186a0.
    ProcessFileLock fileLock(closed);
    EXPECT_FALSE(fileLock.lock(X));
    EXPECT_FALSE(fileLock.lock(S));
    // A failed lock must not be counted, or later calls would take the lock for held and skip the
    // system.
    EXPECT_EQ(fileLock.exclusiveLockCount(), 0u);
    EXPECT_EQ(fileLock.sharedLockCount(), 0u);
    const std::string expected = "fail to lock fd=0x186a0, error:" + std::to_string(EBADF);
    EXPECT_TRUE(log.hasMessage(StoreLogLevel::Error, "InterProcessLock_Win32", expected));
    for (const auto& entry : log.entries()) EXPECT_EQ(entry.operation, "platformLock");

    // Through InterProcessLock and ScopedLock the failure reaches the caller.
    InterProcessLock exclusive(&fileLock, X);
    ostra::ScopedLock<InterProcessLock> guard(&exclusive);
    EXPECT_FALSE(guard.isLocked());
}

TEST_F(ProcessFileLockTest, TryLockReportsBusyAndKeepsTheSharedHold) {
    ScopedStoreLog quiet(StoreLogLevel::None);
    LockPeer peer(path);
    ASSERT_TRUE(peer.opened());
    ASSERT_EQ(peer.ask("lock shared"), "ok");

    ProcessFileLock fileLock(handle);
    ASSERT_TRUE(fileLock.lock(S));
    bool tryAgain = false;
    // The peer's shared hold rules out the conversion, and a failed try must not cost the shared
    // hold it started from.
    EXPECT_FALSE(fileLock.try_lock(X, &tryAgain));
    EXPECT_TRUE(tryAgain);
    EXPECT_EQ(fileLock.sharedLockCount(), 1u);
    EXPECT_EQ(fileLock.exclusiveLockCount(), 0u);
    // Still shared: the peer cannot take exclusive, and neither can a new open.
    EXPECT_EQ(peer.ask("trylock exclusive"), "busy");
    ASSERT_EQ(peer.ask("unlock shared"), "ok");
    // The peer has let go, so "shared" can only come from this object's own hold.
    EXPECT_EQ(probeLock(path), "shared");

    // With the peer gone the same try converts.
    EXPECT_TRUE(fileLock.try_lock(X, &tryAgain));
    // The flag was left true by the busy try, so this also shows that success resets it.
    EXPECT_FALSE(tryAgain);
    EXPECT_EQ(probeLock(path), "exclusive");
    EXPECT_TRUE(fileLock.unlock(X));
    EXPECT_TRUE(fileLock.unlock(S));
    EXPECT_EQ(probeLock(path), "none");
}

TEST_F(ProcessFileLockTest, ExclusiveHolderBlocksPeerAndTryLockIsNotLogged) {
    ScopedStoreLog log;
    ProcessFileLock fileLock(handle);
    ASSERT_TRUE(fileLock.lock(X));
    LockPeer peer(path);
    ASSERT_TRUE(peer.opened());
    EXPECT_EQ(peer.ask("trylock shared"), "busy");
    EXPECT_EQ(peer.ask("trylock exclusive"), "busy");
    EXPECT_TRUE(fileLock.unlock(X));
    // The peer keeps this shared lock, and that is what makes the try below busy.
    EXPECT_EQ(peer.ask("trylock shared"), "ok");

    bool tryAgain = false;
    EXPECT_FALSE(fileLock.try_lock(X, &tryAgain));
    EXPECT_TRUE(tryAgain);
    EXPECT_TRUE(log.entries().empty());  // a busy try is an answer, not an error
}

TEST_F(ProcessFileLockTest, DowngradeNeverLetsAWaitingWriterIn) {
    ScopedStoreLog quiet(StoreLogLevel::None);
    ProcessFileLock fileLock(handle);
    ASSERT_TRUE(fileLock.lock(S));
    ASSERT_TRUE(fileLock.lock(X));
    LockPeer peer(path);
    ASSERT_TRUE(peer.opened());
    peer.send("lock exclusive");  // waits
    // No answer within 200 ms shows the writer is queued before the downgrade starts.
    EXPECT_EQ(peer.nextAnswer(200), "");

    // Releasing and then taking shared again would leave a gap in which the queued writer is
    // granted the lock.
    EXPECT_TRUE(fileLock.unlock(X));  // exclusive to shared in one conversion
    EXPECT_EQ(peer.nextAnswer(300), "") << "the writer got in between the downgrade's steps";
    EXPECT_EQ(fileLock.sharedLockCount(), 1u);

    EXPECT_TRUE(fileLock.unlock(S));
    EXPECT_EQ(peer.nextAnswer(), "ok");
    EXPECT_EQ(probeLock(path), "exclusive");
}

// Two processes hold the shared lock and both ask for the exclusive one. A waiting conversion by
// both would deadlock silently; here one gets it while the other waits, and the other gets it once
// the first lets go. Each side runs in a peer process, so a hang fails the test instead of stalling it.
TEST_F(ProcessFileLockTest, TwoSharedHoldersUpgradingAtOnceDoNotDeadlock) {
    ScopedStoreLog quiet(StoreLogLevel::None);
    for (int round = 0; round < 5; ++round) {
        LockPeer first(path);
        LockPeer second(path);
        ASSERT_TRUE(first.opened());
        ASSERT_TRUE(second.opened());
        ASSERT_EQ(first.ask("lock shared"), "ok");
        ASSERT_EQ(second.ask("lock shared"), "ok");
        // Both requests are sent without waiting for an answer, because neither can be granted
        // while both shared holds stand. One side has to give up its shared hold while it waits,
        // and which one may differ from round to round.
        first.send("lock exclusive");
        second.send("lock exclusive");

        LockPeer* winner = nullptr;
        LockPeer* waiter = nullptr;
        // Polling the two in turns of 20 ms finds whichever is granted first; the deadline turns a
        // deadlock into a failure.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (winner == nullptr && std::chrono::steady_clock::now() < deadline) {
            std::string answer = first.nextAnswer(20);
            if (!answer.empty()) {
                ASSERT_EQ(answer, "ok");
                winner = &first;
                waiter = &second;
                break;
            }
            answer = second.nextAnswer(20);
            if (!answer.empty()) {
                ASSERT_EQ(answer, "ok");
                winner = &second;
                waiter = &first;
            }
        }
        ASSERT_NE(winner, nullptr) << "both upgrades hang (round " << round << ")";
        EXPECT_EQ(probeLock(path), "exclusive");
        EXPECT_EQ(waiter->nextAnswer(200), "");  // still waiting while the winner writes

        winner->send("unlock exclusive");
        EXPECT_EQ(winner->nextAnswer(), "ok");
        // The winner is back to shared; the waiter gets exclusive once the winner drops that too.
        winner->send("unlock shared");
        EXPECT_EQ(winner->nextAnswer(), "ok");
        EXPECT_EQ(waiter->nextAnswer(), "ok") << "round " << round;
        EXPECT_EQ(probeLock(path), "exclusive");
        EXPECT_EQ(waiter->ask("unlock exclusive"), "ok");
        // The waiter's shared hold had to make way for the winner, yet it still counts: after the
        // exclusive unlock this one succeeds too.
        EXPECT_EQ(waiter->ask("unlock shared"), "ok");
        EXPECT_EQ(probeLock(path), "none");
    }
}

TEST_F(ProcessFileLockTest, DisabledInterProcessLockDoesNothing) {
    ScopedStoreLog quiet(StoreLogLevel::None);
    ProcessFileLock fileLock(handle);
    InterProcessLock shared(&fileLock, S);
    InterProcessLock exclusive(&fileLock, X);
    shared.setEnable(false);
    exclusive.setEnable(false);
    // While disabled, lock and unlock report success without touching the file or the counts, so
    // callers need no special case.
    EXPECT_TRUE(exclusive.lock());
    EXPECT_TRUE(shared.lock());
    EXPECT_EQ(probeLock(path), "none");
    EXPECT_EQ(fileLock.exclusiveLockCount(), 0u);
    EXPECT_TRUE(shared.unlock());
    EXPECT_TRUE(exclusive.unlock());

    // Enabling happens while nothing is held, so each later unlock matches a real lock.
    exclusive.setEnable(true);
    {
        ostra::ScopedLock<InterProcessLock> guard(&exclusive);
        EXPECT_TRUE(guard.isLocked());
        EXPECT_EQ(probeLock(path), "exclusive");
    }
    EXPECT_EQ(probeLock(path), "none");
}

TEST_F(ProcessFileLockTest, ScopedLocksReleaseInReverseOrderWhenAnExceptionPasses) {
    ScopedStoreLog quiet(StoreLogLevel::None);
    ProcessFileLock fileLock(handle);
    InterProcessLock shared(&fileLock, S);
    InterProcessLock exclusive(&fileLock, X);
    ostra::ThreadLock threadLock;
    threadLock.initialize();
    try {
        // Unwinding destroys the guards from the last to the first: exclusive drops back to
        // shared, shared to none, and the thread lock goes last.
        ostra::ScopedLock<ostra::ThreadLock> threadGuard(&threadLock);
        ostra::ScopedLock<InterProcessLock> sharedGuard(&shared);
        ostra::ScopedLock<InterProcessLock> exclusiveGuard(&exclusive);
        EXPECT_EQ(probeLock(path), "exclusive");
        throw std::runtime_error("passing through");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(probeLock(path), "none");
    EXPECT_EQ(fileLock.sharedLockCount(), 0u);
    EXPECT_EQ(fileLock.exclusiveLockCount(), 0u);
    // The thread lock was released too: another thread can take it.
    std::thread other([&] {
        // Only another thread can show this, as the lock is recursive and its owner could take it
        // again while still holding it.
        EXPECT_TRUE(threadLock.try_lock());
        threadLock.unlock();
    });
    other.join();

    // A guard over no lock counts as locked, so callers checking isLocked carry on.
    ostra::ScopedLock<InterProcessLock> none(nullptr);
    EXPECT_TRUE(none.isLocked());
}

TEST(ThreadLockTest, IsRecursiveAndExcludesOtherThreads) {
    ScopedStoreLog quiet(StoreLogLevel::None);
    ostra::ThreadLock lock;
    lock.initialize();
    lock.lock();
    lock.lock();
    // Two locks and one unlock leave the lock held once, so the other thread must still be
    // refused.
    lock.unlock();
    bool otherGotIt = true;
    std::thread([&] { otherGotIt = lock.try_lock(); }).join();
    EXPECT_FALSE(otherGotIt);
    lock.unlock();
    std::thread([&] {
        otherGotIt = lock.try_lock();
        // The unlock belongs on the thread that took the lock, before that thread ends.
        if (otherGotIt) lock.unlock();
    }).join();
    EXPECT_TRUE(otherGotIt);
}

TEST(ThreadOnceTest, RunsOnceAndLateComersWaitForItToFinish) {
    ScopedStoreLog quiet(StoreLogLevel::None);
    for (int round = 0; round < 20; ++round) {
        std::atomic<int32_t> flag{0};
        std::atomic<int> runs{0};
        std::atomic<bool> finished{false};
        std::atomic<int> sawUnfinished{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                ostra::ThreadOnce(&flag, [&] {
                    runs++;
                    // The pause keeps the function running while other threads arrive. Since
                    // finished is set last, a caller returning too early would find it false and
                    // be counted.
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    finished = true;
                });
                if (!finished) sawUnfinished++;
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(runs.load(), 1);
        EXPECT_EQ(sawUnfinished.load(), 0);
        // The flag goes from 0, not yet run, to 2, done.
        EXPECT_EQ(flag.load(), 2);
    }
}

TEST(ThreadOnceTest, MissingArgumentsAndStrangeFlags) {
    ScopedStoreLog log;
    int runs = 0;
    ostra::ThreadOnce(nullptr, [&] { runs++; });
    std::atomic<int32_t> flag{0};
    ostra::ThreadOnce(&flag, std::function<void()>());
    // An empty function leaves the flag at 0, so a later call with a real one can still run.
    EXPECT_EQ(flag.load(), 0);

    // A value outside the expected states is logged and left alone, and the function is not run.
    std::atomic<int32_t> odd{7};
    ostra::ThreadOnce(&odd, [&] { runs++; });
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(odd.load(), 7);
    EXPECT_TRUE(log.hasMessage(StoreLogLevel::Error, "ThreadLock_Win32", "should never happen:7"));
}

TEST(ThreadOnceTest, AThrowingFunctionCanBeRetried) {
    ScopedStoreLog quiet(StoreLogLevel::None);
    std::atomic<int32_t> flag{0};
    EXPECT_THROW(ostra::ThreadOnce(&flag, [] { throw std::runtime_error("first try fails"); }), std::runtime_error);
    // The flag is back at 0 once the exception gets out. Left marked as running, it would keep
    // later callers waiting for a run that has already ended.
    EXPECT_EQ(flag.load(), 0);
    int runs = 0;
    ostra::ThreadOnce(&flag, [&] { runs++; });
    ostra::ThreadOnce(&flag, [&] { runs++; });
    // The retry runs the function and the call after it does not, hence one run.
    EXPECT_EQ(runs, 1);
}

}  // namespace
