/*
 * Checks which task ids a cache on in-memory storage returns for a resource id. The saves build
 * one shared data set that the lookups and the closing removal depend on, so a new save changes
 * the expected lists.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/cache/ToviTaskConfigCache.h"
#include "support/FakeProtocols.h"

namespace {

using Ids = std::vector<std::string>;

std::shared_ptr<ToviConfigItem> item(const std::string& id, int version) {
    auto made = std::make_shared<ToviConfigItem>("{}");
    made->id = id;
    made->version = version;
    made->md5 = "0123456789abcdef0123456789abcdef";
    made->downloadUrl = "http://h/" + id + ".zip";
    return made;
}

TEST(ToviTaskConfigCache, TaskIdsOfAResourceForOneVersionOrForAll) {
    auto appInfo = std::make_shared<ToviAppInfo>("a", "", 1, "prod", nullptr);
    auto factory = std::make_shared<tovi::test::MemoryStorageFactory>();
    ToviTaskConfigCache cache(appInfo, std::make_shared<ToviKVStorageFactoryMediator>(factory, "", false));
    cache.saveConfigForTaskId(item("r", 3), "t3");
    // Version -1 is kept as one more entry of r: the lookup over versions returns m beside t3 and
    // a4, while the lookup for version 3 leaves it out.
    cache.saveConfigForTaskId(item("r", -1), "m");
    cache.saveConfigForTaskId(item("r", 4), "a4");
    cache.saveConfigForTaskId(item("s", 3), "s3");
    // Resource ids compare by case, so this entry under R must stay out of the list for r.
    cache.saveConfigForTaskId(item("R", 3), "upper");

    EXPECT_EQ(cache.allTaskIdsForResId("r"), (Ids{"a4", "m", "t3"})) << "every version, in task-id order";
    EXPECT_EQ(cache.allTaskIdsForResId("s"), (Ids{"s3"}));
    EXPECT_EQ(cache.allTaskIdsForResId("x"), Ids{});
    EXPECT_EQ(cache.allTaskIdsForResId(""), Ids{});
    // The per-version lookup is unchanged: -1 lists nothing.
    EXPECT_EQ(cache.taskIdsForResId("r", 3), (Ids{"t3"}));
    EXPECT_EQ(cache.taskIdsForResId("r", -1), Ids{});

    cache.removeConfigForTaskId("m");
    EXPECT_EQ(cache.allTaskIdsForResId("r"), (Ids{"a4", "t3"}));
}

}  // namespace
