#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "reliability/FaultWorld.h"
#include "reliability/Ledger.h"
#include "support/TestSignal.h"
#include "threads/LibraryThreads.h"
#include "tovi/ToviErrorCodes.h"

// A host callback is the natural place to call back into the library: to cancel a download, to
// destroy the facade, to stop the library. Each row makes one such call from one kind of callback,
// while a second resource still downloads, and checks that the call returns, that every load ends
// exactly once, and that no progress comes after a completion. The downloads come from a real
// server on 127.0.0.1 that sends each package's first piece and then holds the rest, so progress
// callbacks run while their transfers are under way.

namespace tovi::test::faults {
namespace {

using ErrorMap = std::map<std::string, std::shared_ptr<ToviError>>;
using ModelMap = std::map<std::string, std::shared_ptr<ToviModel>>;

constexpr int kScene = 7;

// The callback that makes the call, and the load it belongs to (of resource "a").
enum class Kind { SingleProgress, SingleCompletion, BatchProgress, BatchCompletion, SceneProgress, SceneCompletion };
// The call: cancel the download of "a" itself, cancel that of "b" (a single load running
// alongside), Tovi::Destroy, ToviCenter::destorySDK.
enum class Call { CancelSame, CancelOther, Destroy, StopSdk };

const Kind kKinds[] = {Kind::SingleProgress, Kind::SingleCompletion, Kind::BatchProgress,
                       Kind::BatchCompletion, Kind::SceneProgress, Kind::SceneCompletion};
const Call kCalls[] = {Call::CancelSame, Call::CancelOther, Call::Destroy, Call::StopSdk};

const char* nameOf(Kind kind) {
    switch (kind) {
        case Kind::SingleProgress: return "SingleProgress";
        case Kind::SingleCompletion: return "SingleCompletion";
        case Kind::BatchProgress: return "BatchProgress";
        case Kind::BatchCompletion: return "BatchCompletion";
        case Kind::SceneProgress: return "SceneProgress";
        case Kind::SceneCompletion: return "SceneCompletion";
    }
    return "?";
}

const char* nameOf(Call call) {
    switch (call) {
        case Call::CancelSame: return "CancelsItsOwnDownload";
        case Call::CancelOther: return "CancelsAnotherDownload";
        case Call::Destroy: return "DestroysTheFacade";
        case Call::StopSdk: return "StopsTheSdk";
    }
    return "?";
}

// Failures name their row.
void PrintTo(Kind kind, std::ostream* out) { *out << nameOf(kind); }
void PrintTo(Call call, std::ostream* out) { *out << nameOf(call); }

bool isProgress(Kind kind) {
    return kind == Kind::SingleProgress || kind == Kind::BatchProgress || kind == Kind::SceneProgress;
}
bool isSingle(Kind kind) { return kind == Kind::SingleProgress || kind == Kind::SingleCompletion; }
bool isScene(Kind kind) { return kind == Kind::SceneProgress || kind == Kind::SceneCompletion; }

const std::string kOk = "ok";
const std::string kCancelled = std::string(kToviLocalResErrorDomain) + ":2002";
const std::string kDestroyed = std::string(kToviErrorDomain) + ":" + std::to_string(kToviErrorCodeFacadeDestroyed);

// How the loads of "a" and "b" end in the row.
struct Expected {
    std::string a;
    std::string b;
};

Expected expectedFor(Kind kind, Call call) {
    switch (call) {
        case Call::CancelSame: return {isProgress(kind) ? kCancelled : kOk, kOk};
        case Call::CancelOther: return {kOk, kCancelled};
        case Call::Destroy:
        case Call::StopSdk: return {isProgress(kind) ? kDestroyed : kOk, kDestroyed};
    }
    return {};
}

// The outcome of "a" in a batch-shaped answer.
std::string batchOutcome(const ErrorMap& errors, const ModelMap& models) {
    auto error = errors.find("a");
    if (error != errors.end()) return outcomeOf(error->second);
    if (errors.size() == 1 && errors.count("")) return outcomeOf(errors.at(""));
    return models.count("a") ? kOk : "no answer for a";
}

using Row = std::tuple<Kind, Call>;

class CallbackTable : public ::testing::TestWithParam<Row> {};

TEST_P(CallbackTable, TheCallReturnsAndEveryLoadEndsOnce) {
    const Kind kind = std::get<0>(GetParam());
    const Call call = std::get<1>(GetParam());
    const Expected expected = expectedFor(kind, call);

    FaultWorld world;
    ASSERT_TRUE(world.started());
    world.publishFile("a", 1, printableNoise(40000, 1));
    world.publishFile("b", 1, printableNoise(40000, 2));
    world.publishScene(kScene, {"a"});
    // One piece of each trickled package, then nothing until the test releases them. The package
    // of "a" is held only where its progress is to act; otherwise "a" loads at once.
    world.server().setTrickle(4096, std::chrono::milliseconds(1));
    world.server().setTrickled(world.packagePath("b"), true);
    if (isProgress(kind)) world.server().setTrickled(world.packagePath("a"), true);
    world.server().holdTrickles(true);

    auto ledger = std::make_shared<Ledger>();
    // Generous: a row takes a second or two; only a hang comes near it.
    Watchdog watchdog(std::chrono::steady_clock::now() + 3 * kHangGuard, [ledger, kind, call] {
        return std::string("callback table row ") + nameOf(kind) + nameOf(call) + ledger->waiting();
    });
    std::shared_ptr<Tovi> tovi = world.start();
    ASSERT_NE(tovi, nullptr);

    // "b" downloads alongside, held after its first piece.
    const size_t b = ledger->open("single b");
    tovi->loadLatestWithId(
        "b", [ledger, b](float) { ledger->progressed(b); },
        [ledger, b](bool, std::shared_ptr<ToviError> error, std::shared_ptr<ToviModel>) {
            ledger->ended(b, outcomeOf(error));
        });
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (world.server().requestsFor(world.packagePath("b")) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(world.server().requestsFor(world.packagePath("b")), 1);

    // The call, made once, from the row's callback; the facade is held weakly by the callbacks.
    std::weak_ptr<Tovi> facade = tovi;
    auto acted = std::make_shared<std::atomic<bool>>(false);
    auto returned = std::make_shared<Counter>();
    auto act = [facade, call, acted, returned] {
        if (acted->exchange(true)) return;
        std::shared_ptr<Tovi> held = facade.lock();
        switch (call) {
            case Call::CancelSame:
                if (held) held->cancelDownloadWithId("a");
                break;
            case Call::CancelOther:
                if (held) held->cancelDownloadWithId("b");
                break;
            case Call::Destroy:
                if (held) held->Destroy();
                break;
            case Call::StopSdk:
                ToviCenter::destorySDK();
                break;
        }
        returned->add();
    };

    const size_t a = ledger->open(std::string(nameOf(kind)) + " a");
    std::thread batchCaller;
    if (isSingle(kind)) {
        tovi->loadLatestWithId(
            "a",
            [ledger, a, kind, act](float value) {
                ledger->progressed(a);
                // A value from the transfer itself, reported on its download thread.
                if (kind == Kind::SingleProgress && value > 0.5f && value < 0.8f) act();
            },
            [ledger, a, kind, act](bool, std::shared_ptr<ToviError> error, std::shared_ptr<ToviModel>) {
                ledger->ended(a, outcomeOf(error));
                if (kind == Kind::SingleCompletion) act();
            });
    } else {
        Tovi::BatchProgressBlock progress = [ledger, a, kind, act](uint32_t, uint32_t, float overall) {
            ledger->progressed(a);
            // Above the download's start: the transfer of "a" has reported.
            if (isProgress(kind) && overall > 0.5f) act();
        };
        Tovi::BatchCompletedBlock completion = [ledger, a, kind, act](bool, ErrorMap errors, ModelMap models) {
            ledger->ended(a, batchOutcome(errors, models));
            if (!isProgress(kind)) act();
        };
        if (isScene(kind)) {
            tovi->batchLoadLatestWithSceneId(std::to_string(kScene), progress, completion);
        } else {
            // A batch blocks its caller until it completes.
            batchCaller = std::thread([tovi, progress, completion] {
                tovi->batchLoadLatestWithIds({"a"}, progress, completion);
            });
        }
    }

    if (!returned->waitFor(1)) {
        // The calling thread is stuck inside the library, and nothing can end it: the row fails
        // and ends the process.
        ADD_FAILURE() << "the call from the callback never returned";
        std::fflush(stdout);
        std::_Exit(1);
    }
    world.server().holdTrickles(false);
    EXPECT_TRUE(ledger->waitForAll(std::chrono::steady_clock::now() + kHangGuard)) << ledger->waiting();
    world.stop();
    if (batchCaller.joinable()) batchCaller.join();
    // What the cancelled transfers still send ends with the server; then no thread of the library
    // is left to report anything.
    world.server().stop();
    EXPECT_TRUE(tovi::LibraryThreads::instance().waitUntilIdle(kHangGuard));

    EXPECT_EQ(ledger->completions(a), 1);
    EXPECT_EQ(ledger->completions(b), 1);
    EXPECT_EQ(ledger->outcome(a), expected.a);
    EXPECT_EQ(ledger->outcome(b), expected.b);
    for (const std::string& doubled : ledger->doubled()) ADD_FAILURE() << "a second completion: " << doubled;
    for (const std::string& late : ledger->lateProgress()) ADD_FAILURE() << "progress after the completion: " << late;
    tovi.reset();
}

INSTANTIATE_TEST_SUITE_P(Callbacks, CallbackTable,
                         ::testing::Combine(::testing::ValuesIn(kKinds), ::testing::ValuesIn(kCalls)),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(nameOf(std::get<0>(info.param))) + nameOf(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace tovi::test::faults
