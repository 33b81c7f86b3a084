#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "core/processor/ToviResDownloadProcessor.h"
#include "reliability/FaultWorld.h"
#include "support/LoadRecorder.h"
#include "support/TestSignal.h"
#include "support/ThreadWaits.h"

// A download cancelled through cancelDownloadWithId ends its load at once, while its transfer may
// still be under way. A later load of the same resource downloads it again to the same path; what
// the cancelled transfer does afterwards (break off, or bring a body other than the one the later
// load verified) must not touch the file the later load delivered.

namespace tovi::test::faults {
namespace {

// How the cancelled transfer ends once the later load has delivered.
enum class Afterwards { BreaksOff, BringsAnotherBody };
enum class Kind { File, Zip };

struct Case {
    const char* name;
    Kind kind;
    Afterwards afterwards;
};

const Case kCases[] = {
    {"FileThenTheCancelledTransferBreaksOff", Kind::File, Afterwards::BreaksOff},
    {"FileThenTheCancelledTransferBringsAnotherBody", Kind::File, Afterwards::BringsAnotherBody},
    {"ZipThenTheCancelledTransferBreaksOff", Kind::Zip, Afterwards::BreaksOff},
    {"ZipThenTheCancelledTransferBringsAnotherBody", Kind::Zip, Afterwards::BringsAnotherBody},
};

// Failures name their row.
void PrintTo(const Case& row, std::ostream* out) { *out << row.name; }

class CancelledTransfer : public ::testing::TestWithParam<Case> {};

TEST_P(CancelledTransfer, DoesNotTouchWhatALaterLoadDelivered) {
    const Case& row = GetParam();
    FaultWorld world;
    ASSERT_TRUE(world.started());
    if (row.kind == Kind::File) {
        world.publishFile("doc", 1, printableNoise(40000, 5));
    } else {
        world.publishZip("doc", 1, {{"doc.txt", printableNoise(40000, 5)}, {"more.txt", printableNoise(40000, 6)}});
    }
    const std::string package = world.packagePath("doc");
    // The first transfer sends its first piece, then waits for the test.
    world.server().setTrickle(4096, std::chrono::milliseconds(1));
    world.server().setTrickled(package, true);
    if (row.afterwards == Afterwards::BringsAnotherBody) world.server().setFault(package, Fault::CorruptBody);
    world.server().holdTrickles(true);
    std::shared_ptr<Tovi> tovi = world.start();
    ASSERT_NE(tovi, nullptr);

    LoadRecorder cancelled;
    tovi->loadLatestWithId("doc", cancelled.progress(), cancelled.completion());
    // Cancelled once its download runs: a cancel before that finds no download to cancel.
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (cancelled.completions() == 0 && std::chrono::steady_clock::now() < deadline) {
        if (world.server().requestsFor(package) > 0) tovi->cancelDownloadWithId("doc");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(cancelled.wait());
    ASSERT_NE(cancelled.error(), nullptr);
    EXPECT_EQ(cancelled.error()->code(), ToviResDownloadProcessor::kTransferErrorCode);
    EXPECT_EQ(cancelled.error()->localizedDescription(),
              std::string(ToviResDownloadProcessor::kTransferErrorText) + "download cancelled");

    // The server is right again and the resource loads; the cancelled transfer still waits.
    world.server().clearFaults();
    LoadRecorder later;
    tovi->loadLatestWithId("doc", later.progress(), later.completion());
    ASSERT_TRUE(later.wait());
    ASSERT_TRUE(later.success()) << (later.error() ? later.error()->localizedDescription() : "");
    ASSERT_NE(later.model(), nullptr);
    const FileSet delivered = filesBelow(world.appRoot());
    EXPECT_EQ(delivered, world.loadedFiles("doc"));

    if (row.afterwards == Afterwards::BreaksOff) {
        world.server().cutTrickles();
    } else {
        world.server().holdTrickles(false);
    }
    ASSERT_TRUE(tovi::test::downloadThreadsEnded(kHangGuard));
    EXPECT_EQ(filesBelow(world.appRoot()), world.loadedFiles("doc"));
    std::shared_ptr<ToviModel> verified = tovi->resWithId("doc", true);
    ASSERT_NE(verified, nullptr);
    EXPECT_EQ(filesBelow(world.appRoot()), delivered);
    world.stop();
    EXPECT_EQ(cancelled.completions(), 1);
    EXPECT_EQ(later.completions(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cancel, CancelledTransfer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovi::test::faults
