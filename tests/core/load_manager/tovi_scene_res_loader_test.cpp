/*
 * Checks how a scene id becomes a batch load: the loader asks a local configuration server for the
 * scene's file, takes the resource ids from its entries and passes them to the batch loader. Each
 * resource's own chain is scripted, so a test can fail it, or keep it open while it looks at
 * threads and lifetimes. Errors of the scene itself arrive under an empty key, those of a resource
 * under its id. Tests that must rule out a later reply first destroy the fetch manager and wait
 * for the client's threads to end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/config_fetch/ConfigTreeServer.h"
#include "core/load_manager/BatchLoadWorld.h"
#include "core/load_manager/ToviSceneResLoader.h"
#include "support/ThreadWaits.h"
#include "tovi/ToviErrorCodes.h"

namespace tovi::test {
namespace {

// Entries keep the order of ids, each with an item of version 1. An empty list gives
// {"entries":[]}, a valid scene without resources.
std::string sceneOf(const std::vector<std::string>& ids) {
    std::string entries;
    for (const std::string& id : ids) {
        if (!entries.empty()) entries += ",";
        entries += R"({"key":")" + id + R"(","value":)" + itemJson(id, 1) + "}";
    }
    return R"({"entries":[)" + entries + "]}";
}

class ToviSceneResLoaderTest : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running. Scene 5 is left out on purpose, as
    // a test needs it to be missing; scene 7 is set up by the test that holds its answer back.
    void SetUp() override {
        ASSERT_TRUE(server.started());
        server.put("scenes/42.json", sceneOf({"b", "a"}));
        server.put("scenes/43.json", sceneOf({}));
        server.put("scenes/44.json", sceneOf({"a"}));
        server.put("scenes/45.json", sceneOf({"c", "d"}));
    }

    // Each test makes its own loader, so it can destroy it at a moment of its choosing.
    std::shared_ptr<ToviSceneResLoader> makeSceneLoader() {
        return std::make_shared<ToviSceneResLoader>(world->local.param, world->local.appInfo, world->fetchManager,
                                                    world->batchLoader);
    }

    // The order of these three members matters: the server needs the tree's path, and building the
    // world needs the server. Destruction runs the other way, so the client is gone before the
    // server it talks to.
    TempDir tree;
    ConfigTreeServer server{tree.path()};
    std::unique_ptr<BatchWorld> world = std::make_unique<BatchWorld>([this] {
        BatchWorldOptions options;
        // The endpoint has to be in place before the fetch manager is built, so that its client
        // asks this server.
        options.beforeFetchManager = [this](const std::string& kvRoot) { server.writeEndpoint(kvRoot); };
        return options;
    }());
};

TEST_F(ToviSceneResLoaderTest, AnEmptySceneIdCompletesAtOnceAskingNothing) {
    auto loader = makeSceneLoader();
    // Taken before the load, so requests made while the fixture was set up do not count.
    const size_t before = server.requests().size();
    BatchRecorder recorder;
    loader->loadWithSceneId("", ToviLoadMode::Lock, recorder.progress(), recorder.completion());
    ASSERT_EQ(recorder.completions(), 1);
    BatchRecorder::Result result = recorder.result();
    EXPECT_FALSE(result.success);
    ASSERT_EQ(result.errors.size(), 1u);
    ASSERT_NE(result.errors[""], nullptr);
    EXPECT_EQ(result.errors[""]->code(), 1009);
    EXPECT_EQ(result.errors[""]->domain(), kToviErrorDomain);
    EXPECT_EQ(result.errors[""]->userInfo().at("message"), "Invalid sceneId id");
    EXPECT_TRUE(result.models.empty());
    // The completion ran on the calling thread, inside the call, which is why no wait is needed
    // above.
    EXPECT_EQ(result.thread, std::this_thread::get_id());
    EXPECT_TRUE(recorder.progressCalls().empty());
    EXPECT_EQ(server.requests().size(), before);
}

// The id is parsed as a number before any request, and the parse error reaches the caller as an
// exception instead of through the completion. "abc" has no digits to read, while the 20 digits of
// the second id exceed even a 64-bit integer.
TEST_F(ToviSceneResLoaderTest, ASceneIdThatIsNoNumberThrowsBeforeAnything) {
    auto loader = makeSceneLoader();
    const size_t before = server.requests().size();
    BatchRecorder recorder;
    EXPECT_THROW(loader->loadWithSceneId("abc", ToviLoadMode::Lock, recorder.progress(), recorder.completion()),
                 std::invalid_argument);
    EXPECT_THROW(loader->loadWithSceneId("99999999999999999999", ToviLoadMode::Lock, recorder.progress(),
                                         recorder.completion()),
                 std::out_of_range);
    EXPECT_EQ(recorder.completions(), 0);
    EXPECT_EQ(server.requests().size(), before);
}

TEST_F(ToviSceneResLoaderTest, AFailedSceneRequestCompletesWithItsErrorAndLoadsNothing) {
    auto loader = makeSceneLoader();
    BatchRecorder recorder;
    loader->loadWithSceneId("5", ToviLoadMode::Lock, recorder.progress(), recorder.completion());
    ASSERT_TRUE(recorder.waitForCompletion());
    BatchRecorder::Result result = recorder.result();
    EXPECT_FALSE(result.success);
    ASSERT_EQ(result.errors.size(), 1u);
    ASSERT_NE(result.errors[""], nullptr);
    // The server has no file for scene 5. Its 404 arrives as the error code, in the local resource
    // domain, unlike the empty id, which is reported in the general one.
    EXPECT_EQ(result.errors[""]->code(), 404);
    EXPECT_EQ(result.errors[""]->domain(), kToviLocalResErrorDomain);
    EXPECT_TRUE(result.models.empty());
    EXPECT_TRUE(recorder.progressCalls().empty());
    EXPECT_EQ(world->script->starts(), 0);
}

// Runs the same two ids once as a plain batch and once through scene 42, then compares the
// outcomes: a has a local copy at version 2 and b fails with code 9.
TEST_F(ToviSceneResLoaderTest, ASceneLoadsLikeABatchOfItsIds) {
    world->recordLocalCopy("a", 2);
    world->script->on("b", [](const StepCall& call) {
        call.fail(std::make_shared<ToviError>("TestDomain", 9, ToviError::UserInfo{}));
    });
    BatchRecorder batch;
    world->batchLoader->loadWithIds({"a", "b"}, ToviLoadMode::Update, batch.progress(), batch.completion());

    auto loader = makeSceneLoader();
    BatchRecorder scene;
    loader->loadWithSceneId("42", ToviLoadMode::Update, scene.progress(), scene.completion());
    ASSERT_TRUE(scene.waitForCompletion());

    BatchRecorder::Result expected = batch.result();
    BatchRecorder::Result result = scene.result();
    EXPECT_EQ(result.success, expected.success);
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors["b"]->code(), expected.errors["b"]->code());
    ASSERT_EQ(result.models.size(), 1u);
    EXPECT_EQ(result.models["a"]->version, expected.models["a"]->version);
    std::vector<BatchRecorder::ProgressCall> expectedCalls = batch.progressCalls();
    std::vector<BatchRecorder::ProgressCall> calls = scene.progressCalls();
    ASSERT_EQ(calls.size(), expectedCalls.size());
    // Scene 42 lists b before a while the batch was given a first, so only the number of calls and
    // the totals of the last one are compared, not the steps between.
    EXPECT_EQ(calls.back().done, expectedCalls.back().done);
    EXPECT_EQ(calls.back().total, expectedCalls.back().total);
    EXPECT_EQ(calls.back().overall, expectedCalls.back().overall);
    for (const Script::Seen& seen : world->script->seen()) EXPECT_EQ(seen.mode, ToviLoadMode::Update);

    // A scene without ids completes with nothing and no progress.
    BatchRecorder emptyScene;
    // Scene 43 has an empty entry list, which counts as a success and not as an error.
    loader->loadWithSceneId("43", ToviLoadMode::Lock, emptyScene.progress(), emptyScene.completion());
    ASSERT_TRUE(emptyScene.waitForCompletion());
    EXPECT_TRUE(emptyScene.result().success);
    EXPECT_TRUE(emptyScene.result().errors.empty());
    EXPECT_TRUE(emptyScene.result().models.empty());
    EXPECT_TRUE(emptyScene.progressCalls().empty());
}

// As in any batch: a failed resource that hands over an older local copy counts once.
TEST_F(ToviSceneResLoaderTest, AFailureWithALocalModelCountsOnce) {
    world->recordLocalCopy("c", 3);
    world->recordLocalCopy("d", 1);
    world->script->on("c", [](const StepCall& call) {
        call.fail(std::make_shared<ToviError>("TestDomain", 9, ToviError::UserInfo{}));
    });
    auto loader = makeSceneLoader();
    BatchRecorder scene;
    loader->loadWithSceneId("45", ToviLoadMode::Update, scene.progress(), scene.completion());
    ASSERT_TRUE(scene.waitForCompletion());
    BatchRecorder::Result result = scene.result();
    // c fails but hands over version 3, and d loads normally, so there is one error and two
    // models. Adding errors to models would give 3 of 2; the correct end is 2 of 2.
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.errors.count("c"), 1u);
    EXPECT_EQ(result.models.size(), 2u);
    std::vector<BatchRecorder::ProgressCall> calls = scene.progressCalls();
    ASSERT_FALSE(calls.empty());
    for (const auto& call : calls) EXPECT_LE(call.done, call.total);
    EXPECT_EQ(calls.back().done, 2u);
    EXPECT_EQ(calls.back().total, 2u);
}

TEST_F(ToviSceneResLoaderTest, TheBatchRunsOffTheClientsReplyThread) {
    world->recordLocalCopy("a");  // what a's load hands over
    // Keeping a's step open holds the batch in the middle of its run.
    world->script->on("a", [this](const StepCall& call) { world->script->keep(call); });
    auto loader = makeSceneLoader();
    BatchRecorder recorder;
    loader->loadWithSceneId("44", ToviLoadMode::Update, recorder.progress(), recorder.completion());
    ASSERT_TRUE(world->script->waitForKept(1));
    // While the scene's batch still waits for a, every thread of the client has ended: the reply
    // thread was not kept by the batch.
    world->fetchManager->Destroy();
    // A batch running on the reply thread would still be waiting there for a, and this check would
    // run into its time limit.
    EXPECT_TRUE(clientThreadsEnded(kHangGuard));
    EXPECT_EQ(recorder.completions(), 0);
    world->script->completeKept();
    ASSERT_TRUE(recorder.waitForCompletion());
    EXPECT_TRUE(recorder.result().success);
    EXPECT_NE(recorder.result().thread, std::this_thread::get_id());
}

TEST_F(ToviSceneResLoaderTest, ALoaderGoneBeforeTheReplyDeliversNothing) {
    auto held = server.holdAnswer(std::string("/cfg/") + ConfigTreeServer::kAppPath + "/scenes/7.json", sceneOf({"a"}));
    auto loader = makeSceneLoader();
    BatchRecorder recorder;
    loader->loadWithSceneId("7", ToviLoadMode::Update, recorder.progress(), recorder.completion());
    // The request must have reached the server before the loader goes away. Otherwise no reply
    // would be on its way and the test would show nothing.
    ASSERT_TRUE(held->waitUntilAsked());
    loader.reset();
    held->release();
    // Every reply has run once the client's threads have ended.
    world->fetchManager->Destroy();
    EXPECT_TRUE(clientThreadsEnded(kHangGuard));
    EXPECT_EQ(recorder.completions(), 0);
    EXPECT_EQ(world->script->starts(), 0);
}

TEST_F(ToviSceneResLoaderTest, DestroyingTheLoaderEndsItsRunningBatch) {
    world->script->on("a", [this](const StepCall& call) { world->script->keep(call); });
    auto loader = makeSceneLoader();
    BatchRecorder recorder;
    loader->loadWithSceneId("44", ToviLoadMode::Update, recorder.progress(), recorder.completion());
    ASSERT_TRUE(world->script->waitForKept(1));
    // The loader is destroyed on another thread so that the wait for it can have a time limit,
    // even though a's step is still open.
    auto destroyed = std::async(std::launch::async, [&loader] { loader.reset(); });
    ASSERT_EQ(destroyed.wait_for(kHangGuard), std::future_status::ready);
    // The batch was ended, not abandoned: its completion comes, with a's load cut short.
    ASSERT_TRUE(recorder.waitForCompletion());
    EXPECT_EQ(recorder.completions(), 1);
    BatchRecorder::Result result = recorder.result();
    EXPECT_FALSE(result.success);
    ASSERT_NE(result.errors["a"], nullptr);
    // a's step never answered, so this code comes from ending the batch, the same one cancelAll
    // gives to waiting loads.
    EXPECT_EQ(result.errors["a"]->code(), kToviErrorCodeFacadeDestroyed);
}

}  // namespace
}  // namespace tovi::test
