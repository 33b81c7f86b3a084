#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "reliability/FaultWorld.h"
#include "reliability/MidwayEnding.h"
#include "support/LoadRecorder.h"
#include "support/TestSignal.h"
#include "support/ThreadWaits.h"
#include "tovi/ToviErrorCodes.h"
#include "tovi/ToviFileImpl.h"

// A load whose package is being unzipped (on several threads: the package is large) when it is
// cancelled, its facade goes or the SDK stops: it ends exactly once, and the resource's files are
// either all there as published or none is, never a half-written folder.

namespace tovi::test::faults {
namespace {

using Ending = MidwayEnding;

struct Case {
    const char* name;
    Ending ending;
    bool damaged;  // an entry in the middle does not inflate
};

const Case kCases[] = {
    {"CancelSound", Ending::Cancel, false},     {"CancelDamaged", Ending::Cancel, true},
    {"DestroySound", Ending::Destroy, false},   {"DestroyDamaged", Ending::Destroy, true},
    {"StopSdkSound", Ending::StopSdk, false},   {"StopSdkDamaged", Ending::StopSdk, true},
};

// Failures name their row.
void PrintTo(const Case& row, std::ostream* out) { *out << row.name; }

// The default extractor, telling the test when an unzip begins.
class WatchedExtractor : public VELKFileProtocol {
public:
    std::shared_ptr<ToviError> unzipFileAtPath(const std::string& archivePath, const std::string& destination,
                                               bool keepExisting, const std::string& text) override {
        started.add();
        return ToviFileImpl().unzipFileAtPath(archivePath, destination, keepExisting, text);
    }

    Counter started;
};

class UnzipEnding : public ::testing::TestWithParam<Case> {};

TEST_P(UnzipEnding, TheLoadEndsOnceAndLeavesAllOrNothing) {
    const Case& row = GetParam();
    FaultWorld world;
    ASSERT_TRUE(world.started());
    FileSet files;
    for (int i = 0; i < 24; ++i) files["part" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt"] =
        printableNoise(200000, static_cast<uint32_t>(i));
    if (row.damaged) {
        TempDir scratch;
        world.publishPackage("pack", 1, damagedZip(scratch.file("p.zip"), files, "part1/f13.txt"), files);
    } else {
        world.publishZip("pack", 1, files);
    }
    auto extractor = std::make_shared<WatchedExtractor>();
    world.param().depends.fileProtocol = extractor;
    std::shared_ptr<Tovi> tovi = world.start();
    ASSERT_NE(tovi, nullptr);

    LoadRecorder load;
    tovi->loadLatestWithId("pack", load.progress(), load.completion());
    ASSERT_TRUE(extractor->started.waitFor(1)) << "the unzip never began";
    // A cancel finds the download over: whatever it says of it, the load goes on to its end.
    endMidway(row.ending, *tovi, world, "pack");
    ASSERT_TRUE(load.wait()) << "the load never ended";
    world.stop();
    world.server().stop();
    EXPECT_TRUE(tovi::test::downloadThreadsEnded(kHangGuard));
    EXPECT_TRUE(tovi::test::clientThreadsEnded(kHangGuard));
    EXPECT_EQ(load.completions(), 1);

    const std::shared_ptr<ToviError> error = load.error();
    const bool facadeWent = error && error->code() == kToviErrorCodeFacadeDestroyed;
    if (row.ending == Ending::Cancel) {
        EXPECT_FALSE(facadeWent);
    }
    if (!facadeWent) {
        // The load's own answer: the unzip's.
        EXPECT_EQ(load.success(), !row.damaged) << (error ? error->localizedDescription() : "");
        if (row.damaged) {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->code(), 3001);
        }
    }
    const FileSet left = filesBelow(world.appRoot());
    if (row.damaged) {
        EXPECT_TRUE(left.empty()) << left.size() << " files left";
    } else {
        EXPECT_TRUE(left.empty() || left == world.loadedFiles("pack")) << left.size() << " files left";
        if (!facadeWent) {
            EXPECT_EQ(left, world.loadedFiles("pack"));
        }
    }
    EXPECT_TRUE(world.temporaryFiles().empty());
    EXPECT_TRUE(world.outsideRoots().empty());
}

INSTANTIATE_TEST_SUITE_P(Unzip, UnzipEnding, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovi::test::faults
