/*
 * Runs the two configuration caches, one keyed by item id and one by task id, against an in-memory
 * store. The tests play both sides: they call a cache as its users would, and they change the
 * store behind it and fire its update callback, then compare the cache's answers with the store's
 * contents and call counts. The cache reaches the store through the mediator while the fixture
 * holds the same store by name, so both look at the same data. Order matters: what is stored
 * before a cache is built reaches it at construction, what is stored later needs an update. Two
 * tests race reloads against lookups, saves and destruction.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/cache/ToviConfigCache.h"
#include "core/cache/ToviTaskConfigCache.h"
#include "support/FakeProtocols.h"
#include "support/TestSupport.h"

namespace {

using tovi::test::MemoryStorage;
using tovi::test::MemoryStorageFactory;
using tovi::test::ScopedLogger;

// Has to equal the name the cache derives from the fixture's app info ("a", "prod"); under another
// name the tests would fill a store the cache does not open.
const char* const kStoreName = "a_app_prod";

// The fields are set by hand on an item parsed from an empty object. The default md5 makes the
// item valid; tests pass an empty md5 to get one the caches reject.
std::shared_ptr<ToviConfigItem> item(const std::string& id, int version, const std::string& taskId,
                                     const std::string& md5 = "0123456789abcdef0123456789abcdef") {
    auto made = std::make_shared<ToviConfigItem>("{}");
    made->id = id;
    made->version = version;
    made->task_id = taskId;
    made->md5 = md5;
    made->downloadUrl = "http://h/" + id + ".zip";
    return made;
}

std::string json(const std::string& id, int version, const std::string& taskId) {
    return item(id, version, taskId)->toJsonString();
}

// Members are initialised in declaration order, and both mediator and store take the factory, so
// it has to stay above them. Each test gets a new fixture, so no stored item carries over to the
// next.
class ConfigCacheTest : public ::testing::Test {
protected:
    std::shared_ptr<ToviAppInfo> appInfo = std::make_shared<ToviAppInfo>("a", "", 1, "prod", nullptr);
    std::shared_ptr<MemoryStorageFactory> factory = std::make_shared<MemoryStorageFactory>();
    std::shared_ptr<ToviKVStorageFactoryMediator> mediator =
        std::make_shared<ToviKVStorageFactoryMediator>(factory, "/kv", false);
    std::shared_ptr<MemoryStorage> store = factory->storage(kStoreName);
};

TEST_F(ConfigCacheTest, LoadsTheStoreAtConstruction) {
    store->putFromOutside("a", json("a", 1, "t"));
    store->putFromOutside("b", json("b", 2, "t"));
    ToviConfigCache cache(appInfo, mediator);
    ASSERT_TRUE(cache.latestConfigForId("a"));
    EXPECT_EQ(cache.latestConfigForId("b")->version, 2);
    // Loading fills the latest items and pins nothing.
    EXPECT_EQ(cache.lockedConfigForId("a"), nullptr);
    EXPECT_EQ(cache.latestConfigForId(""), nullptr);
    EXPECT_EQ(cache.allLatestConfigs().size(), 2u);
}

// The three bad entries fail in different ways: no value, JSON without the needed fields, and text
// that is not JSON. Each costs one warning and must not keep "good" from loading.
TEST_F(ConfigCacheTest, UnreadableStoredItemsAreSkippedWithAWarning) {
    store->putFromOutside("good", json("good", 1, "t"));
    store->putFromOutside("null", std::nullopt);
    store->putFromOutside("invalid", R"({"id":"invalid"})");
    store->putFromOutside("garbage", "not json");
    // Has to be in place before the cache is built, because the warnings come from the
    // constructor's load.
    ScopedLogger logger;
    ToviConfigCache cache(appInfo, mediator);
    EXPECT_TRUE(cache.latestConfigForId("good"));
    for (const char* key : {"null", "invalid", "garbage"}) {
        EXPECT_EQ(cache.latestConfigForId(key), nullptr) << key;
    }
    EXPECT_EQ(cache.allLatestConfigs().size(), 1u);
    EXPECT_EQ(logger->messages(VELKLogLevel::Warn).size(), 3u);
}

TEST_F(ConfigCacheTest, SaveDecisionTable) {
    struct Case {
        const char* name;
        bool cached;
        int cachedVersion;
        std::string cachedTask;
        int newVersion;
        std::string newTask;
        std::string newMd5;
        bool saved;
    };
    const std::string md5 = "0123456789abcdef0123456789abcdef";
    // A valid item is skipped in one case: its task id is not empty and both task id and version
    // equal the cached ones, as with t1 at version 1 saved over t1 at version 1. Two empty task
    // ids do not count as a match, so version 1 over version 1 is then written.
    const Case cases[] = {
        {"nothing cached", false, 0, "", 1, "t1", md5, true},
        {"same task, same version", true, 1, "t1", 1, "t1", "ffffffffffffffffffffffffffffffff", false},
        {"same task, new version", true, 1, "t1", 2, "t1", md5, true},
        {"other task", true, 1, "t1", 1, "t2", md5, true},
        {"no task ids at all", true, 1, "", 2, "", md5, true},
        {"no task ids, same version", true, 1, "", 1, "", md5, true},
        {"new item without task id", true, 1, "t1", 1, "", md5, true},
        {"invalid new item", false, 0, "", 1, "t1", "", false},
    };
    for (const Case& c : cases) {
        // A factory per row starts the call counts at zero and keeps an earlier row's "r" out of
        // this one.
        auto localFactory = std::make_shared<MemoryStorageFactory>();
        auto localStore = localFactory->storage(kStoreName);
        if (c.cached) localStore->putFromOutside("r", json("r", c.cachedVersion, c.cachedTask));
        ToviConfigCache cache(appInfo, std::make_shared<ToviKVStorageFactoryMediator>(localFactory, "", false));
        auto fresh = item("r", c.newVersion, c.newTask, c.newMd5);
        cache.saveLatestConfig(fresh);
        auto found = cache.latestConfigForId("r");
        if (c.saved) {
            // Compares pointers: the cache hands back the very object it was given.
            EXPECT_EQ(found, fresh) << c.name;
            EXPECT_EQ(localStore->setObjectCalls(), 1) << c.name;
            EXPECT_EQ(localStore->syncCalls(), 1) << c.name;
            EXPECT_EQ(*localStore->contents().at("r"), fresh->toJsonString()) << c.name;
        } else {
            EXPECT_EQ(localStore->setObjectCalls(), 0) << c.name;
            if (c.cached) {
                ASSERT_TRUE(found) << c.name;
                // The skipped row's new item carries a different md5, so this tells the old item
                // from the new one although task and version are equal.
                EXPECT_EQ(found->md5, md5) << c.name << ": the cached item stays";
            } else {
                EXPECT_EQ(found, nullptr) << c.name;
            }
        }
    }
}

// A store that does not take the item (it could not be opened, or the write failed) leaves the map
// as the store is, and the caller hears of it: a record held only in memory would be gone at the
// next start, and the start-up cleaning would then remove its files.
TEST_F(ConfigCacheTest, AnItemTheStoreRefusesIsNotRecorded) {
    store->putFromOutside("r", json("r", 1, "t1"));
    ToviConfigCache cache(appInfo, mediator);
    // Refused only after the load, so version 1 is in the map. The next save changes version and
    // task, so it gets as far as the store and false comes from the refusal.
    store->refuseWrites(true);
    ScopedLogger logger;
    EXPECT_FALSE(cache.saveLatestConfig(item("r", 2, "t2")));
    ASSERT_TRUE(cache.latestConfigForId("r"));
    EXPECT_EQ(cache.latestConfigForId("r")->version, 1) << "the recorded item stays";
    EXPECT_FALSE(cache.saveLatestConfig(item("n", 1, "t1")));
    EXPECT_EQ(cache.latestConfigForId("n"), nullptr);
    EXPECT_EQ(logger->messages(VELKLogLevel::Error).size(), 2u);
    EXPECT_EQ(store->syncCalls(), 0) << "nothing changed to tell others of";

    store->refuseWrites(false);
    EXPECT_TRUE(cache.saveLatestConfig(item("n", 1, "t1")));
    // True means the item is recorded, not that this call wrote it.
    EXPECT_TRUE(cache.saveLatestConfig(item("n", 1, "t1"))) << "recorded already";
    EXPECT_FALSE(cache.saveLatestConfig(item("bad", 1, "t1", ""))) << "an invalid item is never recorded";
    EXPECT_EQ(cache.latestConfigForId("n")->version, 1);
}

TEST_F(ConfigCacheTest, PinsLiveInMemoryOnly) {
    ToviConfigCache cache(appInfo, mediator);
    auto pinned = item("p", 1, "t");
    cache.saveLockedConfig(pinned);
    cache.saveLockedConfig(item("bad", 1, "t", ""));
    EXPECT_EQ(cache.lockedConfigForId("p"), pinned);
    EXPECT_EQ(cache.lockedConfigForId("bad"), nullptr);
    EXPECT_EQ(cache.latestConfigForId("p"), nullptr);
    EXPECT_TRUE(store->contents().empty());
    cache.removeLockedConfig("p");
    EXPECT_EQ(cache.lockedConfigForId("p"), nullptr);
}

// The entry is stored after the cache was built, so the map lacks it; a removal that stopped at
// the map would leave it in the store.
TEST_F(ConfigCacheTest, RemoveReachesTheStoreEvenWhenOnlyTheStoreHasTheId) {
    ToviConfigCache cache(appInfo, mediator);
    store->putFromOutside("only-stored", json("only-stored", 1, "t"));
    cache.removeLatestConfig("only-stored");
    EXPECT_EQ(store->contents().count("only-stored"), 0u);
    EXPECT_GE(store->syncCalls(), 1);
}

TEST_F(ConfigCacheTest, OutsideChangeReloadsAndDropsPins) {
    store->putFromOutside("a", json("a", 1, "t"));
    ToviConfigCache cache(appInfo, mediator);
    cache.saveLockedConfig(item("a", 1, "t"));
    store->putFromOutside("a", json("a", 5, "t5"));
    store->putFromOutside("b", json("b", 1, "t"));
    store->removeValueForKey("gone");
    // The checks follow at once, so the reload has to be complete when this returns.
    store->fireUpdate();
    EXPECT_EQ(cache.latestConfigForId("a")->version, 5);
    EXPECT_TRUE(cache.latestConfigForId("b"));
    // The pin goes although the store still has "a".
    EXPECT_EQ(cache.lockedConfigForId("a"), nullptr);

    store->removeValueForKey("b");
    store->fireUpdate();
    EXPECT_EQ(cache.latestConfigForId("b"), nullptr) << "a reload drops what the store no longer has";
}

TEST_F(ConfigCacheTest, ClearAllEmptiesMapsAndStore) {
    store->putFromOutside("a", json("a", 1, "t"));
    ToviConfigCache cache(appInfo, mediator);
    cache.saveLockedConfig(item("a", 1, "t"));
    cache.clearAllConfigs();
    EXPECT_EQ(cache.latestConfigForId("a"), nullptr);
    EXPECT_EQ(cache.lockedConfigForId("a"), nullptr);
    EXPECT_TRUE(store->contents().empty());
}

TEST_F(ConfigCacheTest, CallbackAfterTheCacheIsGoneTouchesNothing) {
    // Declared outside the block so that the copy outlives the cache.
    std::function<void()> kept;
    {
        ToviConfigCache cache(appInfo, mediator);
        kept = store->updateCallback();
        ASSERT_TRUE(kept);
    }
    EXPECT_FALSE(store->updateCallback()) << "the cache takes its callback back";
    kept();  // a storage thread that copied it before: must not reach the freed cache
}

TEST_F(ConfigCacheTest, ReloadRacingLookupsNeverShowsAHalfEmptyMap) {
    // The writer replaces r3 alone, so at every moment r7 exists and the size is 20; a miss means
    // a reader saw a map in the middle of a rebuild.
    for (int i = 0; i < 20; ++i) store->putFromOutside("r" + std::to_string(i), json("r" + std::to_string(i), 1, "t"));
    ToviConfigCache cache(appInfo, mediator);
    std::atomic<bool> stop{false};
    std::atomic<int> misses{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                if (!cache.latestConfigForId("r7")) ++misses;
                if (cache.allLatestConfigs().size() != 20) ++misses;
            }
        });
    }
    std::thread writer([&] {
        // Versions run from 2 to 201 and tasks from t0 to t199, so no save matches the cached item
        // and is skipped.
        for (int i = 0; i < 200; ++i) cache.saveLatestConfig(item("r3", i + 2, "t" + std::to_string(i)));
    });
    for (int round = 0; round < 200; ++round) store->fireUpdate();
    writer.join();
    // Set after the rounds and the writer are done, so the readers check throughout; without it
    // their loops would not end and the joins would hang.
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(misses.load(), 0);
}

TEST_F(ConfigCacheTest, DestroyWhileReloadsRun) {
    for (int round = 0; round < 50; ++round) {
        auto cache = std::make_unique<ToviConfigCache>(appInfo, mediator);
        // Copied before the reset, since the cache takes its callback back when destroyed. The
        // reset may then fall before, during or after any of the listener's 20 calls.
        std::function<void()> callback = store->updateCallback();
        std::thread listener([callback] {
            for (int i = 0; i < 20; ++i) callback();
        });
        cache.reset();
        listener.join();
    }
    SUCCEED();  // the sanitizers judge this one
}

class TaskConfigCacheTest : public ConfigCacheTest {
protected:
    // The base fixture is built first, so factory is ready here. Task records have their own
    // store, a_app_prod_task.
    std::shared_ptr<MemoryStorage> taskStore = factory->storage(std::string(kStoreName) + "_task");
};

TEST_F(TaskConfigCacheTest, SavesLooksUpAndListsTaskIds) {
    ToviTaskConfigCache cache(appInfo, mediator);
    auto recorded = item("r", 3, "t1");
    cache.saveConfigForTaskId(recorded, "t1");
    cache.saveConfigForTaskId(item("r", 4, "t2"), "t2");
    cache.saveConfigForTaskId(item("other", 3, "t3"), "t3");
    cache.saveConfigForTaskId(item("r", 3, "t0"), "t0");
    EXPECT_EQ(cache.configForTaskId("t1"), recorded);
    EXPECT_EQ(cache.configForTaskId(""), nullptr);
    // Id and version must both match: t2 fails on version 4, t3 on the id. t0 was saved last but
    // is listed first, so the order is that of the task ids, not of the saves.
    EXPECT_EQ(cache.taskIdsForResId("r", 3), (std::vector<std::string>{"t0", "t1"}));
    // A negative version is no wildcard.
    EXPECT_TRUE(cache.taskIdsForResId("r", -1).empty());
    EXPECT_EQ(taskStore->contents().size(), 4u);

    cache.removeConfigForTaskId("t1");
    EXPECT_EQ(cache.configForTaskId("t1"), nullptr);
    EXPECT_EQ(taskStore->contents().count("t1"), 0u);
}

TEST_F(TaskConfigCacheTest, AnItemTheStoreRefusesIsNotRecorded) {
    ToviTaskConfigCache cache(appInfo, mediator);
    auto first = item("r", 3, "t1");
    EXPECT_TRUE(cache.saveConfigForTaskId(first, "t1"));
    taskStore->refuseWrites(true);
    ScopedLogger logger;
    EXPECT_FALSE(cache.saveConfigForTaskId(item("r", 4, "t1"), "t1"));
    EXPECT_EQ(cache.configForTaskId("t1"), first) << "the recorded item stays";
    EXPECT_FALSE(cache.saveConfigForTaskId(item("r", 4, "t2"), "t2"));
    EXPECT_EQ(cache.configForTaskId("t2"), nullptr);
    // Neither refused save may show up in the listing: version 4 was offered under t1 and t2.
    EXPECT_EQ(cache.taskIdsForResId("r", 4), std::vector<std::string>());
    EXPECT_EQ(logger->messages(VELKLogLevel::Error).size(), 2u);
    EXPECT_FALSE(cache.saveConfigForTaskId(item("r", 4, "t3"), "")) << "no task id, nothing recorded";
}

TEST_F(TaskConfigCacheTest, StartsEmptyAndIgnoresEmptyTaskIds) {
    {
        ToviTaskConfigCache first(appInfo, mediator);
        first.saveConfigForTaskId(item("r", 1, "t"), "t");
        first.saveConfigForTaskId(item("r", 1, ""), "");
        first.saveConfigForTaskId(nullptr, "n");
    }
    // Of the three saves only "t" arrives; the empty task id and the null item are dropped.
    EXPECT_EQ(taskStore->contents().size(), 1u);
    // Built while the store still holds "t", which the other cache would have loaded at
    // construction.
    ToviTaskConfigCache second(appInfo, mediator);
    EXPECT_EQ(second.configForTaskId("t"), nullptr) << "the store is not read back";
}

}  // namespace
