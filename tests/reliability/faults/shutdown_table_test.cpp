#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <ostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reliability/FaultWorld.h"
#include "support/TestSignal.h"
#include "support/ThreadWaits.h"
#include "tovi/ToviErrorCodes.h"

// Loads that are still waiting for the server when their facade goes (Destroy, or destorySDK,
// which destroys every facade): each ends exactly once, with 1102 "facade destroyed", and the
// library leaves no half-written file behind.

namespace tovi::test::faults {
namespace {

using ErrorMap = std::map<std::string, std::shared_ptr<ToviError>>;
using ModelMap = std::map<std::string, std::shared_ptr<ToviModel>>;

constexpr int kScene = 5;
const FileSet kFiles = {{"page.html", printableNoise(4000, 3)}};

enum class Waits { ItemRequest, PackageDownload, SceneRequest };
enum class Load { Single, Batch, Scene };
enum class Ending { Destroy, StopSdk };

struct Case {
    const char* name;
    Waits waits;
    Load load;
    Ending ending;
};

const Case kCases[] = {
    {"SingleOnItemDestroy", Waits::ItemRequest, Load::Single, Ending::Destroy},
    {"SingleOnPackageStopSdk", Waits::PackageDownload, Load::Single, Ending::StopSdk},
    {"BatchOnPackageDestroy", Waits::PackageDownload, Load::Batch, Ending::Destroy},
    {"BatchOnItemStopSdk", Waits::ItemRequest, Load::Batch, Ending::StopSdk},
    {"SceneOnSceneRequestDestroy", Waits::SceneRequest, Load::Scene, Ending::Destroy},
    {"SceneOnSceneRequestStopSdk", Waits::SceneRequest, Load::Scene, Ending::StopSdk},
    {"SceneOnPackageStopSdk", Waits::PackageDownload, Load::Scene, Ending::StopSdk},
};

// Counts the completions of one load of any shape and keeps the errors of the last.
class Ending1102 {
public:
    void note(const ErrorMap& errors) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            errors_ = errors;
        }
        completions_.add();
    }
    ErrorMap errors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }
    Counter& completions() { return completions_; }

private:
    std::mutex mutex_;
    ErrorMap errors_;  // guarded by mutex_
    Counter completions_;
};

// Failures name their row.
void PrintTo(const Case& row, std::ostream* out) { *out << row.name; }

class ShutdownTable : public ::testing::TestWithParam<Case> {};

TEST_P(ShutdownTable, ALoadWaitingForTheServerEndsOnceWhenItsFacadeGoes) {
    const Case& row = GetParam();
    FaultWorld world;
    ASSERT_TRUE(world.started());
    world.publishZip("page", 1, kFiles);
    world.publishScene(kScene, {"page"});
    // The awaited answer comes one byte at a time, slowly enough that the facade goes first.
    world.server().setTrickle(1, std::chrono::milliseconds(50));
    const std::string waitedPath = row.waits == Waits::ItemRequest    ? world.itemPath("page")
                                   : row.waits == Waits::SceneRequest ? world.scenePath(kScene)
                                                                      : world.packagePath("page");
    // Without the full data the client has no item of its own and must ask for the item.
    world.server().setFault(world.allPath(), Fault::NotFound);
    world.server().setFault(waitedPath, Fault::Trickle);
    std::shared_ptr<Tovi> tovi = world.start();
    ASSERT_NE(tovi, nullptr);

    auto ending = std::make_shared<Ending1102>();
    std::thread batch;
    switch (row.load) {
        case Load::Single:
            tovi->loadLatestWithId("page", nullptr,
                                   [ending](bool, std::shared_ptr<ToviError> error, std::shared_ptr<ToviModel>) {
                                       ErrorMap errors;
                                       if (error) errors["page"] = error;
                                       ending->note(errors);
                                   });
            break;
        case Load::Batch:
            batch = std::thread([tovi, ending] {
                tovi->batchLoadLatestWithIds({"page"}, nullptr,
                                             [ending](bool, ErrorMap errors, ModelMap) { ending->note(errors); });
            });
            break;
        case Load::Scene:
            tovi->batchLoadLatestWithSceneId(std::to_string(kScene), nullptr,
                                             [ending](bool, ErrorMap errors, ModelMap) { ending->note(errors); });
            break;
    }
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (world.server().requestsFor(waitedPath) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(world.server().requestsFor(waitedPath), 1);
    EXPECT_EQ(ending->completions().value(), 0);

    if (row.ending == Ending::Destroy) {
        tovi->Destroy();
    } else {
        world.stop();
    }
    const bool ended = ending->completions().waitFor(1);
    if (!ended) world.stop();  // so that a batch thread still waiting can be joined
    if (batch.joinable()) batch.join();
    ASSERT_TRUE(ended) << "the load never ended";
    world.stop();
    // The transfers cut off by the server's stop end on their own threads; wait for them.
    world.server().stop();
    EXPECT_TRUE(tovi::test::downloadThreadsEnded(kHangGuard));
    EXPECT_TRUE(tovi::test::clientThreadsEnded(kHangGuard));
    EXPECT_EQ(ending->completions().value(), 1);

    const ErrorMap errors = ending->errors();
    ASSERT_EQ(errors.size(), 1u);
    const std::shared_ptr<ToviError>& error = errors.begin()->second;
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), kToviErrorCodeFacadeDestroyed);
    EXPECT_EQ(error->domain(), kToviErrorDomain);
    EXPECT_EQ(error->userInfo().at(kToviMessageKey), kToviFacadeDestroyedText);
    // The download that was cut off left nothing.
    EXPECT_TRUE(filesBelow(world.appRoot()).empty());
    EXPECT_TRUE(world.temporaryFiles().empty());
    EXPECT_TRUE(world.outsideRoots().empty());
}

INSTANTIATE_TEST_SUITE_P(Shutdown, ShutdownTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovi::test::faults
