#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "reliability/FaultWorld.h"
#include "support/TestEnvironment.h"
#include "threads/LibraryThreads.h"

// A host whose main returns while a load of it still runs (tests/helpers/tovi_unload_host.cpp, in
// a process of its own against this test's server, whose package waits after its first piece). The
// library's exit-time teardown ends the load silently: no callback reaches the host once main has
// returned, since the host's objects are being destroyed by then, and the process exits at once and
// cleanly.

namespace tovi::test::faults {
namespace {

struct Case {
    const char* name;
    const char* kind;  // the helper's load: single, batch or scene
};

const Case kCases[] = {
    {"Single", "single"},
    {"Batch", "batch"},
    {"Scene", "scene"},
};

// Failures name their row.
void PrintTo(const Case& row, std::ostream* out) { *out << row.name; }

class Unload : public ::testing::TestWithParam<Case> {};

TEST_P(Unload, NothingReachesTheHostAfterMainReturnedAndTheProcessExitsAtOnce) {
    const Case& row = GetParam();
    FaultWorld world;
    ASSERT_TRUE(world.started());
    world.publishFile("a", 1, printableNoise(40000, 4));
    world.publishScene(7, {"a"});
    world.server().setTrickle(4096, std::chrono::milliseconds(1));
    world.server().setTrickled(world.packagePath("a"), true);
    world.server().holdTrickles(true);

    ChildProcess child({helperPath("tovi_unload_host"), "--res", world.resRoot(), "--kv", world.kvRoot(), row.kind});
    ASSERT_EQ(child.readLine(60000), "progress\n");
    ASSERT_EQ(child.readLine(60000), "returning\n");
    // The end of the output comes with the end of the process: nothing was printed after main.
    const auto returned = std::chrono::steady_clock::now();
    EXPECT_EQ(child.readLine(60000), "");
    EXPECT_LT(std::chrono::steady_clock::now() - returned, LibraryThreads::kUnloadWait);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(world.outsideRoots().empty());
}

INSTANTIATE_TEST_SUITE_P(Unload, Unload, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovi::test::faults
