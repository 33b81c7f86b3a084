#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "core/processor/ToviFileCheckProcessor.h"
#include "core/processor/ToviResDownloadProcessor.h"
#include "core/processor/ToviUnzipProcessor.h"
#include "reliability/FaultWorld.h"
#include "reliability/LoadAnswers.h"
#include "reliability/TableLoads.h"
#include "support/TestSignal.h"

namespace tovi::test::faults {
namespace {

// The resource under fault, and a sound one beside it for batches and scenes.
constexpr const char* kBad = "bad";
constexpr const char* kGood = "good";
constexpr int kScene = 7;
const FileSet kBadFiles = {{"skin.css", printableNoise(3000, 1)}, {"img/logo.txt", "logo"}};
const FileSet kGoodFiles = {{"a.txt", "good a"}, {"b/c.txt", printableNoise(500, 2)}};

// Where the server misbehaves.
enum class Target { Package, Item, Scene };
// What the publisher put on the server as the package, its item carrying that package's own digest.
enum class Publish { Sound, NotAZip, TruncatedZip, DamagedEntry };
enum class Load { Lock, Update, RealTime, Preload, Batch, BatchInOrder, Scene };
// What the failed load may leave of the resource in its storage root.
enum class Leaves { Nothing, Package };

struct Case {
    const char* name;
    Target target;
    Fault fault;
    Publish publish;
    Load load;
    bool fails;
    // The error of the resource under fault (of the scene, under "", for a scene row); "{md5}" in
    // the text stands for the item's digest, "{path}" for the download path.
    int code;
    const char* domain;
    const char* key;
    std::string text;
    Leaves leaves;
    // The full configuration (all.json) answers 404 too, so the client holds no item of its own.
    bool noFullData = false;
};

std::string httpError(const std::string& codeAndText) {
    return std::string(ToviResDownloadProcessor::kHttpErrorText) + codeAndText;
}

std::vector<Case> cases() {
    const char* local = kToviLocalResErrorDomain;
    const char* described = kToviLocalizedDescriptionKey;
    const std::string notFound = httpError("404, Response.status = 404, response.reason = Not Found");
    // No response at all: the downloader's -1 carries its text under "message", so no description.
    const std::string noResponse = httpError("-1, ");
    const std::string digest = std::string(ToviFileCheckProcessor::kDigestErrorText) + "{md5}";
    const std::string notOpened = std::string(ToviUnzipProcessor::kUnzipErrorText) + "无法打开文件：{path}";
    const std::string damagedEntry = std::string(ToviUnzipProcessor::kUnzipErrorText) + "Failed to open file in ZIP：{path}";
    const int digestCode = ToviFileCheckProcessor::kDigestErrorCode;
    const int httpCode = ToviResDownloadProcessor::kHttpErrorCode;
    const int unzipCode = ToviUnzipProcessor::kUnzipErrorCode;
    return {
        {"PackageNotFound", Target::Package, Fault::NotFound, Publish::Sound, Load::Update, true, httpCode, local,
         described, notFound, Leaves::Nothing},
        {"PackageResetMidBody", Target::Package, Fault::ResetMidBody, Publish::Sound, Load::Update, true, httpCode,
         local, described, noResponse, Leaves::Nothing},
        {"PackageRedirectLoop", Target::Package, Fault::Redirect, Publish::Sound, Load::Lock, true, httpCode, local,
         described, noResponse, Leaves::Nothing},
        {"PackageRedirectedOnce", Target::Package, Fault::Redirect, Publish::Sound, Load::Update, false, 0, "", "",
         "", Leaves::Nothing},
        {"PackageTrickled", Target::Package, Fault::Trickle, Publish::Sound, Load::Update, false, 0, "", "", "",
         Leaves::Nothing},
        {"PackageWrongDigest", Target::Package, Fault::CorruptBody, Publish::Sound, Load::Preload, true, digestCode,
         local, described, digest, Leaves::Nothing},
        {"PackageTruncated", Target::Package, Fault::Truncate, Publish::Sound, Load::Update, true, digestCode, local,
         described, digest, Leaves::Nothing},
        {"PublishedNotAZip", Target::Package, Fault::None, Publish::NotAZip, Load::Update, true, unzipCode, local,
         described, notOpened, Leaves::Nothing},
        {"PublishedTruncatedZip", Target::Package, Fault::None, Publish::TruncatedZip, Load::RealTime, true,
         unzipCode, local, described, notOpened, Leaves::Nothing},
        // An entry that does not decode fails the unzip itself: archive and folder go.
        {"PublishedDamagedEntry", Target::Package, Fault::None, Publish::DamagedEntry, Load::Update, true,
         unzipCode, local, described, damagedEntry, Leaves::Nothing},
        {"ItemNotFound", Target::Item, Fault::NotFound, Publish::Sound, Load::RealTime, true, 404, kToviErrorDomain,
         kToviMessageKey, "fetchConfigWithResId", Leaves::Nothing},
        {"ItemResetMidBody", Target::Item, Fault::ResetMidBody, Publish::Sound, Load::RealTime, true, 1,
         kToviErrorDomain, kToviMessageKey, "fetchConfigWithResId", Leaves::Nothing},
        {"ItemRedirectLoop", Target::Item, Fault::Redirect, Publish::Sound, Load::RealTime, true, 1,
         kToviErrorDomain, kToviMessageKey, "fetchConfigWithResId", Leaves::Nothing},
        {"ItemUnreadable", Target::Item, Fault::CorruptBody, Publish::Sound, Load::RealTime, true, 2,
         kToviErrorDomain, kToviMessageKey, "fetchConfigWithResId", Leaves::Nothing},
        {"ItemTrickled", Target::Item, Fault::Trickle, Publish::Sound, Load::RealTime, false, 0, "", "", "",
         Leaves::Nothing},
        {"BatchOnePackageNotFound", Target::Package, Fault::NotFound, Publish::Sound, Load::Batch, true, httpCode,
         local, described, notFound, Leaves::Nothing},
        {"BatchInOrderOnePackageReset", Target::Package, Fault::ResetMidBody, Publish::Sound, Load::BatchInOrder, true,
         httpCode, local, described, noResponse, Leaves::Nothing},
        // The failed resource never reaches its download step; the other's download must still start.
        {"BatchInOrderOneItemMissing", Target::Item, Fault::NotFound, Publish::Sound, Load::BatchInOrder, true, 404,
         kToviErrorDomain, kToviMessageKey, "fetchConfigWithResId", Leaves::Nothing, true},
        {"SceneNotFound", Target::Scene, Fault::NotFound, Publish::Sound, Load::Scene, true, 404, local, described,
         "RequestBatchRemoteDataByScene fail", Leaves::Nothing},
    };
}

std::string replaced(std::string text, const std::string& token, const std::string& value) {
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size())) {
        text.replace(at, token.size(), value);
    }
    return text;
}

void publishBad(FaultWorld& world, Publish publish, const TempDir& scratch) {
    switch (publish) {
        case Publish::Sound:
            world.publishZip(kBad, 1, kBadFiles);
            break;
        case Publish::NotAZip:
            world.publishPackage(kBad, 1, "this text is no zip archive, though its digest is right", kBadFiles);
            break;
        case Publish::TruncatedZip: {
            std::vector<ZipEntry> entries;
            for (const auto& file : kBadFiles) entries.emplace_back(file.first, file.second);
            writeZip(scratch.file("whole.zip"), entries);
            const std::string whole = readFile(scratch.file("whole.zip"));
            world.publishPackage(kBad, 1, whole.substr(0, whole.size() / 2), kBadFiles);
            break;
        }
        case Publish::DamagedEntry:
            world.publishPackage(kBad, 1, damagedZip(scratch.file("damaged.zip"), kBadFiles, "skin.css"), kBadFiles);
            break;
    }
}

void applyFault(FaultWorld& world, const Case& row) {
    if (row.noFullData) world.server().setFault(world.allPath(), Fault::NotFound);
    if (row.fault == Fault::None) return;
    const std::string path = row.target == Target::Package ? world.packagePath(kBad)
                             : row.target == Target::Item  ? world.itemPath(kBad)
                                                           : world.scenePath(kScene);
    if (row.fault != Fault::Redirect) {
        world.server().setFault(path, row.fault);
    } else if (row.fails) {
        world.redirectInALoop(path);
    } else {
        world.mirror(path, "/mirror" + path);
        world.server().setFault(path, Fault::Redirect, world.server().url("/mirror" + path));
    }
}

// Runs the row's load call of the bad resource (in a batch beside the good one, or as the scene's)
// and waits for its answer; a batch in order is a batch of a world whose batches download in order.
std::shared_ptr<Answers> runLoad(FaultWorld& world, const std::shared_ptr<Tovi>& tovi, Load load) {
    LoadCall call = LoadCall::Lock;
    switch (load) {
        case Load::Lock: call = LoadCall::Lock; break;
        case Load::Update: call = LoadCall::Update; break;
        case Load::RealTime: call = LoadCall::RealTime; break;
        case Load::Preload: call = LoadCall::Preload; break;
        case Load::Batch:
        case Load::BatchInOrder: call = LoadCall::Batch; break;
        case Load::Scene: call = LoadCall::Scene; break;
    }
    return runLoadCall(world, tovi, call, kBad, kGood, kScene);
}

// Failures name their row.
void PrintTo(const Case& row, std::ostream* out) { *out << row.name; }

class FaultTable : public ::testing::TestWithParam<Case> {};

TEST_P(FaultTable, TheLoadEndsOnceLeavesNothingHalfWrittenAndSucceedsOnceTheServerIsRight) {
    const Case& row = GetParam();
    const bool severalResources = row.load == Load::Batch || row.load == Load::BatchInOrder || row.load == Load::Scene;
    TempDir scratch;  // before the world, so it lies outside the world's temporary folder
    FaultWorld world(row.load == Load::BatchInOrder);
    ASSERT_TRUE(world.started());
    publishBad(world, row.publish, scratch);
    world.publishZip(kGood, 1, kGoodFiles);
    world.publishScene(kScene, {kBad, kGood});
    applyFault(world, row);
    std::shared_ptr<Tovi> tovi = world.start();
    ASSERT_NE(tovi, nullptr);

    // The faulty load: one answer, with the library's own code and text.
    std::shared_ptr<Answers> first = runLoad(world, tovi, row.load);
    ASSERT_EQ(first->completions(), 1);
    const ErrorMap errors = first->errors();
    const ModelMap models = first->models();
    const std::string errorKey = row.load == Load::Scene ? "" : kBad;
    FileSet expected;
    if (row.fails) {
        EXPECT_FALSE(first->success());
        ASSERT_EQ(errors.size(), 1u) << describeFirst(errors);
        const std::string text =
            replaced(replaced(row.text, "{md5}", world.packageDigest(kBad)), "{path}", world.downloadPath(kBad));
        ASSERT_NO_FATAL_FAILURE(expectError(errors, errorKey, row.code, row.domain, row.key, text));
        EXPECT_EQ(models.count(kBad), 0u);
        if (row.leaves == Leaves::Package) expected["bad_1.zip"] = world.packageBytes(kBad);
    } else {
        expectSuccess(*first);
        EXPECT_EQ(models.count(kBad), 1u);
        expected = world.loadedFiles(kBad);
    }
    const bool goodLoaded = severalResources && (!row.fails || row.load != Load::Scene);
    if (goodLoaded) {
        EXPECT_EQ(models.count(kGood), 1u);
        for (const auto& file : world.loadedFiles(kGood)) expected.insert(file);
    }

    // Nothing half-written: the app root holds what the answers say and nothing more.
    expectRootsHold(world, expected);

    // The server is right again: the same facade loads the resource, and its files verify.
    world.server().clearFaults();
    Load heal = row.load;
    if (row.publish != Publish::Sound) {
        world.publishZip(kBad, 1, kBadFiles);
        // The client holds the item it has seen; only a realtime load asks again.
        if (!severalResources) heal = Load::RealTime;
    }
    std::shared_ptr<Answers> second = runLoad(world, tovi, heal);
    ASSERT_EQ(second->completions(), 1);
    expectSuccess(*second);
    EXPECT_EQ(second->models().count(kBad), 1u);
    std::shared_ptr<ToviModel> verified = tovi->resWithId(kBad, true);
    ASSERT_NE(verified, nullptr);
    EXPECT_EQ(verified->version, 1);
    EXPECT_EQ(verified->getLocalPath(), world.appRoot() + "/bad_1");
    expected = world.loadedFiles(kBad);
    if (severalResources) {
        for (const auto& file : world.loadedFiles(kGood)) expected.insert(file);
    }
    expectRootsHold(world, expected);

    expectNothingMoreArrives(world, {first, second});
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovi::test::faults
