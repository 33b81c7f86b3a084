#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config_fetch/ConfigTreeServer.h"
#include "core/config_fetch/ToviConfigFetchManager.h"
#include "core/processor/ToviConfigAnalyzeProcessor.h"
#include "core/processor/ToviConfigFetchProcessor.h"
#include "core/processor/ToviReturnFetchedConfigProcessor.h"
#include "core/processor/core/ToviProcessorChain.h"
#include "core/processor/ProcessorWorld.h"

namespace tovi::test {
namespace {

std::shared_ptr<ToviError> codeError(int code) { return ToviError::errorWithCode(code, "reply " + std::to_string(code)); }

// ---- ConfigFetch --------------------------------------------------------------------------------

TEST(ConfigFetchProcessorTest, EveryReplyShapeDecidesTheStep) {
    struct Case {
        const char* name;
        bool withItem;
        std::optional<int> code;  // none: no error at all
        bool ok;
        std::vector<float> progress;  // after the 0.0 of the start
    };
    const std::vector<Case> cases = {
        {"item without error", true, std::nullopt, true, {}},
        {"item with code 0", true, 0, true, {}},
        {"item with code 7", true, 7, false, {0.1f}},
        {"code 0 without item", false, 0, false, {0.1f}},
        {"neither item nor error", false, std::nullopt, false, {0.1f}},
    };
    ProcessorWorld world;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = world.record(nullptr);
        auto step = std::make_shared<ToviConfigFetchProcessor>();
        StepRecorder recorder;
        // The record and progress as processWithParam stores them; the reply is handed in directly.
        step->param = record;
        step->progress = recorder.progressFunction();
        auto item = c.withItem ? ProcessorWorld::item("r1", 3, "x") : nullptr;
        auto error = c.code ? codeError(*c.code) : nullptr;
        step->onReply(item, error, recorder.completionFunction());

        ASSERT_EQ(recorder.completions(), 1u);
        StepRecorder::Result result = recorder.result();
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.error, error);  // the reply's own error travels on, unchanged
        EXPECT_EQ(result.param, record);
        EXPECT_EQ(recorder.progress(), c.progress);
        EXPECT_EQ(record->configItem, c.ok ? item : nullptr);
    }
}

class ConfigFetchThroughManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.started());
        server.writeEndpoint(world.param->kvStorageRoot);
        server.put("all.json", R"({"entries":[{"key":"r1","value":)" + itemJson("r1", 3) + "}]}");
        bool started = false;
        manager = startedFetchManager(world.param, world.appInfo, &started);
        ASSERT_TRUE(started);
    }
    void TearDown() override { manager->Destroy(); }

    // Runs the fetch step for the id and waits for its completion.
    StepRecorder::Result fetch(const std::string& resId, ToviLoadMode mode, StepRecorder& recorder) {
        auto record = world.record(nullptr, mode, mode == ToviLoadMode::Task ? "task-1" : "");
        record->resId = resId;
        record->configFetchManager = manager;
        auto step = std::make_shared<ToviConfigFetchProcessor>();
        recorder.run(*step, record);
        EXPECT_TRUE(recorder.waitForCompletion());
        return recorder.result();
    }

    ProcessorWorld world;
    TempDir tree;
    ConfigTreeServer server{tree.path()};
    std::shared_ptr<ToviConfigFetchManager> manager;
};

TEST_F(ConfigFetchThroughManagerTest, LocalItemIsStoredAfterProgressZero) {
    StepRecorder recorder;
    StepRecorder::Result result = fetch("r1", ToviLoadMode::Update, recorder);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.error, nullptr);
    ASSERT_NE(result.param->configItem, nullptr);
    EXPECT_EQ(result.param->configItem->version, 3);
    EXPECT_EQ(recorder.progress(), std::vector<float>{0.0f});
}

TEST_F(ConfigFetchThroughManagerTest, RepliesOfTheServiceWithTheirCodes) {
    server.put("items/r1.json", itemJson("r1", 4));
    server.put("items/blank.json", "\"\"");
    struct Case {
        const char* resId;
        ToviLoadMode mode;
        bool ok;
        int code;
        int version;  // of the stored item; 0 for none
    };
    const std::vector<Case> cases = {
        // A real-time load asks the service; its code-0 answer carries the new item.
        {"r1", ToviLoadMode::RealTimeUpdate, true, 0, 4},
        // Known neither to the service nor locally: no item, code 404.
        {"r2", ToviLoadMode::RealTimeUpdate, false, 404, 0},
        // Code 0 but nothing usable held for the key.
        {"blank", ToviLoadMode::RealTimeUpdate, false, 0, 0},
        // A task's item is never asked of the service.
        {"r1", ToviLoadMode::Task, false, 1004, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resId);
        StepRecorder recorder;
        StepRecorder::Result result = fetch(c.resId, c.mode, recorder);
        EXPECT_EQ(result.ok, c.ok);
        ASSERT_NE(result.error, nullptr);
        EXPECT_EQ(result.error->code(), c.code);
        EXPECT_EQ(recorder.progress(), c.ok ? std::vector<float>{0.0f} : std::vector<float>({0.0f, 0.1f}));
        if (c.version != 0) {
            ASSERT_NE(result.param->configItem, nullptr);
            EXPECT_EQ(result.param->configItem->version, c.version);
        } else {
            EXPECT_EQ(result.param->configItem, nullptr);
        }
    }
}

TEST_F(ConfigFetchThroughManagerTest, ItemWithAnErrorCodeFailsWithThatError) {
    // r1 is held locally; the service answers 404 for its single-key request.
    StepRecorder recorder;
    StepRecorder::Result result = fetch("r1", ToviLoadMode::RealTimeUpdate, recorder);
    EXPECT_FALSE(result.ok);
    ASSERT_NE(result.error, nullptr);
    EXPECT_EQ(result.error->code(), 404);
    EXPECT_EQ(result.error->userInfo().at("message"), "fetchConfigWithResId");
    EXPECT_EQ(result.param->configItem, nullptr);  // a failed step stores nothing
    EXPECT_EQ(recorder.progress(), std::vector<float>({0.0f, 0.1f}));
}

TEST(ConfigFetchProcessorTest, WithoutAFetchManagerTheStepFailsWithEmptyConfig) {
    ProcessorWorld world;
    auto step = std::make_shared<ToviConfigFetchProcessor>();
    StepRecorder recorder;
    recorder.run(*step, world.record(nullptr));
    StepRecorder::Result result = recorder.result();
    EXPECT_FALSE(result.ok);
    ASSERT_NE(result.error, nullptr);
    EXPECT_EQ(result.error->code(), 1004);
    EXPECT_EQ(recorder.progress(), std::vector<float>({0.0f, 0.1f}));
}

// ---- ConfigAnalyze ------------------------------------------------------------------------------

class ConfigAnalyzeTest : public ::testing::Test {
protected:
    // A valid local copy of r at the version: a real file with its real digest, recorded as latest.
    std::shared_ptr<ToviConfigItem> recordLocal(int version, const std::string& taskId = "") {
        const std::string content = "content " + std::to_string(version);
        auto local = ProcessorWorld::item("r", version, content, taskId.empty() ? "T" : taskId);
        const std::string path = world.rootFile("r_" + std::to_string(version) + ".zip");
        writeFileMakingFolders(path, content);
        local->noNeedUnZip = 1;
        local->sourceRelativeLocalPath = path;
        local->relativeLocalPath = path;
        local->fileExtra = "old extra";
        local->app_max_ver = "9.0";
        if (taskId.empty()) {
            world.localResManager->saveConfig(local, "", ToviLoadMode::Update);
        } else {
            world.localResManager->saveConfig(local, taskId, ToviLoadMode::Task);
        }
        return local;
    }

    // The fetched item: same task as recordLocal's, so that a plain save would be declined.
    static std::shared_ptr<ToviConfigItem> fetched(int version) {
        auto item = ProcessorWorld::item("r", version, "remote " + std::to_string(version), "T");
        item->fileExtra = "old extra";
        item->app_max_ver = "9.0";
        return item;
    }

    StepRecorder::Result analyze(const std::shared_ptr<ToviConfigItem>& item, StepRecorder& recorder,
                                 ToviLoadMode mode = ToviLoadMode::Update, const std::string& taskId = "") {
        auto step = std::make_shared<ToviConfigAnalyzeProcessor>();
        recorder.run(*step, world.record(item, mode, taskId));
        EXPECT_EQ(recorder.completions(), 1u);
        return recorder.result();
    }

    std::shared_ptr<ToviConfigItem> latest() { return world.localResManager->configForMode("r", "", ToviLoadMode::Update); }

    ProcessorWorld world;
};

TEST_F(ConfigAnalyzeTest, RefusedItemsFailWithTheirCodeAndText) {
    struct Case {
        const char* name;
        std::shared_ptr<ToviConfigItem> item;
        int code;
        const char* text;
        const char* warn;
    };
    auto noUrl = fetched(5);
    noUrl->downloadUrl.clear();
    noUrl->app_min_ver = "0.1";  // a range that admits the app does not save an invalid item
    auto tooNew = fetched(5);
    tooNew->app_min_ver = "2.0";
    auto tooOld = fetched(5);
    tooOld->app_max_ver = "1.4";
    const std::vector<Case> cases = {
        {"no item", nullptr, 1004, "接口返回数据为空", "ToviConfigAnalyzeProcessor: 配置为空"},
        {"invalid item", noUrl, 1005, "接口返回数据校验失败", "ToviConfigAnalyzeProcessor: 接口返回数据校验失败"},
        {"app version below the range", tooNew, 1005, "接口返回数据校验失败", "ToviConfigAnalyzeProcessor: 接口返回数据校验失败"},
        {"app version above the range", tooOld, 1005, "接口返回数据校验失败", "ToviConfigAnalyzeProcessor: 接口返回数据校验失败"},
    };
    ScopedLogger log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log->clear();
        StepRecorder recorder;
        StepRecorder::Result result = analyze(c.item, recorder);
        EXPECT_FALSE(result.ok);
        ASSERT_NE(result.error, nullptr);
        EXPECT_EQ(result.error->code(), c.code);
        EXPECT_EQ(result.error->domain(), "ToviErrorDomain");
        EXPECT_EQ(result.error->userInfo().at("message"), c.text);
        EXPECT_EQ(recorder.progress(), std::vector<float>{0.1f});
        EXPECT_TRUE(log->contains(c.warn));
        EXPECT_EQ(result.param->configItem, c.item);  // the record keeps what it had
    }
}

TEST_F(ConfigAnalyzeTest, VersionsDecideBetweenDownloadAndEarlySuccess) {
    struct Case {
        const char* name;
        int local;    // 0: no local copy
        int fetched;
        bool ok;      // true: download; false: early success
    };
    const std::vector<Case> cases = {
        {"no local copy", 0, 3, true},
        {"higher version", 3, 4, true},
        {"same version", 3, 3, false},
        {"lower version", 3, 2, false},
    };
    ScopedLogger log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log->clear();
        world.localResManager->deleteAll();
        if (c.local != 0) recordLocal(c.local);
        const int writesBefore = world.factory->storage(kLatestStoreName)->setObjectCalls();
        StepRecorder recorder;
        StepRecorder::Result result = analyze(fetched(c.fetched), recorder);
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.error, nullptr);
        EXPECT_EQ(recorder.progress(), std::vector<float>{0.1f});
        EXPECT_EQ(log->contains("ToviConfigAnalyzeProcessor: 资源无更新"), !c.ok);
        // Nothing changed but the version, so nothing is saved.
        EXPECT_EQ(world.factory->storage(kLatestStoreName)->setObjectCalls(), writesBefore);
        // No update: the record holds the fetched item, not the local one.
        EXPECT_EQ(result.param->configItem->version, c.fetched);
    }
}

TEST_F(ConfigAnalyzeTest, SameVersionChangesAreRecordedAsACopy) {
    std::shared_ptr<ToviConfigItem> local = recordLocal(3);
    world.localResManager->lockWithId("r");
    ASSERT_EQ(world.localResManager->configForMode("r", "", ToviLoadMode::Lock), local);
    auto item = fetched(3);
    item->fileExtra = "new extra";
    item->app_max_ver = "8.0";

    StepRecorder recorder;
    StepRecorder::Result result = analyze(item, recorder);
    EXPECT_FALSE(result.ok);  // same version: no update needed
    EXPECT_EQ(result.error, nullptr);

    // The object other threads may hold is untouched.
    EXPECT_EQ(local->fileExtra, "old extra");
    EXPECT_EQ(local->app_max_ver, "9.0");
    // A new object took its place, as latest and as the pin, with the new values and the old paths.
    std::shared_ptr<ToviConfigItem> now = latest();
    ASSERT_NE(now, nullptr);
    EXPECT_NE(now, local);
    EXPECT_EQ(now->fileExtra, "new extra");
    EXPECT_EQ(now->app_max_ver, "8.0");
    EXPECT_EQ(now->relativeLocalPath, local->relativeLocalPath);
    EXPECT_EQ(now->md5, local->md5);
    EXPECT_EQ(world.localResManager->configForMode("r", "", ToviLoadMode::Lock), now);
    // And it is in the store: a manager built anew from the same storage sees it.
    auto reopened = std::make_shared<ToviLocalResManager>(world.param, world.appInfo);
    std::shared_ptr<ToviConfigItem> stored = reopened->configForMode("r", "", ToviLoadMode::Update);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->fileExtra, "new extra");
    EXPECT_EQ(stored->app_max_ver, "8.0");
}

TEST_F(ConfigAnalyzeTest, EachOfTheFourFieldsCountsAsAChange) {
    struct Case {
        const char* name;
        void (*change)(ToviConfigItem&);
        bool counts;  // recorded as a change
        bool ok;
    };
    const std::vector<Case> cases = {
        {"fileExtra", [](ToviConfigItem& i) { i.fileExtra = "other"; }, true, false},
        {"app_min_ver", [](ToviConfigItem& i) { i.app_min_ver = "1.0"; }, true, false},
        {"app_max_ver", [](ToviConfigItem& i) { i.app_max_ver = "1.9"; }, true, false},
        // A closed item switches the copy off too, and the load fails instead of downloading.
        {"close", [](ToviConfigItem& i) { i.close = 1; }, true, false},
        {"another field", [](ToviConfigItem& i) { i.cdnId = "other"; }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.localResManager->deleteAll();
        std::shared_ptr<ToviConfigItem> local = recordLocal(3);
        auto item = fetched(3);
        c.change(*item);
        StepRecorder recorder;
        StepRecorder::Result result = analyze(item, recorder);
        EXPECT_EQ(result.ok, c.ok);
        std::shared_ptr<ToviConfigItem> now = latest();
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(now != local, c.counts);
        EXPECT_EQ(now->fileExtra, item->fileExtra);
        EXPECT_EQ(now->app_min_ver, item->app_min_ver);
        EXPECT_EQ(now->app_max_ver, item->app_max_ver);
        EXPECT_EQ(now->close, item->close);
        EXPECT_EQ(now->cdnId, local->cdnId);  // only the four fields travel
    }
}

// A closed item is never downloaded: the step fails with the closed copy's code (a copy of the same
// version takes the flag first). A copy closed that way opens again with the item that opens it.
TEST_F(ConfigAnalyzeTest, ClosedItemsFailAndAreReopenedByTheirVersion) {
    struct Case {
        const char* name;
        int local;          // 0: no local copy
        bool localClosed;   // the copy was recorded closed
        int fetched;
        bool fetchedClosed;
        bool ok;            // true: download
        int code;           // 0: no error
        int closedAfter;    // the latest record's close flag afterwards; -1: no record
    };
    const std::vector<Case> cases = {
        {"closed, nothing local", 0, false, 3, true, false, 1, -1},
        {"closed, same version held", 3, false, 3, true, false, 1, 1},
        {"closed, older version held", 2, false, 3, true, false, 1, 0},
        {"open again, same version", 3, true, 3, false, false, 0, 0},
        {"open again, newer version", 3, true, 4, false, true, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.localResManager->deleteAll();
        std::string localBytes;
        if (c.local != 0) {
            std::shared_ptr<ToviConfigItem> local = recordLocal(c.local);
            localBytes = readFile(local->getLocalPath());
            if (c.localClosed) {
                auto closed = std::make_shared<ToviConfigItem>(*local);
                closed->close = 1;
                world.localResManager->replaceConfig(local, closed, "", ToviLoadMode::Update);
                ASSERT_EQ(world.localResManager->getLocalRes("r", "", ToviLoadMode::Update, true), nullptr);
            }
        }
        auto item = fetched(c.fetched);
        item->close = c.fetchedClosed ? 1 : 0;
        StepRecorder recorder;
        StepRecorder::Result result = analyze(item, recorder);
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(recorder.progress(), std::vector<float>{0.1f});
        if (c.code == 0) {
            EXPECT_EQ(result.error, nullptr) << describe(result.error);
        } else {
            ASSERT_NE(result.error, nullptr);
            EXPECT_EQ(result.error->code(), c.code);
            EXPECT_EQ(result.error->domain(), kToviLocalResErrorDomain);
            EXPECT_EQ(result.error->userInfo().at(kToviMessageKey),
                      world.appInfo->description() + " : " + item->description() + "关闭");
        }
        std::shared_ptr<ToviConfigItem> now = latest();
        if (c.closedAfter < 0) {
            EXPECT_EQ(now, nullptr);
        } else {
            ASSERT_NE(now, nullptr);
            EXPECT_EQ(now->close, c.closedAfter);
            EXPECT_EQ(readFile(now->getLocalPath()), localBytes);  // the held copy's file is untouched
        }
        if (c.closedAfter == 0 && !c.ok) {
            EXPECT_NE(world.localResManager->getLocalRes("r", "", ToviLoadMode::Update, true), nullptr);
        }
    }
}

TEST_F(ConfigAnalyzeTest, ABadLocalFileMeansAnUpdate) {
    std::shared_ptr<ToviConfigItem> local = recordLocal(3);
    writeFileMakingFolders(local->getLocalPath(), "tampered");
    StepRecorder recorder;
    StepRecorder::Result result = analyze(fetched(3), recorder);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(recorder.progress(), std::vector<float>{0.1f});
}

TEST_F(ConfigAnalyzeTest, ForcedUpdateDropsThePinEvenWithoutAnUpdate) {
    std::shared_ptr<ToviConfigItem> pinned = recordLocal(2);
    world.localResManager->lockWithId("r");
    std::shared_ptr<ToviConfigItem> newest = recordLocal(4);
    ASSERT_EQ(world.localResManager->configForMode("r", "", ToviLoadMode::Lock), pinned);
    auto item = fetched(4);
    item->forceUpdate = 1;
    StepRecorder recorder;
    StepRecorder::Result result = analyze(item, recorder);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, nullptr);
    // The pin is gone: a Lock lookup falls back to the latest item.
    EXPECT_EQ(world.localResManager->configForMode("r", "", ToviLoadMode::Lock), newest);
}

TEST_F(ConfigAnalyzeTest, LockLoadsCompareWithTheLatestItemNotThePin) {
    std::shared_ptr<ToviConfigItem> old = recordLocal(2);
    world.localResManager->lockWithId("r");
    recordLocal(4);  // latest is 4, the pin stays at 2
    StepRecorder recorder;
    StepRecorder::Result result = analyze(fetched(3), recorder, ToviLoadMode::Lock);
    EXPECT_FALSE(result.ok);  // 3 is not above the latest 4
    EXPECT_EQ(world.localResManager->configForMode("r", "", ToviLoadMode::Lock), old);
}

TEST_F(ConfigAnalyzeTest, TaskLoadsCompareWithTheirTaskItemAndRecordTheCopyThere) {
    std::shared_ptr<ToviConfigItem> taskItem = recordLocal(3, "job");
    auto item = fetched(3);
    item->task_id = "job";
    item->fileExtra = "task extra";

    StepRecorder recorder;
    StepRecorder::Result result = analyze(item, recorder, ToviLoadMode::Task, "job");
    EXPECT_FALSE(result.ok);  // the task's own copy is current
    std::shared_ptr<ToviConfigItem> now = world.localResManager->configForMode("r", "job", ToviLoadMode::Task);
    ASSERT_NE(now, nullptr);
    EXPECT_NE(now, taskItem);
    EXPECT_EQ(now->fileExtra, "task extra");
    EXPECT_EQ(taskItem->fileExtra, "old extra");
    EXPECT_EQ(latest(), nullptr);  // the latest cache is not touched by a task

    // Another task id has no copy of its own: it downloads.
    StepRecorder other;
    EXPECT_TRUE(analyze(item, other, ToviLoadMode::Task, "other-job").ok);
}

// ---- ReturnFetchedConfig ------------------------------------------------------------------------

TEST(ReturnFetchedConfigProcessorTest, AnItemSucceedsAndNoItemIsEmptyConfig) {
    ProcessorWorld world;
    for (bool withItem : {true, false}) {
        SCOPED_TRACE(withItem);
        auto record = world.record(withItem ? ProcessorWorld::item("r", 1, "x") : nullptr);
        auto chain = std::make_shared<ToviProcessorChain>(
            std::vector<std::shared_ptr<ToviProcessorProtocol>>{std::make_shared<ToviReturnFetchedConfigProcessor>()});
        StepRecorder owner;
        chain->startWithParam(record, ToviProcessorRunMode::Sync, owner.progressFunction(), owner.completionFunction());
        StepRecorder::Result result = owner.result();
        EXPECT_EQ(result.ok, withItem);
        EXPECT_EQ(owner.progress(), std::vector<float>({0.1f, 1.0f}));
        if (withItem) {
            EXPECT_EQ(result.error, nullptr);
        } else {
            ASSERT_NE(result.error, nullptr);
            EXPECT_EQ(result.error->code(), 1004);
            EXPECT_EQ(result.error->userInfo().at("message"), "接口返回数据为空");
        }
    }
}

}  // namespace
}  // namespace tovi::test
