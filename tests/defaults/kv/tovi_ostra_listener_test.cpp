#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "OstraStorageFixture.h"
#include "platform/Platform.h"

namespace {

using namespace std::chrono_literals;
using tovi::test::CallRecorder;
using tovi::test::kSignalDeadline;
using tovi::test::OstraStorageTest;
using tovi::test::PollIntervalScope;
using tovi::test::ScopedLogger;
using tovi::test::waitUntil;

namespace platform = tovi::platform;

size_t threadCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

int32_t sharedCounterValue() {
    platform::SharedCounter* counter =
        platform::openSharedCounter(ToviOstraChangeSignal::kSharedMemoryName, true, nullptr);
    EXPECT_NE(counter, nullptr);
    if (!counter) return 0;
    int32_t value = platform::readSharedCounter(counter);
    platform::closeSharedCounter(counter);
    return value;
}

// A callback that, on its first call, reports that it runs and then waits until released.
struct BlockingCallback {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};

    std::function<void()> callback() {
        return [this] {
            if (calls.fetch_add(1) == 0) {
                entered.set_value();
                released.wait();
            }
        };
    }
};

TEST_F(OstraStorageTest, ASyncReachesEveryListenerOfTheProcessOnItsOwnThread) {
    ScopedLogger logger;
    auto writer = open(uniqueName("writer"), true);
    auto other = open(uniqueName("other"), true);
    CallRecorder own, others;
    writer->setUpdateCallback(own.callback());
    other->setUpdateCallback(others.callback());

    // The counter is machine-wide: another process may move it too, so the line may name any value
    // from this sync's on.
    const int32_t before = sharedCounterValue();
    writer->sync();
    EXPECT_TRUE(own.waitForCalls(1)) << "the writer's own listener";
    EXPECT_TRUE(others.waitForCalls(1)) << "another storage's listener";
    EXPECT_NE(own.lastThread(), std::this_thread::get_id());
    EXPECT_NE(others.lastThread(), std::this_thread::get_id());
    EXPECT_NE(own.lastThread(), others.lastThread());
    const int32_t after = sharedCounterValue();

    bool logged = false;
    const std::string prefix = "++++++++ ostra shared version update to ";
    for (const auto& line : logger->lines()) {
        if (line.message.rfind(prefix, 0) != 0) continue;
        const int32_t value = std::stoi(line.message.substr(prefix.size()));
        if (value - before < 1 || after - value < 0) continue;
        EXPECT_EQ(line.level, VELKLogLevel::Warn);
        EXPECT_EQ(line.function, "ToviOstraImpl::listenForUpdates");
        logged = true;
    }
    EXPECT_TRUE(logged);
}

TEST_F(OstraStorageTest, AChangeRightAfterConstructionIsNotMissed) {
    auto writer = open(uniqueName("writer"), false);
    auto signaller = open(uniqueName("signaller"), true);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto listener = open(uniqueName("listener"), true);
        CallRecorder recorder;
        listener->setUpdateCallback(recorder.callback());
        signaller->sync();
        EXPECT_TRUE(recorder.waitForCalls(1));
    }
}

TEST_F(OstraStorageTest, SingleProcessModeHasNoThreadAndItsSyncSignalsNothing) {
    // The first thread a process starts may bring a runtime helper thread with it (ThreadSanitizer's);
    // start one beforehand so the counts below see only the storages' own threads.
    std::thread([] {}).join();
    const size_t before = threadCount();
    auto single = open(uniqueName("single"), false);
    EXPECT_EQ(threadCount(), before);
    CallRecorder singleCalls;
    single->setUpdateCallback(singleCalls.callback());

    auto multi = open(uniqueName("multi"), true);
    EXPECT_EQ(threadCount(), before + 1);
    CallRecorder multiCalls;
    multi->setUpdateCallback(multiCalls.callback());

    const int32_t counter = sharedCounterValue();
    single->sync();
    EXPECT_EQ(sharedCounterValue(), counter);
    multi->sync();
    EXPECT_NE(sharedCounterValue(), counter);
    EXPECT_TRUE(multiCalls.waitForCalls(1));
    EXPECT_EQ(singleCalls.calls(), 0);

    multi.reset();
    EXPECT_EQ(threadCount(), before);
}

TEST_F(OstraStorageTest, AClearedOrReplacedCallbackNeverRunsAgain) {
    PollIntervalScope fast(20ms);
    auto control = open(uniqueName("control"), true);
    auto cleared = open(uniqueName("cleared"), true);
    auto replaced = open(uniqueName("replaced"), true);
    CallRecorder controlCalls, clearedCalls, oldCalls, newCalls;
    control->setUpdateCallback(controlCalls.callback());
    cleared->setUpdateCallback(clearedCalls.callback());
    replaced->setUpdateCallback(oldCalls.callback());

    cleared->setUpdateCallback(nullptr);
    replaced->setUpdateCallback(newCalls.callback());
    for (int i = 1; i <= 3; ++i) {
        control->sync();
        ASSERT_TRUE(controlCalls.waitForCalls(i));
        ASSERT_TRUE(newCalls.waitForCalls(i));
    }
    // Give the others as many more readings again.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(clearedCalls.calls(), 0);
    EXPECT_EQ(oldCalls.calls(), 0);
}

// Clearing the callback, or destroying the storage, while the callback runs waits for it, and it is
// not called again afterwards.
TEST_F(OstraStorageTest, ClearingOrDestroyingWaitsForARunningCallback) {
    PollIntervalScope fast(20ms);
    auto control = open(uniqueName("control"), true);
    CallRecorder controlCalls;
    control->setUpdateCallback(controlCalls.callback());

    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroy" : "clear");
        auto storage = open(uniqueName("busy"), true);
        auto blocking = std::make_shared<BlockingCallback>();
        storage->setUpdateCallback(blocking->callback());
        control->sync();
        ASSERT_EQ(blocking->entered.get_future().wait_for(kSignalDeadline), std::future_status::ready);

        std::future<void> owner = std::async(std::launch::async, [&storage, destroy] {
            if (destroy) {
                storage.reset();
            } else {
                storage->setUpdateCallback(nullptr);
            }
        });
        EXPECT_EQ(owner.wait_for(100ms), std::future_status::timeout) << "returned while the callback ran";
        blocking->release.set_value();
        ASSERT_EQ(owner.wait_for(5s), std::future_status::ready);
        owner.get();

        const int seen = controlCalls.calls();
        control->sync();
        ASSERT_TRUE(controlCalls.waitForCalls(seen + 1));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(blocking->calls.load(), 1);
    }
}

TEST_F(OstraStorageTest, DestructionWakesTheListenerAndReturnsPromptly) {
    // A listener that is not woken would keep the destructor waiting for a whole minute.
    PollIntervalScope slow(60s);
    std::vector<std::shared_ptr<ToviKVStorageProtocol>> storages;
    for (int i = 0; i < 4; ++i) storages.push_back(open(uniqueName(), true));
    std::this_thread::sleep_for(50ms);  // every listener is in its wait by now
    const auto start = std::chrono::steady_clock::now();
    storages.clear();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The last reference may go on the listener thread: dropped inside the callback, or held by the
// callback itself and dropped when the listener lets go of the call.
TEST_F(OstraStorageTest, AStorageReleasedOnItsOwnListenerThreadEndsCleanly) {
    PollIntervalScope fast(20ms);
    auto signaller = open(uniqueName("signaller"), true);
    for (bool heldByCallback : {false, true}) {
        SCOPED_TRACE(heldByCallback ? "held by its callback" : "dropped inside the callback");
        auto storage = open(uniqueName("self"), true);
        ASSERT_TRUE(storage->setString("k", "v"));
        auto sentinel = std::make_shared<int>(0);
        std::weak_ptr<int> watch = sentinel;
        auto done = std::make_shared<std::promise<std::string>>();
        std::weak_ptr<ToviKVStorageProtocol> weakStorage = storage;

        if (heldByCallback) {
            std::shared_ptr<ToviKVStorageProtocol> self = storage;
            storage->setUpdateCallback([self, sentinel, done] {
                std::string value = self->stringForKey("k");
                self->setUpdateCallback(nullptr);  // from inside: must not wait for itself
                done->set_value(value);
            });
            storage.reset();  // only the callback keeps it now
        } else {
            auto holder = std::make_shared<std::shared_ptr<ToviKVStorageProtocol>>(storage);
            storage.reset();
            (*holder)->setUpdateCallback([holder, sentinel, done] {
                std::string value = (*holder)->stringForKey("k");
                holder->reset();  // the destructor runs here, on the listener thread
                done->set_value(value);
            });
        }
        sentinel.reset();
        std::future<std::string> result = done->get_future();
        signaller->sync();
        ASSERT_EQ(result.wait_for(kSignalDeadline), std::future_status::ready);
        EXPECT_EQ(result.get(), "v");
        // The storage is gone and the thread has dropped everything the callback held.
        EXPECT_TRUE(waitUntil([&] { return weakStorage.expired() && watch.expired(); }));
    }
    // Later changes find nothing left behind.
    signaller->sync();
    std::this_thread::sleep_for(100ms);
}

TEST_F(OstraStorageTest, ACallbackThatThrowsKeepsTheListenerRunning) {
    PollIntervalScope fast(20ms);
    ScopedLogger logger;
    auto storage = open(uniqueName(), true);
    std::atomic<int> calls{0};
    storage->setUpdateCallback([&calls] {
        if (calls.fetch_add(1) == 0) throw std::runtime_error("boom");
    });
    storage->sync();
    ASSERT_TRUE(waitUntil([&] { return calls.load() == 1; }, kSignalDeadline));
    storage->sync();
    EXPECT_TRUE(waitUntil([&] { return calls.load() == 2; }, kSignalDeadline));
    storage.reset();
    EXPECT_TRUE(logger->contains("update callback failed: boom"));
}

}  // namespace
