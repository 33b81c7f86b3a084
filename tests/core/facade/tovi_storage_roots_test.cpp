#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/facade/ToviEndToEndWorld.h"
#include "tovi/ToviErrorCodes.h"

namespace tovi::test {
namespace {

const std::map<std::string, std::string> kSkin = {{"skin.css", "body { color: red }"}};

// Records the first broken expectation of a child process, which has no test to fail.
class ChildChecks {
public:
    void expect(bool condition, const std::string& what) {
        if (condition || !ok_) return;
        ok_ = false;
        std::fprintf(stderr, "%s\n", what.c_str());
    }
    bool ok() const { return ok_; }

private:
    bool ok_ = true;
};

// Loads a resource with the key-value root left empty and HOME pointing at a fresh folder; exits
// with 0 when the stores and the configuration client both used "<home>/.tovi-kv".
[[noreturn]] void loadWithTheDefaultKeyValueRootInChild() {
    ChildChecks checks;
    {
        TempDir home;
        ::setenv("HOME", home.path().c_str(), 1);
        const std::string kvRoot = home.path() + "/.tovi-kv";
        EndToEndWorld world;
        world.publishZip("skin", 1, kSkin);
        // The client finds its server beside its data, in the root it is given.
        writeFileMakingFolders(kvRoot + "/dalva/endpoint.json",
                               readFile(world.param->kvStorageRoot + "/dalva/endpoint.json"));
        world.param->kvStorageRoot = "";

        std::shared_ptr<Tovi> tovi = world.start();
        checks.expect(tovi != nullptr, "no facade");
        if (tovi) {
            LoadRecorder load;
            tovi->loadLatestWithId("skin", load.progress(), load.completion());
            checks.expect(load.wait(), "the load did not end");
            checks.expect(load.success() && load.model(), "the load failed");
        }
        checks.expect(world.logger->contains("dalva: init appId=A target=app env=test root=" + kvRoot),
                      "the client was not given " + kvRoot);
        for (const char* name : {"A_app_test", "A_app_test.crc", "A_app_test_task", "A_app_test_task.crc"}) {
            checks.expect(isPresent(kvRoot + "/" + name), std::string("no store file ") + name + " in " + kvRoot);
        }
        ToviCenter::destorySDK();

        // A new start answers from the record kept there.
        std::shared_ptr<Tovi> again = world.start();
        checks.expect(again && again->resWithId("skin"), "the record did not outlive the start");
    }
    std::fflush(stderr);
    std::_Exit(checks.ok() ? 0 : 1);
}

// HOME is read once per process, so the case runs in a child that sets it first.
TEST(ToviStorageRoots, AnEmptyKeyValueRootIsAFolderInTheHomeForStoresAndClientAlike) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(loadWithTheDefaultKeyValueRootInChild(), ::testing::ExitedWithCode(0), "");
}

// Folders where the store files of a store would go: the store cannot be opened, as in a root the
// process may not write to.
void blockStore(const std::string& kvRoot, const std::string& name) {
    std::filesystem::create_directories(kvRoot + "/" + name + "/x");
    std::filesystem::create_directories(kvRoot + "/" + name + ".crc/x");
}

// A load whose record the store does not take fails; it does not report success for a copy that
// only this run would remember.
TEST(ToviStorageRoots, ALoadWhoseRecordTheStoreRefusesFails) {
    EndToEndWorld world;
    ASSERT_TRUE(world.started());
    world.publishZip("skin", 1, kSkin);
    blockStore(world.param->kvStorageRoot, "A_app_test");
    std::shared_ptr<Tovi> tovi = world.start();
    ASSERT_NE(tovi, nullptr);

    LoadRecorder load;
    tovi->loadLatestWithId("skin", load.progress(), load.completion());
    ASSERT_TRUE(load.wait());
    EXPECT_FALSE(load.success());
    ASSERT_NE(load.error(), nullptr);
    EXPECT_EQ(load.error()->code(), kToviErrorCodeRecordNotSaved);
    EXPECT_EQ(load.error()->domain(), "ToviErrorDomain");
    EXPECT_EQ(load.error()->userInfo().at("message"), kToviRecordNotSavedText);
    EXPECT_EQ(load.model(), nullptr);
    EXPECT_EQ(load.completions(), 1);
    EXPECT_EQ(tovi->latestResWithId("skin"), nullptr);
    EXPECT_EQ(tovi->resWithId("skin"), nullptr);
}

}  // namespace
}  // namespace tovi::test
