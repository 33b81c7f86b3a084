/*
 * Checks the contract of the facade and its registry: which identities share a facade, what
 * start-up does, and how calls end for empty ids, after Destroy or when the SDK stops. The fixture
 * builds the parameters around a temporary folder, a recording logger and a download protocol that
 * holds its downloads. centre() starts the SDK on first use, so leftover files and server
 * endpoints must be in place before a test calls it. TearDown stops the SDK again, so that the
 * next test starts with a registry of its own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config_fetch/ConfigTreeServer.h"
#include "support/FakeDownloadProtocols.h"
#include "support/TestParam.h"
#include "support/TestSupport.h"
#include "tovi/Tovi.h"
#include "tovi/ToviCenter.h"
#include "tovi/ToviErrorCodes.h"

namespace tovi::test {
namespace {

using namespace std::chrono_literals;

using Errors = std::map<std::string, std::shared_ptr<ToviError>>;
using Models = std::map<std::string, std::shared_ptr<ToviModel>>;

class ToviFacadeTest : public ::testing::Test {
protected:
    void SetUp() override {
        param = makeTestParam(dir.path(), download);
        param->depends.logProtocol = logger;
    }
    // This also runs after the test that stops the SDK itself, so a second destorySDK call has to
    // be harmless.
    void TearDown() override { ToviCenter::destorySDK(); }

    ToviCenter& centre() {
        // The parameters are handed over only when no instance exists. After destorySDK, another
        // call would start a new SDK with the same ones.
        if (!ToviCenter::getInstance()) ToviCenter::initSDK(param);
        return *ToviCenter::getInstance();
    }

    // Members are destroyed in reverse order, so the folder is removed only after the fixture has
    // let go of the parameters, logger and download protocol.
    TempDir dir;
    std::shared_ptr<HoldingDownloadProtocol> download = std::make_shared<HoldingDownloadProtocol>();
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::shared_ptr<ToviParam> param;
};

TEST_F(ToviFacadeTest, OneFacadePerAppIdTargetAndEnvironment) {
    ToviCenter& c = centre();
    const uint32_t app = 1;
    const uint32_t common = 0;
    const uint32_t other = 2;
    auto extra = std::make_shared<ToviExtraParam>("x");
    std::shared_ptr<Tovi> first = c.instanceWithAppId("A", "key-1", "test", app, extra);
    ASSERT_NE(first, nullptr);
    // The same identity whatever the key and extra parameter; slots 1 and 3 mean target "app".
    EXPECT_EQ(c.instanceWithAppId("A", "key-2", "test", app, nullptr), first);
    EXPECT_EQ(c.instanceWithAppId("A", "key-3", "test", extra), first);
    EXPECT_EQ(c.instanceWithAppId("A", "key-4", "test"), first);
    EXPECT_EQ(c.instanceWithAppId("A", "key-5", "test", app), first);
    // Target 0 and 2 are both "common".
    std::shared_ptr<Tovi> shared = c.instanceWithAppId("A", "key", "test", common);
    EXPECT_NE(shared, first);
    EXPECT_EQ(c.instanceWithAppId("A", "key", "test", other), shared);
    EXPECT_NE(c.instanceWithAppId("A", "key", "online"), first);
    EXPECT_NE(c.instanceWithAppId("B", "key", "test"), first);
    // Refused identities get the empty handle and register nothing.
    EXPECT_EQ(c.instanceWithAppId("", "key", "test"), nullptr);
    EXPECT_EQ(c.instanceWithAppId("A", "key", ""), nullptr);
    // The addresses are compared, not the values: both refusals must return a reference to the
    // same empty handle.
    EXPECT_EQ(&c.instanceWithAppId("A", "key", ""), &c.instanceWithAppId("", "key", "test"));
}

TEST_F(ToviFacadeTest, TheClientStartsBeforeTheLocalCopiesAreCleaned) {
    // A leftover download that no cached item refers to.
    const std::string root = param->downloadStorageRoot + "/tovi/A/app/test";
    std::filesystem::create_directories(root);
    writeFile(root + "/old_1.zip", "old");
    centre().instanceWithAppId("A", "key", "test");
    // The messages are read as soon as the facade is returned, so both the client start and the
    // cleaning must have been logged by then.
    std::vector<std::string> messages = logger->messages();
    auto at = [&messages](const std::string& prefix) {
        // Gives the index of the first message that starts with the prefix, as rfind from position
        // 0 can match only there. Without a match it gives messages.size().
        return std::find_if(messages.begin(), messages.end(),
                            [&prefix](const std::string& m) { return m.rfind(prefix, 0) == 0; }) -
               messages.begin();
    };
    const auto clientStarted = at("dalva: init appId=A");
    const auto cleaned = at("cold launch remove file at paths: " + root + "/old_1.zip");
    // Both lines must be found before their order means anything: a missing cleaning line would
    // have the index messages.size() and so seem to come after the client start.
    ASSERT_LT(clientStarted, static_cast<long>(messages.size()));
    ASSERT_LT(cleaned, static_cast<long>(messages.size()));
    EXPECT_LT(clientStarted, cleaned);
    EXPECT_FALSE(std::filesystem::exists(root + "/old_1.zip"));
}

TEST_F(ToviFacadeTest, LookupsAndEmptyIdsAnswerWithoutTouchingAnything) {
    std::shared_ptr<Tovi> tovi = centre().instanceWithAppId("A", "key", "test");
    EXPECT_EQ(tovi->resWithId(""), nullptr);
    EXPECT_EQ(tovi->latestResWithId("", false), nullptr);
    EXPECT_EQ(tovi->specificResWithResId("", "t"), nullptr);
    EXPECT_EQ(tovi->resWithId("unknown"), nullptr);
    EXPECT_EQ(tovi->resStatusWithId("unknown"), ToviLocalResStatus::NotFound);
    bool answered = false;
    // The flag is a plain local read right after the call, so the error has to be delivered before
    // fetchResConfigWithId returns.
    tovi->fetchResConfigWithId("", [&answered](bool success, std::shared_ptr<ToviError> error,
                                               std::shared_ptr<ToviModel> model) {
        answered = !success && error && error->code() == 1009 && !model;
    });
    EXPECT_TRUE(answered);
    tovi->fetchResConfigWithId("", nullptr);  // nobody to answer: nothing is called
    // The promise lets the test wait for the answer whichever thread delivers it.
    std::promise<std::pair<Errors, Models>> scene;
    tovi->batchLoadWithSceneId("", nullptr, [&scene](bool, Errors errors, Models models) {
        scene.set_value({errors, models});
    });
    auto [errors, models] = scene.get_future().get();
    // operator[] would insert a null pointer for a missing key, so the key is checked before the
    // error is dereferenced.
    ASSERT_EQ(errors.count(""), 1u);
    EXPECT_EQ(errors[""]->code(), 1009);
    EXPECT_EQ(errors[""]->userInfo().at("message"), "Invalid sceneId id");
    // A scene id such as "abc" is reported to the caller as an exception, so hosts cannot rely on
    // the completion alone.
    EXPECT_THROW(tovi->batchLoadWithSceneId("abc", nullptr, nullptr), std::invalid_argument);
}

TEST_F(ToviFacadeTest, ADestroyedFacadeAnswersEmptyOrWithAnError) {
    std::shared_ptr<Tovi> tovi = centre().instanceWithAppId("A", "key", "test");
    tovi->Destroy();
    // Destroying twice must have no further effect.
    tovi->Destroy();
    // A plain int without a lock is enough because the five completions below are expected to run
    // before their calls return.
    int calls = 0;
    tovi->loadWithId("a", nullptr, [&calls](bool success, std::shared_ptr<ToviError> error, std::shared_ptr<ToviModel>) {
        ++calls;
        EXPECT_FALSE(success);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), kToviErrorCodeFacadeDestroyed);
        EXPECT_EQ(error->userInfo().at("message"), "facade destroyed");
    });
    tovi->fetchResConfigWithId("a", [&calls](bool success, std::shared_ptr<ToviError> error, std::shared_ptr<ToviModel>) {
        ++calls;
        EXPECT_FALSE(success);
        EXPECT_EQ(error->code(), kToviErrorCodeFacadeDestroyed);
    });
    tovi->batchLoadWithIds({"a", "b"}, nullptr, [&calls](bool success, Errors errors, Models models) {
        ++calls;
        EXPECT_FALSE(success);
        // Each requested id gets an error of its own, so "a" and "b" give two entries and no
        // models.
        EXPECT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors["b"]->code(), kToviErrorCodeFacadeDestroyed);
        EXPECT_TRUE(models.empty());
    });
    tovi->batchLoadLatestWithSceneId("4", nullptr, [&calls](bool success, Errors errors, Models) {
        ++calls;
        EXPECT_FALSE(success);
        // No resource ids are given for a scene, so the failure is a single entry.
        EXPECT_EQ(errors.size(), 1u);
    });
    tovi->updateAllConfigsWithCompleted([&calls](Models models) {
        ++calls;
        EXPECT_TRUE(models.empty());
    });
    EXPECT_EQ(calls, 5);
    EXPECT_EQ(tovi->resWithId("a"), nullptr);
    EXPECT_EQ(tovi->fetchedResConfigWithId("a"), nullptr);
    EXPECT_FALSE(tovi->cancelDownloadWithId("a"));
    EXPECT_FALSE(tovi->isValidResFileWithModel(std::make_shared<ToviModel>()));
    EXPECT_EQ(tovi->resStatusWithId("a"), ToviLocalResStatus::NotFound);
    EXPECT_TRUE(tovi->allToviConfigDict().empty());
    // These calls have no result to check; the test passes if they return normally on a destroyed
    // facade.
    tovi->deleteAll();
    tovi->unlockWithId("a");
    tovi->setCustomPropertyValue("v", "k");
}

// Loads that wait for their downloads when the SDK stops: every one ends with 1102, the waiting
// batch included, and nothing hangs.
TEST_F(ToviFacadeTest, StoppingTheSdkEndsTheLoadsStillWaiting) {
    TempDir tree;
    ConfigTreeServer server(tree.path());
    ASSERT_TRUE(server.started());
    // The endpoint is written into the key-value root before centre() starts the SDK on that root.
    server.writeEndpoint(param->kvStorageRoot);
    // The full listing holds a and b, which the batch loads; c is offered only as a single item.
    server.put("all.json", R"({"entries":[{"key":"a","value":)" + itemJson("a", 1) + R"(},{"key":"b","value":)" +
                               itemJson("b", 1) + "}]}");
    server.put("items/a.json", itemJson("a", 1));
    server.put("items/b.json", itemJson("b", 1));
    server.put("items/c.json", itemJson("c", 1));
    std::shared_ptr<Tovi> tovi = centre().instanceWithAppId("A", "key", "test");

    // A promise can be set only once, and a second set_value throws, so each completion must be
    // called exactly once.
    std::promise<std::pair<bool, Errors>> batch;
    // The batch gets its own thread, so a call that blocks until its downloads end cannot keep the
    // test from reaching destorySDK.
    std::thread batchThread([&] {
        tovi->batchLoadLatestWithIds({"a", "b"}, nullptr, [&batch](bool success, Errors errors, Models) {
            batch.set_value({success, errors});
        });
    });
    std::promise<std::shared_ptr<ToviError>> single;
    tovi->loadLatestWithId("c", nullptr, [&single](bool, std::shared_ptr<ToviError> error, std::shared_ptr<ToviModel>) {
        single.set_value(error);
    });
    // The count is a, b and c. Without this wait the SDK could stop before the loads had reached
    // their downloads, and the test would cover another case.
    ASSERT_TRUE(download->waitForCount(3, 20s));  // all three wait in their downloads
    ToviCenter::destorySDK();
    std::future<std::pair<bool, Errors>> batchDone = batch.get_future();
    // The time limit turns a completion that never comes into a failure; get() alone would block
    // for ever.
    ASSERT_EQ(batchDone.wait_for(20s), std::future_status::ready);
    batchThread.join();
    auto [success, errors] = batchDone.get();
    EXPECT_FALSE(success);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors["a"]->code(), kToviErrorCodeFacadeDestroyed);
    std::future<std::shared_ptr<ToviError>> singleDone = single.get_future();
    ASSERT_EQ(singleDone.wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(singleDone.get());
    // Stopping leaves no instance behind, which is the state centre() checks for before it
    // initialises.
    EXPECT_EQ(ToviCenter::getInstance(), nullptr);
}

}  // namespace
}  // namespace tovi::test
