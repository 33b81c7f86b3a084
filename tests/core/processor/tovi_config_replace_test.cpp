/*
 * Swaps a recorded config item for an edited clone, first on the cache itself and then through the
 * local manager, where the load mode picks the place. Each cache test saves items and hands
 * replaceConfig the old object and its clone; the returned bool tells whether the latest record
 * changed. Lookups are mostly compared as shared pointers, so a clone with equal fields does not
 * pass for the original.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/cache/ToviConfigCache.h"
#include "core/processor/ProcessorWorld.h"

// Recording a changed copy of a local item in the item's place, as the configuration step does.

namespace tovi::test {
namespace {

class ConfigReplaceTest : public ::testing::Test {
protected:
    // A second cache over the same app info and storage factory has none of the first one's
    // memory, so an edit seen through it must have reached the store.
    std::shared_ptr<ToviConfigCache> newCache() {
        return std::make_shared<ToviConfigCache>(world.appInfo, world.param->mediatorCenter->kvStorageFactoryMediator);
    }
    static std::shared_ptr<ToviConfigItem> copyWithExtra(const std::shared_ptr<ToviConfigItem>& item,
                                                         const std::string& extra) {
        auto copy = std::make_shared<ToviConfigItem>(*item);
        copy->fileExtra = extra;
        return copy;
    }

    ProcessorWorld world;
    // Members initialise in declaration order and newCache() reads world, so this has to stay
    // below it.
    std::shared_ptr<ToviConfigCache> cache = newCache();
};

TEST_F(ConfigReplaceTest, ACopyWithTheSameTaskAndVersionReplacesTheRecordedItem) {
    auto item = ProcessorWorld::item("r", 3, "x", "T");
    cache->saveLatestConfig(item);
    auto copy = copyWithExtra(item, "changed");
    cache->saveLatestConfig(copy);
    ASSERT_EQ(cache->latestConfigForId("r"), item);  // what the plain save declines

    EXPECT_TRUE(cache->replaceConfig(item, copy));
    EXPECT_EQ(cache->latestConfigForId("r"), copy);
    EXPECT_EQ(newCache()->latestConfigForId("r")->fileExtra, "changed");  // in the store too
}

TEST_F(ConfigReplaceTest, TheReplacementFollowsThePinAndSparesNewerItems) {
    auto item = ProcessorWorld::item("r", 3, "x", "T");
    cache->saveLatestConfig(item);
    cache->saveLockedConfig(item);
    auto newer = ProcessorWorld::item("r", 4, "y", "T4");
    cache->saveLatestConfig(newer);  // saved meanwhile by another load

    auto copy = copyWithExtra(item, "changed");
    // False although the pin does change: the result speaks for the latest record, which is now
    // version 4 and not the item passed as the old one.
    EXPECT_FALSE(cache->replaceConfig(item, copy));
    EXPECT_EQ(cache->latestConfigForId("r"), newer);
    EXPECT_EQ(cache->lockedConfigForId("r"), copy);  // the pin was that very object
}

TEST_F(ConfigReplaceTest, AnotherPinnedObjectOrABadCopyStaysAsItIs) {
    auto pinned = ProcessorWorld::item("r", 2, "p", "T2");
    auto item = ProcessorWorld::item("r", 3, "x", "T");
    cache->saveLockedConfig(pinned);
    cache->saveLatestConfig(item);

    auto invalid = copyWithExtra(item, "changed");
    invalid->md5.clear();
    EXPECT_FALSE(cache->replaceConfig(item, invalid));
    auto otherId = copyWithExtra(item, "changed");
    otherId->id = "s";
    EXPECT_FALSE(cache->replaceConfig(item, otherId));
    EXPECT_EQ(cache->latestConfigForId("r"), item);
    EXPECT_EQ(cache->latestConfigForId("s"), nullptr);

    auto copy = copyWithExtra(item, "changed");
    // True with the pin untouched, because version 2 was pinned as a different object from the
    // version 3 being replaced.
    EXPECT_TRUE(cache->replaceConfig(item, copy));
    EXPECT_EQ(cache->lockedConfigForId("r"), pinned);
}

TEST_F(ConfigReplaceTest, TheLocalManagerHearsOfTheChangeAndKeepsTaskItemsInTheirCache) {
    struct Listener : ToviResRefreshListener {
        void onResChanged(const std::string resId, const std::shared_ptr<ToviModel>&) override { changed.push_back(resId); }
        std::vector<std::string> changed;
    };
    auto listener = std::make_shared<Listener>();
    world.localResManager->addResRefreshListener(listener);

    auto item = ProcessorWorld::item("r", 3, "x", "T");
    world.localResManager->saveConfig(item, "", ToviLoadMode::Update);
    auto copy = copyWithExtra(item, "changed");
    world.localResManager->replaceConfig(item, copy, "", ToviLoadMode::Update);
    EXPECT_EQ(world.localResManager->configForMode("r", "", ToviLoadMode::Update), copy);
    // One entry after a save and a replacement: saving the new item stays silent, and the
    // replacement reports its id once.
    EXPECT_EQ(listener->changed, std::vector<std::string>{"r"});

    auto task = ProcessorWorld::item("t", 1, "x", "job");
    world.localResManager->saveConfig(task, "job", ToviLoadMode::Task);
    auto taskCopy = copyWithExtra(task, "changed");
    world.localResManager->replaceConfig(task, taskCopy, "job", ToviLoadMode::Task);
    EXPECT_EQ(world.localResManager->configForMode("t", "job", ToviLoadMode::Task), taskCopy);
    // Asking for the same id in Update mode gives null, so a replaced task item must not spill
    // over into ordinary loads.
    EXPECT_EQ(world.localResManager->configForMode("t", "", ToviLoadMode::Update), nullptr);
}

}  // namespace
}  // namespace tovi::test
