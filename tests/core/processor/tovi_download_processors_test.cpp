/*
 * Drives the download step alone and then the four-step sub-chain that downloads, checks, unzips
 * and checks the unpacked files. Most tests build a ProcessorWorld, wrap an item in a record, run
 * a step through a StepRecorder and then finish the held download by its index with a chosen code
 * and error. The recorder keeps progress and completions, while the record carries the resulting
 * paths and its load task the cancel token. Completions of held downloads may come later, so tests
 * wait for the download to arrive before completing it, and for the completion before reading the
 * result.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ToviCenterHolder.h"
#include "core/load_manager/ToviBatchLoadContext.h"
#include "core/load_manager/ToviFileDownloader.h"
#include "core/processor/ProcessorWorld.h"
#include "core/processor/ToviFileCheckProcessor.h"
#include "core/processor/ToviInnerFileCheckProcessor.h"
#include "core/processor/ToviResDownloadProcessor.h"
#include "core/processor/ToviTryResDownloadProcessor.h"
#include "core/processor/ToviUnzipProcessor.h"
#include "core/processor/core/ToviProcessorChain.h"
#include "core/util/MultiProcessFileOperateSynchronizer.h"
#include "defaults/file/ZipTestArchive.h"

namespace tovi::test {
namespace {

// Passed to item() as the resource's content, so a file holding these bytes matches a plain item's
// digest and is reused without a download.
constexpr const char* kContent = "the resource's bytes";
constexpr const char* kTransferPrefix = "全量文件下载其他传输错误, ";

// The code 1001 and the downloader's domain do not reach the step's caller: the step reports its
// own domain and code and carries over just this text, as the completion code cases show.
std::shared_ptr<ToviError> downloaderError(const std::string& text) {
    return std::make_shared<ToviError>(kToviDownloaderErrorDomain, 1001,
                                       ToviError::UserInfo{{kToviLocalizedDescriptionKey, text}});
}

WorldOptions withSDK(bool multiProcess = false) {
    WorldOptions options;
    options.startSDK = true;
    options.enableMultiProcess = multiProcess;
    return options;
}

// Whether another holder can take the path's cross-process lock at its first try.
bool lockIsFree(const std::string& path) {
    // The retry policy is shared by all synchronizers, so it is saved here and put back before
    // returning; otherwise later lock attempts in the process would also give up after one try.
    const MultiProcessFileOperateSynchronizer::RetryPolicy saved = MultiProcessFileOperateSynchronizer::retryPolicy();
    // One try without a pause makes a held lock show up at once as holdsLock() being false,
    // instead of making the probe wait for the holder.
    MultiProcessFileOperateSynchronizer::setRetryPolicyForTesting(1, std::chrono::milliseconds(0));
    MultiProcessFileOperateSynchronizer other("probe", path, true);
    other.lockFileOperate();
    const bool free = other.holdsLock();
    other.unlockFileOperate();
    MultiProcessFileOperateSynchronizer::setRetryPolicyForTesting(saved.tries, saved.interval);
    return free;
}

// ---- targetFilePath -----------------------------------------------------------------------------

TEST(TargetFilePathTest, CompressedBeforeEncryptedBeforePlain) {
    // The extension follows a fixed precedence: an original-file URL gives .comp even when the
    // item is also encrypted, then encryption gives .resc, and .zip is what remains. The name
    // before it is id, underscore, version, as in r_3.
    ProcessorWorld world;
    struct Case {
        const char* name;
        bool compressed;
        bool encrypted;
        const char* file;
    };
    const std::vector<Case> cases = {
        {"plain", false, false, "r_3.zip"},
        {"encrypted", false, true, "r_3.resc"},
        {"compressed", true, false, "r_3.comp"},
        {"compressed and encrypted", true, true, "r_3.comp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto item = ProcessorWorld::item("r", 3, kContent);
        if (c.compressed) item->compOrigFileDownUrl = "http://cdn.example/r.orig";
        item->isEncrypted = c.encrypted ? 1 : 0;
        EXPECT_EQ(ToviBaseProcessor::targetFilePath(world.record(item)), world.rootFile(c.file));
    }
    // An empty path is the answer for a record without an item and for an id that would climb out
    // of the folder, so callers have to check for it before using the path.
    EXPECT_EQ(ToviBaseProcessor::targetFilePath(world.record(nullptr)), "");
    EXPECT_EQ(ToviBaseProcessor::targetFilePath(world.record(ProcessorWorld::item("../r", 3, kContent))), "");
}

// ---- ResDownload --------------------------------------------------------------------------------

class ResDownloadTest : public ::testing::Test {
protected:
    // The options are a parameter so that a derived fixture can turn on cross-process locking
    // before the world is built.
    explicit ResDownloadTest(const WorldOptions& options = withSDK()) : world(options) {}

    // Starts the step in Sync mode; the processor stays alive with the test.
    void start(const std::shared_ptr<ToviProcessorParam>& record) {
        // Kept in a member because a download that waits for its batch does nothing once the
        // processor is gone; a local pointer would end the step when start() returns.
        step = std::make_shared<ToviResDownloadProcessor>();
        recorder.run(*step, record);
    }

    ProcessorWorld world;
    std::shared_ptr<ToviResDownloadProcessor> step;
    StepRecorder recorder;
};

// Reuse depends on the digest that fits the item: the plain one normally, secretMd5 for an
// encrypted item. So "sealed" is accepted for the encrypted case, while the plain content under
// the same name is fetched again.
TEST_F(ResDownloadTest, ARightFileIsReusedAndAnyOtherEntryIsDownloadedAgain) {
    struct Case {
        const char* name;
        bool encrypted;
        std::optional<std::string> onDisk;  // a file's content; none: a folder
        bool reused;
    };
    const std::vector<Case> cases = {
        {"right file", false, std::string(kContent), true},
        {"wrong file", false, std::string("other bytes"), false},
        {"folder", false, std::nullopt, false},
        {"encrypted file with the secret digest", true, std::string("sealed"), true},
        {"encrypted file with the plain digest", true, std::string(kContent), false},
    };
    // Counts downloads, not cases, since reused files add none. The wrong file in case 1 is
    // download 0, the folder in case 2 is download 1, and case 4 is download 2.
    size_t downloads = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        auto item = ProcessorWorld::item("r" + std::to_string(i), 3, kContent);
        item->isEncrypted = c.encrypted ? 1 : 0;
        item->secretMd5 = ToviUtil::md5String("sealed");
        auto record = world.record(item);
        const std::string path = ToviBaseProcessor::targetFilePath(record);
        if (c.onDisk) {
            writeFileMakingFolders(path, *c.onDisk);
        } else {
            // The subfolder makes the entry a folder that is not empty, so it cannot be mistaken
            // for a file or removed by a plain single-entry delete.
            std::filesystem::create_directories(path + "/inside");
        }
        StepRecorder local;
        auto processor = std::make_shared<ToviResDownloadProcessor>();
        local.run(*processor, record);
        if (c.reused) {
            // A reused file completes before run() returns, which is why this needs no wait, and
            // it reports no progress at all.
            ASSERT_EQ(local.completions(), 1u);
            EXPECT_TRUE(local.result().ok);
            EXPECT_EQ(local.progress(), std::vector<float>{});
            EXPECT_EQ(record->downloadFilePath, path);
            EXPECT_EQ(world.holding->count(), downloads);
        } else {
            EXPECT_EQ(local.completions(), 0u);
            EXPECT_EQ(local.progress(), std::vector<float>{0.5f});
            ASSERT_TRUE(world.holding->waitForCount(downloads + 1));
            EXPECT_EQ(world.holding->download(downloads).savePath, path);
            world.holding->complete(downloads, 200);
            ++downloads;
            ASSERT_TRUE(local.waitForCompletion());
            // Success here rests on the code 200 alone: nothing wrote the right bytes to the path.
            // Comparing the downloaded content is left to the file check that follows in the
            // chain.
            EXPECT_TRUE(local.result().ok);
            EXPECT_EQ(record->downloadFilePath, path);
        }
    }
}

// The item's downloadOrder becomes the priority unchanged, negative values included, except in a
// preload, where an order of 7 still gives -1. The compressed case changes the saved name but not
// the URL that is fetched.
TEST_F(ResDownloadTest, DownloadsTheItemsUrlWithTheLoadsPriority) {
    struct Case {
        const char* name;
        ToviLoadMode mode;
        int downloadOrder;
        bool compressed;
        int32_t priority;
        const char* file;
    };
    const std::vector<Case> cases = {
        {"update", ToviLoadMode::Update, 7, false, 7, "a_3.zip"},
        {"negative order", ToviLoadMode::Lock, -3, false, -3, "b_3.zip"},
        {"preload", ToviLoadMode::Preload, 7, false, -1, "c_3.zip"},
        {"compressed", ToviLoadMode::Update, 2, true, 2, "d_3.comp"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        auto item = ProcessorWorld::item(std::string(1, static_cast<char>('a' + i)), 3, kContent);
        item->downloadOrder = c.downloadOrder;
        if (c.compressed) item->compOrigFileDownUrl = "http://cdn.example/original.bin";
        auto record = world.record(item, c.mode);
        StepRecorder local;
        auto processor = std::make_shared<ToviResDownloadProcessor>();
        local.run(*processor, record);
        ASSERT_TRUE(world.holding->waitForCount(i + 1));
        HoldingDownloadProtocol::Download download = world.holding->download(i);
        EXPECT_EQ(download.url, item->downloadUrl);  // never the compressed file's original URL
        EXPECT_EQ(download.savePath, world.rootFile(c.file));
        EXPECT_EQ(download.priority, c.priority);
        world.holding->complete(i, 200);
        ASSERT_TRUE(local.waitForCompletion());
        EXPECT_TRUE(local.result().ok);
        EXPECT_EQ(record->downloadFilePath, world.rootFile(c.file));
    }
}

// Any code other than 200 in these cases gives 2001 with the code in the text, even -1; 200
// together with an error gives 2002. A null error and an empty text both leave the message ending
// in its comma and space.
TEST_F(ResDownloadTest, EachCompletionCodeGivesItsErrorAndText) {
    struct Case {
        int code;
        const char* error;  // nullptr: no error
        int expectedCode;
        std::string text;
    };
    const std::vector<Case> cases = {
        {200, "connection reset", 2002, "全量文件下载其他传输错误, connection reset"},
        {404, "not found", 2001, "全量文件下载HTTP错误, 错误码:404, not found"},
        {404, nullptr, 2001, "全量文件下载HTTP错误, 错误码:404, "},
        {-1, "no route", 2001, "全量文件下载HTTP错误, 错误码:-1, no route"},
        {500, "", 2001, "全量文件下载HTTP错误, 错误码:500, "},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.text);
        auto record = world.record(ProcessorWorld::item("r" + std::to_string(i), 3, kContent));
        StepRecorder local;
        auto processor = std::make_shared<ToviResDownloadProcessor>();
        local.run(*processor, record);
        ASSERT_TRUE(world.holding->waitForCount(i + 1));
        // Transfer progress is mapped onto the range from 0.5 to 0.8, so 1 of 2 bytes gives 0.5 +
        // 0.3 * 0.5 = 0.65. The closing 0.8 is reported for a failure as well.
        world.holding->progress(i, 1, 2);
        world.holding->complete(i, c.code, c.error ? downloaderError(c.error) : nullptr);
        ASSERT_TRUE(local.waitForCompletion());
        StepRecorder::Result result = local.result();
        EXPECT_FALSE(result.ok);
        ASSERT_NE(result.error, nullptr);
        EXPECT_EQ(result.error->code(), c.expectedCode);
        EXPECT_EQ(result.error->domain(), "ToviLocalResErrorDomain");
        EXPECT_EQ(result.error->userInfo().at("LocalizedDescription"), c.text);
        EXPECT_EQ(local.progress(), std::vector<float>({0.5f, 0.65f, 0.8f}));
        EXPECT_EQ(record->downloadFilePath, "");  // a failed download names no file
        EXPECT_EQ(local.completions(), 1u);
    }
}

// The token on the load task is what a caller cancels through, so it has to be there as soon as
// the download is held and gone once the step has completed.
TEST_F(ResDownloadTest, TheLoadTaskHoldsTheTokenUntilItsDownloadCompletes) {
    auto record = world.record(ProcessorWorld::item("r", 3, kContent));
    start(record);
    ASSERT_TRUE(world.holding->waitForCount(1));
    std::shared_ptr<VELKDownloadTaskProtocol> token = record->loadTask->downloadToken();
    ASSERT_NE(token, nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<ToviFileDownloadToken>(token), nullptr);
    world.holding->complete(0, 200);
    ASSERT_TRUE(recorder.waitForCompletion());
    EXPECT_EQ(record->loadTask->downloadToken(), nullptr);
}

TEST_F(ResDownloadTest, TheCompletionClearsOnlyItsOwnToken) {
    auto record = world.record(ProcessorWorld::item("r", 3, kContent));
    start(record);
    ASSERT_TRUE(world.holding->waitForCount(1));
    // A later download of the load has put its own token in meanwhile.
    auto later = std::make_shared<FakeDownloadTask>(true, nullptr);
    // Completion must compare before it clears. Resetting the field blindly would wipe this newer
    // token and leave the later download with no way to be cancelled through the load task.
    record->loadTask->setDownloadToken(later);
    world.holding->complete(0, 200);
    ASSERT_TRUE(recorder.waitForCompletion());
    EXPECT_EQ(record->loadTask->downloadToken(), later);
}

TEST_F(ResDownloadTest, CancellingThroughTheTokenEndsTheStep) {
    auto record = world.record(ProcessorWorld::item("r", 3, kContent));
    start(record);
    ASSERT_TRUE(world.holding->waitForCount(1));
    // Cancelling is not a silent stop: it comes back as a completion with an error, so the step
    // still ends once and its caller is not left waiting.
    ASSERT_TRUE(record->loadTask->downloadToken()->cancel());
    ASSERT_TRUE(recorder.waitForCompletion());
    StepRecorder::Result result = recorder.result();
    EXPECT_FALSE(result.ok);
    ASSERT_NE(result.error, nullptr);
    EXPECT_EQ(result.error->code(), 2002);
    EXPECT_EQ(describe(result.error), std::string(kTransferPrefix) + "download cancelled");
    EXPECT_EQ(record->loadTask->downloadToken(), nullptr);
}

TEST_F(ResDownloadTest, UnsafeIdsAndPathsFailWithoutADownload) {
    struct Case {
        const char* name;
        std::string id;
        // A preset path takes the place of the one derived from the id, so it has to pass the same
        // check; the last two cases use the harmless id "r" to test just that.
        std::string presetPath;  // the record's downloadFilePath before the step
    };
    const std::vector<Case> cases = {
        {"parent", "..", ""},
        {"climbing", "../../escape", ""},
        {"nested", "a/b", ""},
        {"current", ".", ""},
        {"backslash", "a\\b", ""},
        {"preset path outside the root", "r", world.dir.file("elsewhere.zip")},
        {"preset path climbing out", "r", world.root() + "/../../../x.zip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = world.record(ProcessorWorld::item(c.id, 3, kContent));
        record->downloadFilePath = c.presetPath;
        StepRecorder local;
        auto processor = std::make_shared<ToviResDownloadProcessor>();
        local.run(*processor, record);
        // The refusal happens inside run(), before a lock or a download exists. That is also why
        // the progress holds 0.8 without the 0.5 that the other runs report first.
        ASSERT_EQ(local.completions(), 1u);
        StepRecorder::Result result = local.result();
        EXPECT_FALSE(result.ok);
        ASSERT_NE(result.error, nullptr);
        EXPECT_EQ(result.error->code(), 2002);
        EXPECT_EQ(result.error->domain(), "ToviLocalResErrorDomain");
        EXPECT_EQ(describe(result.error), "全量文件下载其他传输错误, unsafe download path");
        EXPECT_EQ(local.progress(), std::vector<float>{0.8f});
    }
    EXPECT_EQ(world.holding->count(), 0u);
    // Nothing was made outside the root, not even a lock file.
    EXPECT_FALSE(isPresent(world.param->downloadStorageRoot + "/tovi/A/escape_3.zip"));
    EXPECT_FALSE(isPresent(world.dir.file("elsewhere.zip.lock")));
}

// The URL is passed to the downloader as it is and has no say in the file name. The name comes
// from id and version, so u0 is saved as u0_3 plus an extension whatever dots or slashes its URL
// holds.
TEST_F(ResDownloadTest, AnyUrlStillDownloadsInsideTheRoot) {
    const std::vector<std::string> urls = {
        "http://cdn.example/a/../../../../etc/passwd",
        "http://cdn.example/x/..%2F..%2Fevil.sh?name=../../y#/../z",
        "http://cdn.example/file.zip/../../",
        "../../relative.zip",
    };
    for (size_t i = 0; i < urls.size(); ++i) {
        SCOPED_TRACE(urls[i]);
        auto item = ProcessorWorld::item("u" + std::to_string(i), 3, kContent);
        item->downloadUrl = urls[i];
        StepRecorder local;
        auto processor = std::make_shared<ToviResDownloadProcessor>();
        local.run(*processor, world.record(item));
        ASSERT_TRUE(world.holding->waitForCount(i + 1));
        const std::string savePath = world.holding->download(i).savePath;
        // rfind from position 0 is a prefix test. The prefix stops after the dot, so the extension
        // stays open.
        EXPECT_EQ(savePath.rfind(world.rootFile("u" + std::to_string(i) + "_3.")), 0u) << savePath;
        EXPECT_EQ(savePath.find(".."), std::string::npos) << savePath;
        EXPECT_EQ(world.holding->download(i).url, urls[i]);
        // Finishing the held download with any code ends this step before its processor goes out
        // of scope at the end of the iteration.
        world.holding->complete(i, 404);
        ASSERT_TRUE(local.waitForCompletion());
    }
}

class ResDownloadMultiProcessTest : public ResDownloadTest {
protected:
    ResDownloadMultiProcessTest() : ResDownloadTest(withSDK(true)) {}
};

// The lock belongs to the target path and spans the time the transfer is pending, so another
// process cannot write the same file halfway through. The 404 shows that a failure must release it
// too.
TEST_F(ResDownloadMultiProcessTest, TheLockIsHeldForTheWholeDownloadAndReleasedAtItsEnd) {
    auto record = world.record(ProcessorWorld::item("r", 3, kContent));
    const std::string path = ToviBaseProcessor::targetFilePath(record);
    start(record);
    ASSERT_TRUE(world.holding->waitForCount(1));
    EXPECT_FALSE(lockIsFree(path));
    world.holding->complete(0, 404);
    ASSERT_TRUE(recorder.waitForCompletion());
    EXPECT_TRUE(lockIsFree(path));
}

TEST_F(ResDownloadMultiProcessTest, ADownloadTheSchedulerDropsStillEndsTheStep) {
    auto record = world.record(ProcessorWorld::item("r", 3, kContent));
    const std::string path = ToviBaseProcessor::targetFilePath(record);
    start(record);
    ASSERT_TRUE(world.holding->waitForCount(1));
    // What the SDK's shutdown does: no completion will come for this download.
    ToviCenterHolder::fileDownloader()->cancelAllDownloads();
    // The dropped download brings no completion of its own, so the step has to notice the loss and
    // end itself. Without that the caller would wait forever and the path's lock would stay held.
    ASSERT_TRUE(recorder.waitForCompletion());
    StepRecorder::Result result = recorder.result();
    EXPECT_FALSE(result.ok);
    ASSERT_NE(result.error, nullptr);
    EXPECT_EQ(result.error->code(), 2002);
    EXPECT_EQ(describe(result.error), "全量文件下载其他传输错误, library is shutting down");
    // No 0.65 in between, since no bytes were reported: the run goes from its start value to its
    // end value.
    EXPECT_EQ(recorder.progress(), std::vector<float>({0.5f, 0.8f}));
    EXPECT_EQ(result.param, record);
    EXPECT_TRUE(lockIsFree(path));
    EXPECT_EQ(recorder.completions(), 1u);
}

TEST(ResDownloadWithoutSDKTest, NoDownloaderFailsAfterReleasingTheLock) {
    // startSDK is left at its default here, which gives a world without a file downloader; locking
    // is on so that the release can be observed.
    ProcessorWorld world([] {
        WorldOptions options;
        options.enableMultiProcess = true;
        return options;
    }());
    ASSERT_EQ(ToviCenterHolder::fileDownloader(), nullptr);
    auto record = world.record(ProcessorWorld::item("r", 3, kContent));
    auto step = std::make_shared<ToviResDownloadProcessor>();
    StepRecorder recorder;
    recorder.run(*step, record);
    ASSERT_EQ(recorder.completions(), 1u);
    StepRecorder::Result result = recorder.result();
    EXPECT_FALSE(result.ok);
    ASSERT_NE(result.error, nullptr);
    EXPECT_EQ(result.error->code(), 2002);
    EXPECT_EQ(describe(result.error), "全量文件下载其他传输错误, library is shutting down");
    EXPECT_EQ(recorder.progress(), std::vector<float>({0.5f, 0.8f}));
    // The step got as far as 0.5 before finding no downloader, so this early way out has to give
    // the lock back just as a finished download does.
    EXPECT_TRUE(lockIsFree(ToviBaseProcessor::targetFilePath(record)));
}

// Here the completion runs while the download call is still on the stack, so it clears the token
// before the step has one to store. Storing the returned token afterwards would leave the load
// task holding a finished download.
TEST(ResDownloadImmediateTest, ACompletionBeforeDownloadWithUrlReturnsLeavesNoToken) {
    struct Case {
        int code;
        bool ok;
    };
    for (const Case& c : std::vector<Case>{{200, true}, {404, false}}) {
        SCOPED_TRACE(c.code);
        WorldOptions options = withSDK();
        options.downloadProtocol = std::make_shared<ImmediateDownloadProtocol>(c.code, nullptr, true);
        ProcessorWorld world(options);
        auto record = world.record(ProcessorWorld::item("r", 3, kContent));
        auto step = std::make_shared<ToviResDownloadProcessor>();
        StepRecorder recorder;
        recorder.run(*step, record);
        ASSERT_EQ(recorder.completions(), 1u);
        EXPECT_EQ(recorder.result().ok, c.ok);
        // The finished download's token is not stored after the fact.
        EXPECT_EQ(record->loadTask->downloadToken(), nullptr);
    }
}

// A path chosen by the host's delegate is accepted outside the download root, unlike a preset path
// on the record. The wrong bytes must lead to a download into that same path, even with such a
// folder name.
TEST(ResDownloadHostLayoutTest, AHostLayoutMayPutFilesOutsideTheRootAndIsCheckedStrictly) {
    TempDir host;
    WorldOptions options = withSDK();
    // A folder named like archive clutter: the whole file is still read and compared.
    options.delegate = std::make_shared<FolderStorageDelegate>(host.file("__MACOSX"));
    ProcessorWorld world(options);
    auto record = world.record(ProcessorWorld::item("r", 3, kContent));
    const std::string path = host.file("__MACOSX/r_3.zip");
    writeFileMakingFolders(path, "wrong bytes");
    auto step = std::make_shared<ToviResDownloadProcessor>();
    StepRecorder recorder;
    recorder.run(*step, record);
    ASSERT_TRUE(world.holding->waitForCount(1));
    EXPECT_EQ(world.holding->download(0).savePath, path);
    world.holding->complete(0, 200);
    ASSERT_TRUE(recorder.waitForCompletion());
    EXPECT_TRUE(recorder.result().ok);
}

class ResDownloadBatchTest : public ResDownloadTest {
protected:
    std::shared_ptr<ToviProcessorParam> batchRecord(const std::string& id) {
        auto record = world.record(ProcessorWorld::item(id, 3, kContent));
        record->batchLoadContext = context;
        return record;
    }

    // Shared by the test's records and the test itself, which plays the rest of the batch by
    // removing ids from the waiting list.
    std::shared_ptr<ToviBatchLoadContext> context = std::make_shared<ToviBatchLoadContext>();
};

// The context holds each start block until all ids still waiting have handed one in. With a and b
// listed, a's block is parked; taking b off leaves just a, which is ready, so its download starts.
TEST_F(ResDownloadBatchTest, TheDownloadWaitsForTheBatchToStart) {
    context->addWaitDownloadTasks({"a", "b"});
    auto record = batchRecord("a");
    record->configItem->downloadOrder = 4;
    start(record);
    EXPECT_EQ(recorder.progress(), std::vector<float>{0.5f});
    EXPECT_EQ(world.holding->count(), 0u);
    context->removeWaitDownloadTask("b");  // the last missing one: the batch starts
    ASSERT_TRUE(world.holding->waitForCount(1));
    // The order set on the item before the wait still reaches the downloader once the parked block
    // runs.
    EXPECT_EQ(world.holding->download(0).priority, 4);
    world.holding->complete(0, 200);
    ASSERT_TRUE(recorder.waitForCompletion());
    EXPECT_TRUE(recorder.result().ok);
}

TEST_F(ResDownloadBatchTest, AStartBlockRunAfterTheProcessorWentDoesNothing) {
    context->addWaitDownloadTasks({"a", "b"});
    start(batchRecord("a"));
    // Drops the test's reference to the processor while its block is parked. The block must not
    // keep the processor alive, and when it runs later it neither downloads nor completes.
    step.reset();
    context->removeWaitDownloadTask("b");
    EXPECT_EQ(world.holding->count(), 0u);
    EXPECT_EQ(recorder.completions(), 0u);
}

TEST_F(ResDownloadBatchTest, AStartBlockTheBatchDropsEndsTheStep) {
    context->addWaitDownloadTasks({"a", "b"});
    start(batchRecord("a"));
    // The processor is still alive here, unlike in the test above, so losing the block has to end
    // the step with an error instead of leaving its caller waiting.
    context->removeWaitDownloadTask("a");  // drops the block a handed in
    ASSERT_TRUE(recorder.waitForCompletion());
    StepRecorder::Result result = recorder.result();
    EXPECT_FALSE(result.ok);
    ASSERT_NE(result.error, nullptr);
    EXPECT_EQ(result.error->code(), 2002);
    EXPECT_EQ(describe(result.error), "全量文件下载其他传输错误, batch download never started");
    EXPECT_EQ(recorder.progress(), std::vector<float>({0.5f, 0.8f}));
    EXPECT_EQ(world.holding->count(), 0u);
}

// ---- TryResDownload -----------------------------------------------------------------------------

TEST(TryResDownloadProcessorTest, TheSubChainIsResDownloadFileCheckUnzipInnerFileCheck) {
    std::vector<std::shared_ptr<ToviProcessorProtocol>> steps = ToviTryResDownloadProcessor::downloadProcessors();
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_NE(std::dynamic_pointer_cast<ToviResDownloadProcessor>(steps[0]), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<ToviFileCheckProcessor>(steps[1]), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<ToviUnzipProcessor>(steps[2]), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<ToviInnerFileCheckProcessor>(steps[3]), nullptr);
    // Separate instances keep one load's steps from sharing state with another's. The first list
    // is still alive, so a different address does mean a different object.
    EXPECT_NE(ToviTryResDownloadProcessor::downloadProcessors()[0], steps[0]);  // made anew each time
}

class TryResDownloadTest : public ::testing::Test {
protected:
    // A zip resource whose archive holds a.txt; the item lists its digest.
    std::shared_ptr<ToviConfigItem> zipItem() {
        const std::string archive = world.dir.file("archive.zip");
        writeZip(archive, {ZipEntry("a.txt", "inner a")});
        // The archive's bytes are kept so that a test can write them to the save path itself,
        // standing in for the transfer. The same bytes give the item its digest.
        zipBytes = readFile(archive);
        auto item = ProcessorWorld::item("z", 2, zipBytes);
        item->innerMd5["a.txt"] = ToviUtil::md5String("inner a");
        return item;
    }

    ProcessorWorld world{withSDK()};
    std::string zipBytes;
};

TEST_F(TryResDownloadTest, DownloadsChecksAndUnzipsThenPassesOn) {
    auto record = world.record(zipItem());
    auto step = std::make_shared<ToviTryResDownloadProcessor>();
    StepRecorder recorder;
    recorder.run(*step, record);
    // The step holds its sub-chain while work is pending, as nothing else in the test keeps it
    // alive; the completion lets go of it again, which the last check confirms.
    EXPECT_NE(step->subChain, nullptr);
    ASSERT_TRUE(world.holding->waitForCount(1));
    // The file must be in place before complete(), because the file check may run as soon as the
    // code 200 arrives.
    writeFileMakingFolders(world.holding->download(0).savePath, zipBytes);
    world.holding->complete(0, 200);
    ASSERT_TRUE(recorder.waitForCompletion());
    StepRecorder::Result result = recorder.result();
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.error, nullptr);
    EXPECT_EQ(result.param, record);
    EXPECT_EQ(recorder.progress(), std::vector<float>({0.5f, 0.8f, 0.9f, 0.95f, 1.0f}));
    EXPECT_EQ(record->downloadFilePath, world.rootFile("z_2.zip"));
    EXPECT_EQ(record->unzipFolderPath, world.rootFile("z_2"));
    EXPECT_EQ(readFile(world.rootFile("z_2/a.txt")), "inner a");
    EXPECT_EQ(step->subChain, nullptr);  // released with its completion
}

// The download itself succeeds with 200, so the failure comes from the digest check. Its code 2006
// reaches the caller unchanged, and the progress still ends at 1.0 although the unzip steps did
// not run.
TEST_F(TryResDownloadTest, AWrongDownloadFailsWithTheFileChecksError) {
    auto record = world.record(zipItem());
    auto step = std::make_shared<ToviTryResDownloadProcessor>();
    StepRecorder recorder;
    recorder.run(*step, record);
    ASSERT_TRUE(world.holding->waitForCount(1));
    writeFileMakingFolders(world.holding->download(0).savePath, "not the archive");
    world.holding->complete(0, 200);
    ASSERT_TRUE(recorder.waitForCompletion());
    StepRecorder::Result result = recorder.result();
    EXPECT_FALSE(result.ok);
    ASSERT_NE(result.error, nullptr);
    EXPECT_EQ(result.error->code(), 2006);
    EXPECT_EQ(recorder.progress(), std::vector<float>({0.5f, 0.8f, 1.0f}));
    // The rejected file is removed, so a later load cannot find it at the target path.
    EXPECT_FALSE(isPresent(world.rootFile("z_2.zip")));
}

TEST_F(TryResDownloadTest, OnThePoolEachSubStepTakesItsOperation) {
    auto item = ProcessorWorld::item("f", 1, kContent);
    item->noNeedUnZip = 1;
    auto record = world.record(item);
    writeFileMakingFolders(ToviBaseProcessor::targetFilePath(record), kContent);  // reused: no download
    auto pool = std::make_shared<CountingThreadPool>();
    // The pool is swapped before the step starts, so that the operations of all four sub-steps are
    // counted by this one.
    world.param->mediatorCenter->threadPool = pool;

    auto step = std::make_shared<ToviTryResDownloadProcessor>();
    StepRecorder recorder;
    step->processWithParam(record, ToviProcessorRunMode::Async, recorder.progressFunction(),
                           recorder.completionFunction());
    // In Async mode nothing completes until the queue is run by hand, even though the file is
    // already there to be reused.
    EXPECT_EQ(recorder.completions(), 0u);
    pool->runQueued();
    ASSERT_EQ(recorder.completions(), 1u);
    EXPECT_TRUE(recorder.result().ok);
    using Operation = CountingThreadPool::Operation;
    // One operation per sub-step in chain order: Network for the download, Default for the file
    // check, File for unzip and inner check. A reused file and noNeedUnZip save the work but not
    // the turn on the pool.
    EXPECT_EQ(pool->operations(),
              std::vector<Operation>({Operation::Network, Operation::Default, Operation::File, Operation::File}));
    // Reused and not unzipped: FileCheck's 0.8, then the sub-chain's end.
    EXPECT_EQ(recorder.progress(), std::vector<float>({0.8f, 1.0f}));
}

}  // namespace
}  // namespace tovi::test
