#pragma once

// What the randomised rounds share besides the ledger and the watchdog: their numbers from the
// environment, the process's thread count, the state and the load calls every round has, and the
// way a round is played and its ends are checked.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "reliability/FaultWorld.h"
#include "reliability/Ledger.h"
#include "support/LoadRecorder.h"
#include "support/TestSignal.h"
#include "support/ThreadWaits.h"

namespace tovi::test::faults {

inline uint64_t environmentNumber(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    return end && *end == '\0' ? value : fallback;
}

inline size_t threadCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// The threads of a round's batches: a batch load blocks its thread until it completes, so each gets
// one of its own.
class BatchThreads {
public:
    BatchThreads() = default;
    ~BatchThreads() { join(true); }
    BatchThreads(const BatchThreads&) = delete;
    BatchThreads& operator=(const BatchThreads&) = delete;

    void start(std::function<void()> batch) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        threads_.push_back({std::thread([batch = std::move(batch), done] {
                                batch();
                                done->store(true);
                            }),
                            done});
    }
    // Joins the threads whose batch has returned, or (all) every thread.
    void join(bool all) {
        std::vector<Batch> ended;
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (all || it->done->load()) {
                ended.push_back(std::move(*it));
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
        for (Batch& batch : ended) batch.thread.join();
    }

private:
    struct Batch {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Batch> threads_;
};

// What every round holds: the world, the seed's random numbers, the ledger of its loads, the
// facade it loads through, the batches' threads and a count of its actions by name. issue runs
// the round's own mix of actions.
class RoundBase {
public:
    // mode of singleLoad: 0 Lock, kLatest, kRealTime, kPreload.
    static constexpr size_t kLatest = 1;
    static constexpr size_t kRealTime = 2;
    static constexpr size_t kPreload = 3;

    virtual ~RoundBase() = default;
    RoundBase(const RoundBase&) = delete;
    RoundBase& operator=(const RoundBase&) = delete;

    // Issues the loads, with everything else in between; returns once the last is issued.
    virtual void issue(int loads) = 0;

    void releaseFacade() { tovi_.reset(); }
    void joinBatches(bool all) { batches_.join(all); }
    Ledger& ledger() { return *ledger_; }
    std::shared_ptr<Ledger> sharedLedger() const { return ledger_; }
    std::string actions() const {
        std::string text;
        for (const auto& action : actions_) text += " " + action.first + " x" + std::to_string(action.second);
        return text;
    }

protected:
    RoundBase(FaultWorld& world, uint64_t seed) : world_(world), random_(seed) {}

    size_t pick(size_t n) { return static_cast<size_t>(random_() % n); }
    void note(const std::string& action) { ++actions_[action]; }

    static std::string singleName(size_t mode) {
        const char* names[] = {"loadWithId", "loadLatestWithId", "loadRealtimeLatestWithId", "preloadLatestWithId"};
        return names[mode];
    }
    void singleLoad(size_t mode, const std::string& id, Tovi::ProgressBlock progress, Tovi::CompletedBlock completion) {
        switch (mode) {
            case 0: tovi_->loadWithId(id, progress, completion); break;
            case kLatest: tovi_->loadLatestWithId(id, progress, completion); break;
            case kRealTime: tovi_->loadRealtimeLatestWithId(id, progress, completion); break;
            default: tovi_->preloadLatestWithId(id, progress, completion); break;
        }
    }

    // mode of batchLoad: 0 batchLoadWithIds, 1 batchLoadLatestWithIds, 2 prebatchLoadLatestWithIds.
    static std::string batchName(size_t mode, const std::vector<std::string>& ids) {
        const char* names[] = {"batchLoadWithIds", "batchLoadLatestWithIds", "prebatchLoadLatestWithIds"};
        std::string what = std::string(names[mode]) + "(";
        for (const std::string& id : ids) what += id + " ";
        return what + ")";
    }
    // Starts the batch on a thread of its own.
    void batchLoad(size_t mode, const std::vector<std::string>& ids, Tovi::BatchProgressBlock progress,
                   Tovi::BatchCompletedBlock completion) {
        std::shared_ptr<Tovi> tovi = tovi_;
        batches_.start([tovi, mode, ids, progress, completion] {
            switch (mode) {
                case 0: tovi->batchLoadWithIds(ids, progress, completion); break;
                case 1: tovi->batchLoadLatestWithIds(ids, progress, completion); break;
                default: tovi->prebatchLoadLatestWithIds(ids, progress, completion); break;
            }
        });
    }

    static std::string sceneName(int sceneId, bool latest) {
        return std::string(latest ? "batchLoadLatestWithSceneId" : "batchLoadWithSceneId") + "(" +
               std::to_string(sceneId) + ")";
    }
    // A scene load returns at once; its batch runs on the library's threads.
    void sceneLoad(int sceneId, bool latest, Tovi::BatchProgressBlock progress, Tovi::BatchCompletedBlock completion) {
        if (latest) {
            tovi_->batchLoadLatestWithSceneId(std::to_string(sceneId), progress, completion);
        } else {
            tovi_->batchLoadWithSceneId(std::to_string(sceneId), progress, completion);
        }
    }

    FaultWorld& world_;
    std::mt19937_64 random_;
    std::shared_ptr<Ledger> ledger_ = std::make_shared<Ledger>();
    std::shared_ptr<Tovi> tovi_;

private:
    std::map<std::string, int> actions_;
    BatchThreads batches_;
};

// "seed S, N loads (replay with ...)", the line that names a round in every failure.
inline std::string replayText(uint64_t seed, int loads) {
    return "seed " + std::to_string(seed) + ", " + std::to_string(loads) + " loads (replay with TOVI_RANDOM_SEED=" +
           std::to_string(seed) + " TOVI_RANDOM_LOADS=" + std::to_string(loads) + ")";
}

// The process's thread count before a round. A sanitizer's runtime may start a thread of its own
// with the program's first thread, so one is started and joined first.
inline size_t threadCountBeforeRound() {
    std::thread([] {}).join();
    return threadCount();
}

// Issues the round's loads under a watchdog and waits until every load has ended by itself,
// whatever the server does (a load still waiting at the deadline fails the test, and the library
// is stopped so that it ends); then lets the facade go, stops the library, joins the batches and
// prints the ledger's summary and the actions under the round's name.
inline void playRound(RoundBase& round, FaultWorld& world, int loads, const std::string& name,
                      const std::string& replay) {
    // Generous: a round takes a fraction of this; only a hang gets near it.
    const auto drainDeadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60) + std::chrono::milliseconds(300) * loads;
    {
        RoundBase* watched = &round;
        Watchdog watchdog(drainDeadline + std::chrono::seconds(60),
                          [watched, name, replay] { return name + ", " + replay + watched->ledger().waiting(); });
        round.issue(loads);
        if (!round.ledger().waitForAll(drainDeadline)) {
            ADD_FAILURE() << "loads still waiting at the deadline:" << round.ledger().waiting();
            world.stop();
            round.ledger().waitForAll(std::chrono::steady_clock::now() + kHangGuard);
        }
        round.releaseFacade();
        world.stop();
        round.joinBatches(true);
    }
    std::printf("%s: %s\n%s: actions%s\n", name.c_str(), round.ledger().summary().c_str(), name.c_str(),
                round.actions().c_str());
}

// Fails for every second completion and every broken answer of the ledger so far; returns the
// second completions, which a late one must not add to.
inline std::vector<std::string> expectEveryLoadEndedOnce(Ledger& ledger) {
    const std::vector<std::string> doubled = ledger.doubled();
    for (const std::string& each : doubled) ADD_FAILURE() << "a second completion: " << each;
    for (const std::string& broken : ledger.brokenAnswers()) ADD_FAILURE() << broken;
    return doubled;
}

// With the server right again, a fresh start of the library (a parameter object of its own) loads
// each id at its latest version, and its verified copy is of the id and holds exactly that
// version's files.
inline void expectEachLoadsItsLatest(FaultWorld& world, const std::vector<std::string>& ids) {
    world.renewParam();
    std::shared_ptr<Tovi> tovi = world.start();
    for (const std::string& id : ids) {
        LoadRecorder load;
        tovi->loadRealtimeLatestWithId(id, load.progress(), load.completion());
        ASSERT_TRUE(load.wait()) << id;
        EXPECT_TRUE(load.success()) << id << ": " << outcomeOf(load.error());
        std::shared_ptr<ToviModel> latest = tovi->latestResWithId(id, true);
        ASSERT_NE(latest, nullptr) << id;
        EXPECT_EQ(latest->id, id);
        EXPECT_EQ(latest->version, world.versionOf(id)) << id;
        EXPECT_EQ(filesBelow(latest->getLocalPath()), world.packageFiles(id)) << id;
    }
    world.stop();
}

// Nothing half-written by a writer, and nothing outside the roots.
inline void expectNoTemporaryOrOutsideFiles(FaultWorld& world) {
    for (const std::string& path : world.temporaryFiles()) ADD_FAILURE() << "temporary file left: " << path;
    for (const std::string& path : world.outsideRoots()) ADD_FAILURE() << "made outside the roots: " << path;
}

// Ends the round and the world: afterwards no thread and no server is left (the thread count is
// back at threadsBefore), and no second completion came late, before every thread had ended.
inline void expectNothingLeftRunning(std::unique_ptr<RoundBase> round, std::unique_ptr<FaultWorld> world,
                                     size_t threadsBefore, Ledger& ledger, size_t doubledInRound) {
    round.reset();
    world->server().stop();
    EXPECT_EQ(world->server().connectionThreads(), 0u);
    EXPECT_TRUE(tovi::test::downloadThreadsEnded(kHangGuard));
    EXPECT_TRUE(tovi::test::clientThreadsEnded(kHangGuard));
    world.reset();
    const auto threadDeadline = std::chrono::steady_clock::now() + kHangGuard;
    while (threadCount() != threadsBefore && std::chrono::steady_clock::now() < threadDeadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(threadCount(), threadsBefore);
    const std::vector<std::string> doubled = ledger.doubled();
    EXPECT_EQ(doubled.size(), doubledInRound) << doubled.back();
}

}  // namespace tovi::test::faults
