/*
 * Apart from a table of thread kinds, runs single steps of a resource load against real files in a
 * temporary folder and checks what they leave behind: completion, progress, record and disk. A
 * test fills the record by hand the way earlier steps would, since those do not run here. The
 * download path and the unzip folder in that record connect file check, unzip, inner file check
 * and update. Steps run in Sync mode, so the completion is read straight after the run without
 * waiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/processor/ProcessorWorld.h"
#include "core/processor/ToviConfigAnalyzeProcessor.h"
#include "core/processor/ToviConfigFetchProcessor.h"
#include "core/processor/ToviFileCheckProcessor.h"
#include "core/processor/ToviInnerFileCheckProcessor.h"
#include "core/processor/ToviResDownloadProcessor.h"
#include "core/processor/ToviResUpdateProcessor.h"
#include "core/processor/ToviReturnFetchedConfigProcessor.h"
#include "core/processor/ToviTryResDownloadProcessor.h"
#include "core/processor/ToviUnzipProcessor.h"
#include "core/util/ToviFileHelper.h"
#include "core/util/WrittenFileDigests.h"
#include "platform/Platform.h"
#include "defaults/file/ZipTestArchive.h"
#include "tovi/ToviErrorCodes.h"

namespace tovi::test {
namespace {

constexpr const char* kContent = "downloaded bytes";

TEST(ProcessorThreadKindTest, EachStepNamesItsPoolOperation) {
    struct Case {
        const char* name;
        std::shared_ptr<ToviProcessorProtocol> step;
        int32_t kind;
    };
    const std::vector<Case> cases = {
        {"ConfigFetch", std::make_shared<ToviConfigFetchProcessor>(), 1},
        {"ConfigAnalyze", std::make_shared<ToviConfigAnalyzeProcessor>(), 0},
        {"ReturnFetchedConfig", std::make_shared<ToviReturnFetchedConfigProcessor>(), 0},
        {"TryResDownload", std::make_shared<ToviTryResDownloadProcessor>(), 0},
        {"ResDownload", std::make_shared<ToviResDownloadProcessor>(), 1},
        {"FileCheck", std::make_shared<ToviFileCheckProcessor>(), 0},
        {"Unzip", std::make_shared<ToviUnzipProcessor>(), 2},
        {"InnerFileCheck", std::make_shared<ToviInnerFileCheckProcessor>(), 2},
        {"ResUpdate", std::make_shared<ToviResUpdateProcessor>(), 2},
    };
    // Asks a freshly made step that has seen no record, so the number belongs to the step's class
    // and not to the load it will run.
    for (const Case& c : cases) EXPECT_EQ(c.step->threadKind(), c.kind) << c.name;
}

// ---- FileCheck ----------------------------------------------------------------------------------

TEST(FileCheckProcessorTest, AWrongFileFailsWithTheExpectedDigestAndIsRemoved) {
    ProcessorWorld world;
    struct Case {
        const char* name;
        bool encrypted;
        std::optional<std::string> onDisk;  // a file's content; none: nothing there
        bool folder;
        bool ok;
    };
    // A missing file and a folder at the file's path fail just like wrong content. The last two
    // rows are encrypted: "sealed" matches secretMd5 and passes, while the bytes that match the
    // plain md5 fail.
    const std::vector<Case> cases = {
        {"right file", false, std::string(kContent), false, true},
        {"wrong file", false, std::string("other"), false, false},
        {"missing file", false, std::nullopt, false, false},
        {"folder", false, std::nullopt, true, false},
        {"encrypted, secret digest", true, std::string("sealed"), false, true},
        {"encrypted, plain digest", true, std::string(kContent), false, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        auto item = ProcessorWorld::item("f" + std::to_string(i), 1, kContent);
        item->isEncrypted = c.encrypted ? 1 : 0;
        // Set in the unencrypted cases too, which shows that secretMd5 is ignored while
        // isEncrypted is 0: the right file passes by its md5 although it does not match "sealed".
        item->secretMd5 = ToviUtil::md5String("sealed");
        auto record = world.record(item);
        record->downloadFilePath = ToviBaseProcessor::targetFilePath(record);
        if (c.onDisk) writeFileMakingFolders(record->downloadFilePath, *c.onDisk);
        if (c.folder) std::filesystem::create_directories(record->downloadFilePath + "/x");
        const std::string expected = c.encrypted ? item->secretMd5 : item->md5;

        StepRecorder recorder;
        ToviFileCheckProcessor step;
        recorder.run(step, record);
        ASSERT_EQ(recorder.completions(), 1u);
        StepRecorder::Result result = recorder.result();
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(recorder.progress(), std::vector<float>{0.8f});
        if (c.ok) {
            EXPECT_EQ(result.error, nullptr);
            EXPECT_TRUE(isPresent(record->downloadFilePath));
        } else {
            ASSERT_NE(result.error, nullptr);
            EXPECT_EQ(result.error->code(), 2006);
            EXPECT_EQ(result.error->domain(), "ToviLocalResErrorDomain");
            // The text quotes the digest that was expected, secretMd5 for an encrypted item, and
            // not the one the file had.
            EXPECT_EQ(result.error->userInfo().at("LocalizedDescription"), "全量文件MD5校验失败，预期MD5:" + expected);
            EXPECT_FALSE(isPresent(record->downloadFilePath));
        }
    }
}

// A host's layout puts the file outside the root: the wrong file at the path the layout names goes,
// as it would inside the root, and nothing beside it; a path the layout does not name stays.
TEST(FileCheckProcessorTest, AWrongFileWhereTheHostsLayoutPutItFailsStrictlyAndGoesAlone) {
    TempDir host;
    WorldOptions options;
    // A folder named like archive clutter: the whole file is still read and compared.
    options.delegate = std::make_shared<FolderStorageDelegate>(host.file("__MACOSX"));
    ProcessorWorld world(options);
    // Neighbours in the same folder, one of them starting with the wrong file's whole name. They
    // catch a removal that works by folder or by prefix instead of by exact path.
    writeFileMakingFolders(host.file("__MACOSX/f_1.zip.bak"), "host");
    writeFileMakingFolders(host.file("__MACOSX/f_2.zip"), "host");
    auto record = world.record(ProcessorWorld::item("f", 1, kContent));
    record->downloadFilePath = ToviBaseProcessor::targetFilePath(record);
    ASSERT_EQ(record->downloadFilePath, host.file("__MACOSX/f_1.zip"));
    writeFileMakingFolders(record->downloadFilePath, "other");
    StepRecorder recorder;
    ToviFileCheckProcessor step;
    recorder.run(step, record);
    EXPECT_FALSE(recorder.result().ok);
    EXPECT_FALSE(isPresent(record->downloadFilePath));
    EXPECT_TRUE(isPresent(host.file("__MACOSX/f_1.zip.bak")));
    EXPECT_TRUE(isPresent(host.file("__MACOSX/f_2.zip")));

    // Set by someone else, not named by the layout: left alone.
    auto preset = world.record(ProcessorWorld::item("f", 1, kContent));
    // The same item as before, but this path is not what targetFilePath gives for the record, so
    // the check still fails on the content while the file survives.
    preset->downloadFilePath = host.file("elsewhere.zip");
    writeFileMakingFolders(preset->downloadFilePath, "other");
    StepRecorder presetRecorder;
    ToviFileCheckProcessor presetStep;
    presetRecorder.run(presetStep, preset);
    EXPECT_FALSE(presetRecorder.result().ok);
    EXPECT_TRUE(isPresent(preset->downloadFilePath));
}

// The digest the default downloader took while writing is compared only while it proves to be about
// the file as it is now, in a load that downloaded it, outside multi-process mode; otherwise the file
// is read. A recorded digest that differs from the file's own shows which of the two was compared.
TEST(FileCheckProcessorTest, TheDigestTakenWhileWritingStandsInForReadingOnlyWhileItProvesTheFile) {
    enum class Record { None, OtherDigest, OtherDigestOlderThanTheDownload, RightDigestThenFileChanged };
    struct Case {
        const char* name;
        Record record;
        bool multiProcess;
        bool downloaded;
        bool ok;
        bool recordCompared;  // the mismatch line names the recorded digest
    };
    // The file on disk is right in all rows but the last. A differing recorded digest therefore
    // makes the check fail where the record is compared (second row) and leaves it passing where
    // the file is read. The last row turns this round: the record alone would pass, so only
    // reading can catch the change.
    const std::vector<Case> cases = {
        {"no record: read", Record::None, false, true, true, false},
        {"a record of the file: compared, not read", Record::OtherDigest, false, true, false, true},
        {"multi-process mode: read", Record::OtherDigest, true, true, true, false},
        {"nothing downloaded in this load: read", Record::OtherDigest, false, false, true, false},
        {"a record from before the download: read", Record::OtherDigestOlderThanTheDownload, false, true, true,
         false},
        {"the file changed after the record: read, and the change caught", Record::RightDigestThenFileChanged, false,
         true, false, false},
    };
    const std::string otherDigest = ToviUtil::md5String("what the record says");
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        WorldOptions options;
        options.enableMultiProcess = c.multiProcess;
        ProcessorWorld world(options);
        auto item = ProcessorWorld::item("w" + std::to_string(i), 1, kContent);
        auto record = world.record(item);
        record->downloadFilePath = ToviBaseProcessor::targetFilePath(record);
        writeFileMakingFolders(record->downloadFilePath, kContent);
        WrittenFileDigests& digests = WrittenFileDigests::instance();
        // Taken before remember(), so a load carrying this mark accepts the digest as one made
        // during its download. A mark taken after remember(), as used below for the older record,
        // makes the same digest too old.
        const uint64_t older = digests.mark();
        platform::FileIdentity identity;
        ASSERT_TRUE(platform::fileIdentityAtPath(record->downloadFilePath, &identity));
        if (c.record != Record::None) {
            digests.remember(record->downloadFilePath, identity,
                             c.record == Record::RightDigestThenFileChanged ? item->md5 : otherDigest);
        }
        // Left unset, the mark says that this load downloaded nothing, and the file is read even
        // though a digest is stored.
        if (c.downloaded) record->downloadMark = c.record == Record::OtherDigestOlderThanTheDownload ? digests.mark() : older;
        std::string onDisk = kContent;
        if (c.record == Record::RightDigestThenFileChanged) {
            // Same length, another byte: what a writer in place leaves, a clock tick later (on a
            // system with coarse file times a change within the same tick could look the same).
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            onDisk[0] = 'D';
            writeFile(record->downloadFilePath, onDisk);
        }

        ScopedLogger logger;
        StepRecorder recorder;
        ToviFileCheckProcessor step;
        recorder.run(step, record);
        ASSERT_EQ(recorder.completions(), 1u);
        EXPECT_EQ(recorder.result().ok, c.ok);
        if (!c.ok) {
            // The error line names the digest that was compared, which is how a row tells reading
            // the file from using the record. For the changed file it is the md5 of "Downloaded
            // bytes", not of the recorded "downloaded bytes".
            const std::string compared = c.recordCompared ? otherDigest : ToviUtil::md5String(onDisk);
            EXPECT_EQ(logger->messages(VELKLogLevel::Error),
                      std::vector<std::string>{"File md5 verification failed: " + record->downloadFilePath +
                                               ", expected md5: " + item->md5 + ", file md5: " + compared});
            EXPECT_EQ(recorder.result().error->code(), 2006);
        }
        // Taken or dropped: a later check reads the file.
        EXPECT_EQ(digests.take(record->downloadFilePath, 0), "");
    }
}

// ---- Unzip --------------------------------------------------------------------------------------

class UnzipTest : public ::testing::Test {
protected:
    // The default argument lets the plain tests build the fixture without options, while a derived
    // fixture can pass its own. The options must arrive here because the world sets itself up in
    // its constructor.
    explicit UnzipTest(const WorldOptions& options = WorldOptions()) : world(options) {}

    // A downloaded zip of the resource, at its download path, holding a.txt.
    std::shared_ptr<ToviProcessorParam> downloadedZip(const std::string& id) {
        auto record = world.record(ProcessorWorld::item(id, 1, ""));
        record->downloadFilePath = ToviBaseProcessor::targetFilePath(record);
        std::filesystem::create_directories(std::filesystem::path(record->downloadFilePath).parent_path());
        writeZip(record->downloadFilePath, {ZipEntry("a.txt", "inner a")});
        return record;
    }

    StepRecorder::Result unzip(const std::shared_ptr<ToviProcessorParam>& record, StepRecorder& recorder) {
        ToviUnzipProcessor step;
        recorder.run(step, record);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns
        // a Result. Should the completion be missing, result() adds its own failure and gives an
        // empty Result.
        EXPECT_EQ(recorder.completions(), 1u);
        return recorder.result();
    }

    ProcessorWorld world;
};

TEST_F(UnzipTest, UnzipsIntoTheResourceFolder) {
    auto record = downloadedZip("z");
    StepRecorder recorder;
    StepRecorder::Result result = unzip(record, recorder);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.error, nullptr);
    // The folder is named by id and version, here z and 1. Later steps take it from the record, so
    // a successful unzip has to set it.
    EXPECT_EQ(record->unzipFolderPath, world.rootFile("z_1"));
    EXPECT_EQ(readFile(world.rootFile("z_1/a.txt")), "inner a");
    EXPECT_EQ(recorder.progress(), std::vector<float>{0.9f});
}

TEST_F(UnzipTest, AFileThatNeedsNoUnzippingPassesUntouched) {
    auto record = downloadedZip("z");
    record->configItem->noNeedUnZip = 1;
    StepRecorder recorder;
    StepRecorder::Result result = unzip(record, recorder);
    EXPECT_TRUE(result.ok);
    // Empty tells the following steps that there is no folder: the inner file check then passes at
    // once, and the update records the downloaded file itself as the local path.
    EXPECT_EQ(record->unzipFolderPath, "");
    EXPECT_EQ(recorder.progress(), std::vector<float>{});
    EXPECT_FALSE(isPresent(world.rootFile("z_1/a.txt")));
}

TEST_F(UnzipTest, AFilledFolderIsReusedAndAnEmptyOneFilled) {
    struct Case {
        const char* name;
        bool entry;  // the folder already holds one
        bool unzipped;
    };
    // Only content makes a folder count as already unzipped. The filled one must not receive
    // a.txt, while the empty one is extracted into; the record gets the folder in both cases.
    for (const Case& c : std::vector<Case>{{"filled", true, false}, {"empty", false, true}}) {
        SCOPED_TRACE(c.name);
        auto record = downloadedZip(c.name);
        const std::string folder = world.rootFile(std::string(c.name) + "_1");
        std::filesystem::create_directories(folder);
        if (c.entry) writeFileMakingFolders(folder + "/left.txt", "from before");
        StepRecorder recorder;
        StepRecorder::Result result = unzip(record, recorder);
        EXPECT_TRUE(result.ok);
        EXPECT_EQ(record->unzipFolderPath, folder);
        EXPECT_EQ(isPresent(folder + "/a.txt"), c.unzipped);
        EXPECT_EQ(recorder.progress(), std::vector<float>{0.9f});
    }
}

TEST_F(UnzipTest, AFailureRemovesFileAndFolderWithItsText) {
    struct Case {
        const char* name;
        bool fileWhereTheFolderGoes;
    };
    for (const Case& c : std::vector<Case>{{"broken archive", false}, {"a file at the folder's place", true}}) {
        SCOPED_TRACE(c.name);
        auto record = world.record(ProcessorWorld::item(c.fileWhereTheFolderGoes ? "p" : "b", 1, ""));
        record->downloadFilePath = ToviBaseProcessor::targetFilePath(record);
        const std::string folder = world.localResManager->unzipPath(record->configItem);
        if (c.fileWhereTheFolderGoes) {
            writeZip(record->downloadFilePath, {ZipEntry("a.txt", "inner a")});
            std::filesystem::remove_all(folder);  // the layout made it as a folder
            writeFileMakingFolders(folder, "a plain file");
        } else {
            writeFileMakingFolders(record->downloadFilePath, "no zip at all");
            std::filesystem::create_directories(folder);  // empty: unzipped into, not reused
        }
        // What the extractor says of it, for the expected text.
        TempDir probe;
        // Runs the extractor directly on the same input, so that its wording is not fixed here.
        // The broken archive goes to a scratch folder to keep the record's own folder empty; the
        // occupied folder must be the real one, since the plain file there is what makes the
        // extraction fail. This has to happen before the step, which removes the archive.
        std::shared_ptr<ToviError> expected =
            ToviFileImpl().unzipFileAtPath(record->downloadFilePath, c.fileWhereTheFolderGoes ? folder : probe.file("x"),
                                           true, "");
        ASSERT_NE(expected, nullptr);

        StepRecorder recorder;
        StepRecorder::Result result = unzip(record, recorder);
        EXPECT_FALSE(result.ok);
        ASSERT_NE(result.error, nullptr);
        EXPECT_EQ(result.error->code(), 3001);
        EXPECT_EQ(result.error->domain(), "ToviLocalResErrorDomain");
        EXPECT_EQ(describe(result.error), "解压失败, " + expected->localizedDescription());
        EXPECT_EQ(recorder.progress(), std::vector<float>({0.9f, 0.95f}));
        // Both go, so a later load finds neither the bad download nor a half-filled folder that
        // would be reused as already unzipped.
        EXPECT_FALSE(isPresent(record->downloadFilePath));
        EXPECT_FALSE(isPresent(folder));
        EXPECT_EQ(record->unzipFolderPath, "");
    }
}

class UnzipWithoutFileProtocolTest : public UnzipTest {
protected:
    // The options are built by a lambda called on the spot, since the base fixture, and with it
    // the world, is constructed before this constructor's body could change anything.
    UnzipWithoutFileProtocolTest() : UnzipTest([] {
        WorldOptions options;
        options.noFileProtocol = true;
        return options;
    }()) {}
};

// The zip itself is good; only the extractor is missing. The step treats that like a failed
// extraction, with the same code and prefix, and removes the download as well.
TEST_F(UnzipWithoutFileProtocolTest, TheMediatorsErrorBecomesTheUnzipFailure) {
    auto record = downloadedZip("z");
    StepRecorder recorder;
    StepRecorder::Result result = unzip(record, recorder);
    EXPECT_FALSE(result.ok);
    ASSERT_NE(result.error, nullptr);
    EXPECT_EQ(result.error->code(), 3001);
    EXPECT_EQ(describe(result.error), "解压失败, 注入类未实现DalvaFileProtocol必要方法");
    EXPECT_FALSE(isPresent(record->downloadFilePath));
}

// ---- InnerFileCheck -----------------------------------------------------------------------------

class InnerFileCheckTest : public ::testing::Test {
protected:
    // An unzipped resource: its zip at the download path and its folder holding a.txt and sub/b.txt.
    std::shared_ptr<ToviProcessorParam> unzipped(const std::string& id) {
        auto record = world.record(ProcessorWorld::item(id, 1, "zip"));
        record->downloadFilePath = ToviBaseProcessor::targetFilePath(record);
        writeFileMakingFolders(record->downloadFilePath, "zip");
        record->unzipFolderPath = world.localResManager->unzipPath(record->configItem);
        for (const std::string name : {"a.txt", "sub/b.txt"}) {
            writeFileMakingFolders(record->unzipFolderPath + "/" + name, "inner " + name);
            // Keys are paths relative to the unzipped folder, and the content is derived from the
            // key: innerMd5["sub/b.txt"] is the digest of "inner sub/b.txt".
            record->configItem->innerMd5[name] = ToviUtil::md5String("inner " + name);
        }
        return record;
    }

    ProcessorWorld world;
};

TEST_F(InnerFileCheckTest, ListedFilesDecideAndAFailureRemovesTheFolder) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> extra;  // added to (or replacing) the item's digests
        bool clear;                                // start from no digests at all
        bool ok;
    };
    // The fixture's own digests are right, so the extra entry alone decides a row. It either adds
    // a file, such as c.txt which is not on disk, or replaces a digest, as for a.txt. The row
    // without digests passes although both files exist: only listed files are looked at. The last
    // two keys point out of the folder and fail the check.
    const std::vector<Case> cases = {
        {"all files right", {}, false, true},
        {"no digests listed", {}, true, true},
        {"missing file", {{"c.txt", ToviUtil::md5String("c")}}, false, false},
        {"wrong digest", {{"a.txt", ToviUtil::md5String("other")}}, false, false},
        {"climbing key", {{"../escape.txt", ToviUtil::md5String("x")}}, false, false},
        {"absolute key", {{"/etc/hostname", ToviUtil::md5String("x")}}, false, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        auto record = unzipped("i" + std::to_string(i));
        if (c.clear) record->configItem->innerMd5.clear();
        for (const auto& entry : c.extra) record->configItem->innerMd5[entry.first] = entry.second;
        const std::string folder = record->unzipFolderPath;

        StepRecorder recorder;
        ToviInnerFileCheckProcessor step;
        recorder.run(step, record);
        ASSERT_EQ(recorder.completions(), 1u);
        StepRecorder::Result result = recorder.result();
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(recorder.progress(), std::vector<float>{0.95f});
        // The downloaded file stays in every case: its own digest passed.
        EXPECT_TRUE(isPresent(record->downloadFilePath));
        // A failed check removes the folder, so that the unzip step of a later load cannot take it
        // for a filled one and reuse it.
        EXPECT_EQ(isPresent(folder), c.ok);
        if (!c.ok) {
            ASSERT_NE(result.error, nullptr);
            EXPECT_EQ(result.error->code(), 3002);
            EXPECT_EQ(result.error->domain(), "ToviLocalResErrorDomain");
            EXPECT_EQ(describe(result.error), "解压后文件校验失败");
        }
    }
}

TEST_F(InnerFileCheckTest, NothingUnzippedPassesWithoutAStage) {
    auto record = world.record(ProcessorWorld::item("n", 1, kContent));
    record->downloadFilePath = ToviBaseProcessor::targetFilePath(record);
    writeFileMakingFolders(record->downloadFilePath, kContent);
    // Would fail if it were looked up, since a.txt does not exist. An empty unzipFolderPath makes
    // the step pass without comparing and without reporting progress.
    record->configItem->innerMd5["a.txt"] = ToviUtil::md5String("never checked");
    StepRecorder recorder;
    ToviInnerFileCheckProcessor step;
    recorder.run(step, record);
    ASSERT_EQ(recorder.completions(), 1u);
    EXPECT_TRUE(recorder.result().ok);
    EXPECT_EQ(recorder.progress(), std::vector<float>{});
}

TEST_F(InnerFileCheckTest, AFolderOutsideTheRootIsNeverRemoved) {
    auto record = unzipped("o");
    TempDir elsewhere;
    writeFileMakingFolders(elsewhere.file("a.txt"), "not it");
    // The digests still come from the fixture, so "not it" fails for a.txt. A failure normally
    // removes the folder named in the record; this one lies outside the root, so its files must
    // survive.
    record->unzipFolderPath = elsewhere.path();
    StepRecorder recorder;
    ToviInnerFileCheckProcessor step;
    recorder.run(step, record);
    EXPECT_FALSE(recorder.result().ok);
    EXPECT_TRUE(isPresent(elsewhere.file("a.txt")));
}

// ---- ResUpdate ----------------------------------------------------------------------------------

TEST(ResUpdateProcessorTest, RecordsPathsAndTimeStampAndSavesTheItem) {
    // The world and its stores live through all rows. Ids u0 to u3 keep their records apart, and
    // the log is cleared per row so that a line from an earlier row cannot satisfy the check at
    // the end.
    ProcessorWorld world;
    ScopedLogger log;
    struct Case {
        const char* name;
        bool unzippedFolder;
        bool fileExists;
        ToviLoadMode mode;
    };
    // Files on disk do not decide success: the third row completes well with the timestamp "0".
    // The Lock row is looked up below under Update, so both modes share one place, while a Task
    // load has a place of its own.
    const std::vector<Case> cases = {
        {"zip resource", true, true, ToviLoadMode::Update},
        {"single file", false, true, ToviLoadMode::Lock},
        {"nothing on disk", false, false, ToviLoadMode::Update},
        {"task load", false, true, ToviLoadMode::Task},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        log->clear();
        auto item = ProcessorWorld::item("u" + std::to_string(i), 1, kContent);
        auto record = world.record(item, c.mode, c.mode == ToviLoadMode::Task ? "job" : "");
        record->downloadFilePath = world.rootFile("u" + std::to_string(i) + "_1.zip");
        if (c.fileExists) writeFileMakingFolders(record->downloadFilePath, kContent);
        if (c.unzippedFolder) {
            record->unzipFolderPath = world.rootFile("u" + std::to_string(i) + "_1");
            writeFileMakingFolders(record->unzipFolderPath + "/a.txt", "a");
        }
        const std::string local = c.unzippedFolder ? record->unzipFolderPath : record->downloadFilePath;

        StepRecorder recorder;
        ToviResUpdateProcessor step;
        recorder.run(step, record);
        ASSERT_EQ(recorder.completions(), 1u);
        EXPECT_TRUE(recorder.result().ok);
        EXPECT_EQ(recorder.result().error, nullptr);
        EXPECT_EQ(recorder.progress(), std::vector<float>{});

        EXPECT_EQ(item->sourceRelativeLocalPath, record->downloadFilePath);
        EXPECT_EQ(item->relativeLocalPath, local);
        // Decimal text of the modification time of the local path, which for a zip is the folder's
        // and not the archive's.
        EXPECT_EQ(item->timestamp, c.fileExists ? std::to_string(ToviFileHelper::fileModifyTime(local)) : "0");
        // Needed besides the comparison above, which would also hold if fileModifyTime gave 0 for
        // a file that exists.
        if (c.fileExists) {
            EXPECT_NE(item->timestamp, "0");
        }
        // Recorded where its load mode belongs.
        std::shared_ptr<ToviConfigItem> saved =
            c.mode == ToviLoadMode::Task ? world.localResManager->configForMode(item->id, "job", ToviLoadMode::Task)
                                         : world.localResManager->configForMode(item->id, "", ToviLoadMode::Update);
        // Compares pointers: the manager hands back the very object that was loaded, with the
        // fields the step has just set.
        EXPECT_EQ(saved, item);
        if (c.mode == ToviLoadMode::Task) {
            // A task record must stay out of the ordinary lookup, where it would answer for loads
            // that name no task.
            EXPECT_EQ(world.localResManager->configForMode(item->id, "", ToviLoadMode::Update), nullptr);
        }
        EXPECT_TRUE(log->contains("res update success : appId=A_target=app_env=test, configItem: " + item->description()));
    }
}

// A record its store does not take fails the step: the load must not count as done.
TEST(ResUpdateProcessorTest, ARecordTheStoreRefusesFailsTheStep) {
    // A new world per mode, so the refusing store of one mode cannot affect the other.
    for (ToviLoadMode mode : {ToviLoadMode::Update, ToviLoadMode::Task}) {
        ProcessorWorld world;
        ScopedLogger log;
        const bool task = mode == ToviLoadMode::Task;
        // Only the store this mode writes to refuses: "A_app_test" for Update, the same name with
        // "_task" for Task. The refusal has to be on before the step runs.
        world.factory->storage(task ? "A_app_test_task" : "A_app_test")->refuseWrites(true);
        auto item = ProcessorWorld::item("u", 1, kContent);
        auto record = world.record(item, mode, task ? "job" : "");
        record->downloadFilePath = world.rootFile("u_1.zip");
        writeFileMakingFolders(record->downloadFilePath, kContent);

        StepRecorder recorder;
        ToviResUpdateProcessor step;
        recorder.run(step, record);
        ASSERT_EQ(recorder.completions(), 1u);
        EXPECT_FALSE(recorder.result().ok);
        ASSERT_NE(recorder.result().error, nullptr);
        EXPECT_EQ(recorder.result().error->code(), kToviErrorCodeRecordNotSaved);
        EXPECT_EQ(recorder.result().error->domain(), "ToviErrorDomain");
        EXPECT_EQ(recorder.result().error->userInfo().at("message"), kToviRecordNotSavedText);
        // The refused item must not be served from memory either; otherwise this process would
        // count the resource as loaded while nothing was stored.
        EXPECT_EQ(world.localResManager->configForMode("u", "job", mode), nullptr);
        EXPECT_TRUE(log->contains("res update failed, record not saved : appId=A_target=app_env=test, configItem: " +
                                  item->description()));
        EXPECT_TRUE(isPresent(record->downloadFilePath)) << "the files stay for a later load";
    }
}

}  // namespace
}  // namespace tovi::test
