#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/config_fetch/ConfigTreeServer.h"
#include "core/config_fetch/ToviConfigFetchManager.h"
#include "core/processor/ProcessorWorld.h"
#include "core/processor/ToviConfigAnalyzeProcessor.h"
#include "core/processor/ToviConfigFetchProcessor.h"
#include "core/processor/ToviResUpdateProcessor.h"
#include "core/processor/ToviTryResDownloadProcessor.h"
#include "core/processor/core/ToviProcessorChain.h"
#include "core/util/ToviFileHelper.h"
#include "defaults/file/ZipTestArchive.h"

namespace tovi::test {
namespace {

// A whole load, as the remote resource manager runs it: the configuration from a real client over a
// served tree, the real local resource manager, a download protocol that writes the archive on a
// thread of its own, the real extractor, and the full chain.
class LoadChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.started());
        const std::string archive = world.dir.file("archive.zip");
        writeZip(archive, {ZipEntry("a.txt", "inner a"), ZipEntry("sub/b.txt", "inner b")});
        zipBytes = readFile(archive);
        serving->serve(kUrl, zipBytes);
        const std::string item = std::string("{\"id\":\"pack\",\"version\":5,\"md5\":\"") +
                                 ToviUtil::md5String(zipBytes) + "\",\"downloadUrl\":\"" + kUrl +
                                 "\",\"innerMd5\":{\"a.txt\":\"" + ToviUtil::md5String("inner a") +
                                 "\",\"sub/b.txt\":\"" + ToviUtil::md5String("inner b") + "\"}}";
        server.put("all.json", R"({"entries":[{"key":"pack","value":)" + item + "}]}");

        server.writeEndpoint(world.param->kvStorageRoot);
        bool started = false;
        manager = startedFetchManager(world.param, world.appInfo, &started);
        ASSERT_TRUE(started);
    }
    void TearDown() override { manager->Destroy(); }

    static WorldOptions options(const std::shared_ptr<ServingDownloadProtocol>& protocol) {
        WorldOptions made;
        made.startSDK = true;
        made.downloadProtocol = protocol;
        return made;
    }

    std::shared_ptr<ToviProcessorChain> loadChain() {
        return std::make_shared<ToviProcessorChain>(std::vector<std::shared_ptr<ToviProcessorProtocol>>{
            std::make_shared<ToviConfigFetchProcessor>(), std::make_shared<ToviConfigAnalyzeProcessor>(),
            std::make_shared<ToviTryResDownloadProcessor>(), std::make_shared<ToviResUpdateProcessor>()});
    }

    std::shared_ptr<ToviProcessorParam> loadRecord() {
        auto record = world.record(nullptr);
        record->resId = "pack";
        record->configFetchManager = manager;
        return record;
    }

    static constexpr const char* kUrl = "http://cdn.example/pack.zip";
    std::shared_ptr<ServingDownloadProtocol> serving = std::make_shared<ServingDownloadProtocol>();
    ProcessorWorld world{options(serving)};
    TempDir tree;
    ConfigTreeServer server{tree.path()};
    std::shared_ptr<ToviConfigFetchManager> manager;
    std::string zipBytes;
};

TEST_F(LoadChainTest, AFullLoadReportsEveryStageInOrderAndRecordsTheResource) {
    auto record = loadRecord();
    auto chain = loadChain();
    StepRecorder owner;
    chain->startWithParam(record, ToviProcessorRunMode::Sync, owner.progressFunction(), owner.completionFunction());
    ASSERT_TRUE(owner.waitForCompletion());
    StepRecorder::Result result = owner.result();
    ASSERT_TRUE(result.ok) << describe(result.error);

    const int64_t half = static_cast<int64_t>(zipBytes.size() / 2);
    const int64_t total = static_cast<int64_t>(zipBytes.size());
    EXPECT_EQ(owner.progress(),
              std::vector<float>({0.0f, 0.1f, 0.5f, ToviBaseProcessor::stageProgress(6, half, total), 0.8f, 0.8f, 0.9f,
                                  0.95f, 1.0f, 1.0f}));

    std::shared_ptr<ToviConfigItem> item = record->configItem;
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->sourceRelativeLocalPath, world.rootFile("pack_5.zip"));
    EXPECT_EQ(item->relativeLocalPath, world.rootFile("pack_5"));
    EXPECT_EQ(item->timestamp, std::to_string(ToviFileHelper::fileModifyTime(world.rootFile("pack_5"))));
    EXPECT_EQ(readFile(world.rootFile("pack_5/sub/b.txt")), "inner b");
    // The local record is the item; a second load finds it current and ends after the configuration.
    EXPECT_EQ(world.localResManager->configForMode("pack", "", ToviLoadMode::Update), item);

    StepRecorder again;
    auto againChain = loadChain();
    againChain->startWithParam(loadRecord(), ToviProcessorRunMode::Sync, again.progressFunction(),
                               again.completionFunction());
    ASSERT_TRUE(again.waitForCompletion());
    EXPECT_TRUE(again.result().ok);
    EXPECT_EQ(again.progress(), std::vector<float>({0.0f, 0.1f, 1.0f}));
}

TEST_F(LoadChainTest, AnInnerFileFailureEndsTheLoadAndTheNextOneUnzipsAgainWithoutADownload) {
    // A filled folder left from before: reused, it fails the inner check.
    writeFileMakingFolders(world.rootFile("pack_5/a.txt"), "stale");
    auto record = loadRecord();
    auto chain = loadChain();  // held by its owner until it completes
    StepRecorder owner;
    chain->startWithParam(record, ToviProcessorRunMode::Sync, owner.progressFunction(), owner.completionFunction());
    ASSERT_TRUE(owner.waitForCompletion());
    StepRecorder::Result result = owner.result();
    EXPECT_FALSE(result.ok);
    ASSERT_NE(result.error, nullptr);
    EXPECT_EQ(result.error->code(), 3002);
    // The stale folder went with the failure; the downloaded archive stays.
    EXPECT_FALSE(isPresent(world.rootFile("pack_5/a.txt")));
    EXPECT_TRUE(isPresent(world.rootFile("pack_5.zip")));
    EXPECT_EQ(world.localResManager->configForMode("pack", "", ToviLoadMode::Update), nullptr);

    // The next load reuses the archive and unzips it afresh: no stage 5, and it passes.
    StepRecorder next;
    auto nextChain = loadChain();
    nextChain->startWithParam(loadRecord(), ToviProcessorRunMode::Sync, next.progressFunction(),
                              next.completionFunction());
    ASSERT_TRUE(next.waitForCompletion());
    EXPECT_TRUE(next.result().ok) << describe(next.result().error);
    EXPECT_EQ(next.progress(), std::vector<float>({0.0f, 0.1f, 0.8f, 0.9f, 0.95f, 1.0f, 1.0f}));
    EXPECT_EQ(readFile(world.rootFile("pack_5/a.txt")), "inner a");
}

}  // namespace
}  // namespace tovi::test
