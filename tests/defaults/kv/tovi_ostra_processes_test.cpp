/*
 * Runs a storage in this process and one in a helper process over the same root and storage name,
 * and checks what each side sees of the other's writes. Commands go to the helper as text and its
 * replies are compared word for word, so a step here starts only once the helper has confirmed the
 * one before it. That order matters: a listener or loaded store must be confirmed before the write
 * that should reach it. The last test puts a configuration cache on top of the shared storage and
 * lets the helper save and remove items.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "OstraStorageFixture.h"
#include "core/cache/ToviConfigCache.h"
#include "tovi/ToviAppInfo.h"
#include "tovi/ToviKVStorageFactoryMediator.h"

namespace {

using namespace std::chrono_literals;
using tovi::test::CallRecorder;
using tovi::test::ChildProcess;
using tovi::test::helperPath;
using tovi::test::kSignalDeadline;
using tovi::test::OstraStorageTest;
using tovi::test::peerCommand;
using tovi::test::peerReply;
using tovi::test::waitUntil;

// Adds the helper process to the storage fixture, whose root, factory, open() and uniqueName() the
// tests use. A test ends its peer with stopPeer(), which also checks the exit code.
class OstraProcessesTest : public OstraStorageTest {
protected:
    // A peer process with the storage `name` under this test's root.
    std::unique_ptr<ChildProcess> startPeer(const std::string& name, bool multiProcess,
                                            const std::string& peerRoot = "") {
        // The helper takes its arguments by position: root, storage name, then "multi" or
        // "single". An empty peerRoot stands for this test's own root, so both processes share one
        // store unless a test asks otherwise.
        auto child = std::make_unique<ChildProcess>(std::vector<std::string>{
            helperPath("tovi_kv_peer"), peerRoot.empty() ? root.path() : peerRoot, name,
            multiProcess ? "multi" : "single"});
        // The greeting has to be read before the first command; otherwise it would be taken for
        // that command's reply and later replies would be off by one.
        EXPECT_EQ(peerReply(*child), "ready");
        return child;
    }
    static void stopPeer(ChildProcess& child) {
        child.writeLine("exit");
        // A peer that crashed during the test shows up here, since its exit code would not be 0.
        EXPECT_EQ(child.wait(), 0);
    }
};

TEST_F(OstraProcessesTest, ASyncInAnotherProcessReachesThisListenerWithinTwoSeconds) {
    const std::string name = uniqueName();
    auto storage = open(name, true);
    CallRecorder recorder;
    // The callback is in place before the peer exists, so no change of the peer's can come too
    // early to be counted.
    storage->setUpdateCallback(recorder.callback());
    auto peer = startPeer(name, true);

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const std::string value = "from-peer-" + std::to_string(round);
        ASSERT_EQ(peerCommand(*peer, "set key " + value), "ok");
        ASSERT_EQ(peerCommand(*peer, "sync"), "synced");
        // The clock starts after the "synced" reply, so the time the peer needs for the command
        // itself is not counted against the signal.
        const auto synced = std::chrono::steady_clock::now();
        // The recorder is not reset between rounds, so round 2 waits for a total of two calls. The
        // wait has its own 5 s limit and the deadline is judged on the next line, which tells a
        // late signal from a missing one.
        ASSERT_TRUE(recorder.waitForCalls(round, 5s));
        EXPECT_LT(std::chrono::steady_clock::now() - synced, kSignalDeadline);
        EXPECT_EQ(storage->stringForKey("key"), value);
    }
    stopPeer(*peer);
}

TEST_F(OstraProcessesTest, ASyncHereReachesAListenerInAnotherProcessWithinTwoSeconds) {
    const std::string name = uniqueName();
    auto storage = open(name, true);
    auto peer = startPeer(name, true);
    // The reply proves that the listener is registered; a sync before that could pass unnoticed
    // and the wait below would fail for the wrong reason.
    ASSERT_EQ(peerCommand(*peer, "listen"), "listening");

    ASSERT_TRUE(storage->setString("key", "from-here"));
    storage->sync();
    const auto synced = std::chrono::steady_clock::now();
    // Here the peer speaks without being asked, so its line is read with peerReply() and no
    // command is sent.
    ASSERT_EQ(peerReply(*peer, 5000), "changed");
    EXPECT_LT(std::chrono::steady_clock::now() - synced, kSignalDeadline);
    EXPECT_EQ(peerCommand(*peer, "get key"), "value:from-here");
    stopPeer(*peer);
}

// A single-process storage still opens its store for sharing: it sees another process's writes and
// its own writes are seen, although its sync signals nothing.
TEST_F(OstraProcessesTest, ASingleProcessStorageStillSharesItsStore) {
    const std::string name = uniqueName();
    auto storage = open(name, false);
    auto peer = startPeer(name, false);
    ASSERT_EQ(peerCommand(*peer, "get key"), "value:");  // the peer has loaded the store

    ASSERT_TRUE(storage->setString("key", "here"));
    // Neither side calls sync in this test, so the new value can only come through the shared
    // store.
    EXPECT_EQ(peerCommand(*peer, "get key"), "value:here");
    ASSERT_EQ(peerCommand(*peer, "set key there"), "ok");
    EXPECT_EQ(storage->stringForKey("key"), "there");
    stopPeer(*peer);
}

TEST_F(OstraProcessesTest, AStorageMadeBeforeTheRootIsSetFailsSafely) {
    // "-" makes the peer open its storage without setting a root first.
    auto peer = std::make_unique<ChildProcess>(
        std::vector<std::string>{helperPath("tovi_kv_peer"), "-", uniqueName(), "single"});
    ASSERT_EQ(peerReply(*peer), "ready");
    // Without a root the write is refused, the read gives an empty value and the sync still
    // answers. The exit code checked by stopPeer() shows that none of this ended the process.
    EXPECT_EQ(peerCommand(*peer, "set key value"), "fail");
    EXPECT_EQ(peerCommand(*peer, "get key"), "value:");
    EXPECT_EQ(peerCommand(*peer, "sync"), "synced");
    stopPeer(*peer);
}

// The configuration caches over the default storage: what another process saves or removes shows
// here after its sync, pins of this process are dropped, and stored values that are no item are
// skipped.
TEST_F(OstraProcessesTest, TheConfigurationCacheReloadsAfterAnotherProcessWritesAndSyncs) {
    const std::string appId = uniqueName("app");
    auto appInfo = std::make_shared<ToviAppInfo>(appId, "", 1, "prod", nullptr);
    auto mediator = std::make_shared<ToviKVStorageFactoryMediator>(factory, root.path(), true);
    ToviConfigCache cache(appInfo, mediator);
    // The cache is read once while the store is still empty, so whatever it shows later must have
    // come from a reload.
    EXPECT_TRUE(cache.allLatestConfigs().empty());

    auto pinned = std::make_shared<ToviConfigItem>("{}");
    pinned->id = "pinned";
    pinned->md5 = "0123456789abcdef0123456789abcdef";
    pinned->downloadUrl = "http://127.0.0.1/pinned.zip";
    cache.saveLockedConfig(pinned);
    // Proves the pin was there; without this the nullptr check after the reload would pass even if
    // the pin had never been kept.
    ASSERT_TRUE(cache.lockedConfigForId("pinned"));

    // The peer opens its storage under the app's identifier() and not under the bare appId, which
    // only goes into the "cache" command.
    auto peer = startPeer(appInfo->identifier(), true);
    ASSERT_EQ(peerCommand(*peer, "cache " + appId), "cache");
    // The garbage is written before the item is saved, so the reload that brings "res" also meets
    // the garbage. No "sync" command follows: "save" alone has to make the change show here.
    ASSERT_EQ(peerCommand(*peer, "set not-an-item garbage"), "ok");
    ASSERT_EQ(peerCommand(*peer, "save res 3 task-1"), "saved");
    const auto saved = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return cache.latestConfigForId("res") != nullptr; }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - saved, kSignalDeadline);
    EXPECT_EQ(cache.latestConfigForId("res")->version, 3);
    EXPECT_EQ(cache.latestConfigForId("res")->task_id, "task-1");
    EXPECT_EQ(cache.latestConfigForId("not-an-item"), nullptr);
    EXPECT_EQ(cache.allLatestConfigs().size(), 1u);
    EXPECT_EQ(cache.lockedConfigForId("pinned"), nullptr);

    ASSERT_EQ(peerCommand(*peer, "save res 4 task-2"), "saved");
    // Version 3 is already cached, so waiting for any item would end at once; the condition has to
    // look for version 4.
    EXPECT_TRUE(waitUntil(
        [&] {
            // The item is held in a local so that the null check and the version check concern the
            // same object even if a reload comes between them.
            auto item = cache.latestConfigForId("res");
            return item && item->version == 4;
        },
        5s));
    ASSERT_EQ(peerCommand(*peer, "remove res"), "removed");
    EXPECT_TRUE(waitUntil([&] { return cache.latestConfigForId("res") == nullptr; }, 5s));
    EXPECT_TRUE(cache.allLatestConfigs().empty());
    stopPeer(*peer);

    // A fresh cache of this process reads what the peer left, the item only.
    ToviConfigCache fresh(appInfo, mediator);
    EXPECT_TRUE(fresh.allLatestConfigs().empty());
}

}  // namespace
