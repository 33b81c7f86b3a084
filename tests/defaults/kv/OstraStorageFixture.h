#pragma once

// Shared by the default key-value storage's tests: a store root per test, storages with names no
// other test uses (store instances live as long as the process), and waiting for callbacks.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "defaults/kv/ToviOstraChangeSignal.h"
#include "support/TestSupport.h"
#include "tovi/ToviOstraFactoryImpl.h"
#include "tovi/ToviOstraImpl.h"

namespace tovi::test {

// The promise of the change signal: a sync is noticed within about two seconds.
inline constexpr std::chrono::milliseconds kSignalDeadline{2500};

// Polls the condition every few milliseconds until it holds or the time is up.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Counts the calls of an update callback and remembers the thread of the last one.
class CallRecorder {
public:
    std::function<void()> callback() {
        std::weak_ptr<State> weak = state_;
        return [weak] {
            if (auto state = weak.lock()) {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->thread = std::this_thread::get_id();
                ++state->calls;
            }
        };
    }
    int calls() const { return state_->calls.load(); }
    std::thread::id lastThread() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->thread;
    }
    bool waitForCalls(int atLeast, std::chrono::milliseconds timeout = kSignalDeadline) const {
        return waitUntil([this, atLeast] { return calls() >= atLeast; }, timeout);
    }

private:
    struct State {
        std::atomic<int> calls{0};
        std::mutex mutex;
        std::thread::id thread;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Sets how often listeners made in the scope poll; the default comes back at its end.
class PollIntervalScope {
public:
    explicit PollIntervalScope(std::chrono::milliseconds interval) : previous_(ToviOstraChangeSignal::pollInterval()) {
        ToviOstraChangeSignal::setPollInterval(interval);
    }
    ~PollIntervalScope() { ToviOstraChangeSignal::setPollInterval(previous_); }
    PollIntervalScope(const PollIntervalScope&) = delete;
    PollIntervalScope& operator=(const PollIntervalScope&) = delete;

private:
    std::chrono::milliseconds previous_;
};

class OstraStorageTest : public ::testing::Test {
protected:
    void SetUp() override { factory->initializeKVStorage(root.path()); }

    // A store name of this test alone.
    std::string uniqueName(const std::string& tag = "s") {
        static std::atomic<int> made{0};
        return std::string("kv_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + tag +
               std::to_string(++made);
    }
    std::shared_ptr<ToviKVStorageProtocol> open(const std::string& name, bool multiProcess) {
        std::shared_ptr<ToviKVStorageProtocol> storage = factory->createKVStorageWithName(name, multiProcess);
        EXPECT_TRUE(storage) << name;
        return storage;
    }

    TempDir root;
    std::shared_ptr<ToviOstraFactoryImpl> factory = std::make_shared<ToviOstraFactoryImpl>();
};

// Reads the replies of a tovi_kv_peer child, skipping the store's own log lines.
inline std::string peerReply(ChildProcess& child, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        std::string line = child.readLine(static_cast<int>(left.count()));
        if (line.empty()) return "";
        if (line[0] != '@') continue;
        line.erase(0, 1);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }
}

// Sends one command and returns its reply.
inline std::string peerCommand(ChildProcess& child, const std::string& command) {
    child.writeLine(command);
    return peerReply(child);
}

}  // namespace tovi::test
