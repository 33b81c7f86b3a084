#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/processor/ToviConfigAnalyzeProcessor.h"
#include "core/processor/ToviUnzipProcessor.h"
#include "reliability/FaultWorld.h"
#include "reliability/LoadAnswers.h"
#include "reliability/TableLoads.h"
#include "support/TestSignal.h"
#include "support/ThreadWaits.h"
#include "tovi/ToviLocalResStatus.h"

// Items and packages a careless or hostile server sends, each with the whole library against a real
// server on 127.0.0.1: the load ends once, succeeds only with a model whose files verify, leaves
// nothing of the answer behind, never touches the files of a copy it holds, and once the server is
// right again the resource loads again.

namespace tovi::test::faults {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBad = "bad";
constexpr const char* kGood = "good";
constexpr int kScene = 7;
const FileSet kBadFiles = {{"skin.css", printableNoise(3000, 3)}, {"img/logo.txt", "logo"}};
const FileSet kGoodFiles = {{"a.txt", "good a"}, {"b/c.txt", printableNoise(500, 4)}};

// What the server gets wrong.
enum class Hostile {
    WrongIdItem,        // items/bad.json names the id "good"; no full data
    WrongIdFullData,    // all.json lists bad's item under "bad" naming "good"; items/bad.json is right
    WrongIdScene,       // the scene lists it so; no full data, items/bad.json is right
    Closed,             // bad's item says "close": 1, everywhere
    ClosedOtherDigest,  // the same, for the version held with another digest, and its package is gone
    HeldItemAnswer,     // items/bad.json is held back while a fetch and then a load ask for it
    DamagedEntry,       // the package has an entry that does not inflate; the item lists no inner digests
};
enum class Load { Lock, Update, RealTime, Batch, Scene, FetchThenLoad };

struct Case {
    const char* name;
    Hostile hostile;
    Load load;
    bool heldLocally;  // a sound copy of bad was loaded (in Lock mode) before the server went wrong
    bool fails;
    int code;
    const char* domain;
    const char* key;
    std::string text;  // "{path}" stands for the download path
    bool downloads;    // the faulty load may ask for bad's package
};

std::string replacedOnce(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

std::string withMembers(const std::string& item, const std::string& members) {
    return item.substr(0, item.rfind('}')) + "," + members + "}";
}

std::vector<Case> cases() {
    const char* local = kToviLocalResErrorDomain;
    const std::string refused = ToviConfigAnalyzeProcessor::kInvalidConfigText;
    const std::string closed = "appId=A_target=app_env=test : id=bad_version=1_taskId=关闭";
    const std::string damaged = std::string(ToviUnzipProcessor::kUnzipErrorText) + "Failed to open file in ZIP：{path}";
    return {
        {"WrongIdItem", Hostile::WrongIdItem, Load::RealTime, false, true, ToviConfigAnalyzeProcessor::kInvalidConfigCode,
         kToviErrorDomain, kToviMessageKey, refused, false},
        {"WrongIdItemInBatch", Hostile::WrongIdItem, Load::Batch, false, true,
         ToviConfigAnalyzeProcessor::kInvalidConfigCode, kToviErrorDomain, kToviMessageKey, refused, false},
        {"WrongIdFullData", Hostile::WrongIdFullData, Load::Update, false, false, 0, "", "", "", true},
        {"WrongIdScene", Hostile::WrongIdScene, Load::Scene, false, false, 0, "", "", "", true},
        {"ClosedItem", Hostile::Closed, Load::Update, false, true, 1, local, kToviMessageKey, closed, false},
        {"ClosedItemInScene", Hostile::Closed, Load::Scene, false, true, 1, local, kToviMessageKey, closed, false},
        // The copy was handed over at once; the silent refresh that meets the closed item touches none of it.
        {"ClosedHeldVersionLock", Hostile::ClosedOtherDigest, Load::Lock, true, false, 0, "", "", "", false},
        {"ClosedHeldVersionUpdate", Hostile::ClosedOtherDigest, Load::Update, true, true, 1, local, kToviMessageKey,
         closed, false},
        {"FetchThenLoad", Hostile::HeldItemAnswer, Load::FetchThenLoad, false, false, 0, "", "", "", true},
        {"DamagedEntryNoInnerDigests", Hostile::DamagedEntry, Load::Update, false, true,
         ToviUnzipProcessor::kUnzipErrorCode, local, kToviLocalizedDescriptionKey, damaged, true},
    };
}

void PrintTo(const Case& row, std::ostream* out) { *out << row.name; }

bool severalResources(Load load) { return load == Load::Batch || load == Load::Scene; }

void applyHostile(FaultWorld& world, const Case& row, const TempDir& scratch) {
    const std::string wrongId = replacedOnce(world.itemText(kBad), "\"id\":\"bad\"", "\"id\":\"good\"");
    const std::string good = world.itemText(kGood);
    switch (row.hostile) {
        case Hostile::WrongIdItem:
            world.server().setFault(world.allPath(), Fault::NotFound);
            world.overrideTree(world.itemPath(kBad), wrongId);
            break;
        case Hostile::WrongIdFullData:
            world.overrideTree(world.allPath(), configEntriesJson({{kBad, wrongId}, {kGood, good}}));
            break;
        case Hostile::WrongIdScene:
            world.server().setFault(world.allPath(), Fault::NotFound);
            world.overrideTree(world.scenePath(kScene), configEntriesJson({{kBad, wrongId}, {kGood, good}}));
            break;
        case Hostile::Closed:
        case Hostile::ClosedOtherDigest: {
            std::string item = withMembers(world.itemText(kBad), "\"close\":1");
            if (row.hostile == Hostile::ClosedOtherDigest) {
                item = replacedOnce(item, world.packageDigest(kBad), ToviUtil::md5String("other bytes"));
                world.server().setFault(world.packagePath(kBad), Fault::NotFound);
            }
            world.overrideTree(world.itemPath(kBad), item);
            world.overrideTree(world.allPath(), configEntriesJson({{kBad, item}, {kGood, good}}));
            world.overrideTree(world.scenePath(kScene), configEntriesJson({{kBad, item}, {kGood, good}}));
            break;
        }
        case Hostile::HeldItemAnswer:
            world.server().setFault(world.allPath(), Fault::NotFound);
            world.server().setFault(world.itemPath(kBad), Fault::Trickle);
            world.server().holdTrickles(true);
            break;
        case Hostile::DamagedEntry:
            world.publishPackage(kBad, 1, damagedZip(scratch.file("damaged.zip"), kBadFiles, "skin.css"), {});
            break;
    }
}

// Polls until the condition holds, within the hang guard.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Runs one load call of the bad resource (in a batch beside the good one, or as the scene's) and
// waits for its answer. For FetchThenLoad the fetch's answer goes to *fetched.
std::shared_ptr<Answers> runLoad(FaultWorld& world, const std::shared_ptr<Tovi>& tovi, Load load,
                                 std::shared_ptr<Answers>* fetched = nullptr) {
    switch (load) {
        case Load::Lock: return runLoadCall(world, tovi, LoadCall::Lock, kBad, kGood, kScene);
        case Load::Update: return runLoadCall(world, tovi, LoadCall::Update, kBad, kGood, kScene);
        case Load::RealTime: return runLoadCall(world, tovi, LoadCall::RealTime, kBad, kGood, kScene);
        case Load::Batch: return runLoadCall(world, tovi, LoadCall::Batch, kBad, kGood, kScene);
        case Load::Scene: return runLoadCall(world, tovi, LoadCall::Scene, kBad, kGood, kScene);
        case Load::FetchThenLoad: break;
    }
    // The load comes while the fetch's answer is held back; it must ask for its own.
    auto answers = std::make_shared<Answers>();
    auto fetch = std::make_shared<Answers>();
    if (fetched) *fetched = fetch;
    const std::string item = world.itemPath(kBad);
    tovi->fetchResConfigWithId(kBad, fetch->single(kBad));
    EXPECT_TRUE(eventually([&] { return world.server().requestsFor(item) >= 1; }));
    tovi->loadLatestWithId(kBad, answers->progress(), answers->single(kBad));
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (world.server().requestsFor(item) < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    world.server().holdTrickles(false);
    EXPECT_TRUE(fetch->wait());
    awaitAnswer(world, *answers);
    return answers;
}

// A model handed over names its own resource and its files are exactly its package's.
void expectVerified(FaultWorld& world, const ModelMap& models, const std::string& id) {
    ASSERT_EQ(models.count(id), 1u) << id;
    const std::shared_ptr<ToviModel>& model = models.at(id);
    EXPECT_EQ(model->id, id);
    EXPECT_EQ(model->version, 1);
    EXPECT_EQ(model->getLocalPath(), world.appRoot() + "/" + id + "_1");
    EXPECT_EQ(filesBelow(model->getLocalPath()), world.packageFiles(id)) << id;
}

class HostileTable : public ::testing::TestWithParam<Case> {};

TEST_P(HostileTable, TheLoadEndsOnceTouchesNoHeldCopyAndLoadsOnceTheServerIsRight) {
    const Case& row = GetParam();
    TempDir scratch;  // before the world, so it lies outside the world's temporary folder
    FaultWorld world;
    ASSERT_TRUE(world.started());
    world.server().setTrickle(16, 1ms);
    world.publishZip(kBad, 1, kBadFiles);
    world.publishZip(kGood, 1, kGoodFiles);
    world.publishScene(kScene, {kBad, kGood});
    const std::string package = world.packagePath(kBad);
    std::shared_ptr<Tovi> tovi;
    if (row.heldLocally) {
        tovi = world.start();
        ASSERT_NE(tovi, nullptr);
        std::shared_ptr<Answers> first = runLoad(world, tovi, Load::Lock);
        ASSERT_TRUE(first->success());
        ASSERT_EQ(filesBelow(world.appRoot()), world.loadedFiles(kBad));
        applyHostile(world, row, scratch);
    } else {
        // The client's first full data is already the server's wrong one.
        applyHostile(world, row, scratch);
        tovi = world.start();
        ASSERT_NE(tovi, nullptr);
    }
    // The client has taken in the server's full data (its first, or the new one, as at its next
    // start) before the load asks.
    auto updated = std::make_shared<Counter>();
    tovi->updateAllConfigsWithCompleted([updated](std::map<std::string, std::shared_ptr<ToviModel>>) { updated->add(); });
    ASSERT_TRUE(updated->waitFor(1));
    const int packageRequests = world.server().requestsFor(package);

    // The load that meets the server's answer: one completion, with the library's own code and text.
    std::shared_ptr<Answers> fetched;
    std::shared_ptr<Answers> answers = runLoad(world, tovi, row.load, &fetched);
    ASSERT_EQ(answers->completions(), 1);
    const ErrorMap errors = answers->errors();
    const ModelMap models = answers->models();
    if (row.fails) {
        EXPECT_FALSE(answers->success());
        const std::string text = replacedOnce(row.text, "{path}", world.appRoot() + "/bad_1.zip");
        ASSERT_NO_FATAL_FAILURE(expectError(errors, kBad, row.code, row.domain, row.key, text));
        EXPECT_EQ(models.count(kBad), 0u);
    } else {
        expectSuccess(*answers);
        expectVerified(world, models, kBad);
    }
    if (severalResources(row.load)) {
        EXPECT_EQ(errors.count(kGood), 0u);
        expectVerified(world, models, kGood);
        EXPECT_EQ(answers->overCounts(), 0);
    }
    if (fetched) {
        EXPECT_EQ(fetched->completions(), 1);
        EXPECT_TRUE(fetched->success());
        ASSERT_EQ(fetched->models().count(kBad), 1u);
        EXPECT_EQ(fetched->models().at(kBad)->id, kBad);
    }
    if (row.load == Load::Lock) {
        // The silent refresh has met the closed item once the held copy is switched off; the
        // transfers it might have started have ended too.
        EXPECT_TRUE(eventually([&] { return tovi->resStatusWithId(kBad) == ToviLocalResStatus::Rejected; }));
    }
    EXPECT_TRUE(tovi::test::downloadThreadsEnded(kHangGuard));
    if (!row.downloads) {
        EXPECT_EQ(world.server().requestsFor(package), packageRequests);
    }

    // The app root holds the copy held before, or what the answers say, and nothing more; no copy is
    // recorded under the id a wrong item named.
    FileSet expected = row.heldLocally || !row.fails ? world.loadedFiles(kBad) : FileSet();
    if (severalResources(row.load)) {
        for (const auto& file : world.loadedFiles(kGood)) expected.insert(file);
    } else {
        EXPECT_EQ(tovi->latestResWithId(kGood, true), nullptr);
    }
    expectRootsHold(world, expected);

    // The server is right again: the resource loads and verifies; a held copy is used again as it
    // is, without a download.
    world.server().clearFaults();
    world.server().holdTrickles(false);
    world.clearTreeOverrides();
    if (row.hostile == Hostile::DamagedEntry) world.publishZip(kBad, 1, kBadFiles);
    const int healRequests = world.server().requestsFor(world.packagePath(kBad));
    // The client holds the item it was sent; only a realtime load asks again.
    const Load heal = severalResources(row.load) ? row.load : Load::RealTime;
    std::shared_ptr<Answers> second = runLoad(world, tovi, heal);
    ASSERT_EQ(second->completions(), 1);
    expectSuccess(*second);
    expectVerified(world, second->models(), kBad);
    if (row.heldLocally) {
        EXPECT_EQ(world.server().requestsFor(world.packagePath(kBad)), healRequests);
    }
    std::shared_ptr<ToviModel> verified = tovi->latestResWithId(kBad, true);
    ASSERT_NE(verified, nullptr);
    EXPECT_EQ(filesBelow(verified->getLocalPath()), world.packageFiles(kBad));
    // The id a wrong item named loads its own files.
    std::shared_ptr<Answers> good = std::make_shared<Answers>();
    tovi->loadRealtimeLatestWithId(kGood, good->progress(), good->single(kGood));
    ASSERT_TRUE(good->wait());
    EXPECT_TRUE(good->success());
    expectVerified(world, good->models(), kGood);
    FileSet healed = world.loadedFiles(kBad);
    for (const auto& file : world.loadedFiles(kGood)) healed.insert(file);
    expectRootsHold(world, healed);

    expectNothingMoreArrives(world, {answers, second});
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovi::test::faults
