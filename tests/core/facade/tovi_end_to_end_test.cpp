/*
 * Drives a facade through whole loads: publish, download, digest check, unzip and lookup. Each
 * test publishes a resource to an EndToEndWorld, starts a facade from that world and hands a
 * LoadRecorder's callbacks to a load call. The recorder's wait() has to return before its success,
 * error, model or progress values are read. The results are then checked against the files on
 * disk, the facade's status lookups and, in places, the world's request counts or log.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/facade/ToviEndToEndWorld.h"
#include "defaults/download/RawHttpServer.h"
#include "support/CompressedBody.h"
#include "tovi/ToviUtil.h"

namespace tovi::test {
namespace {

// Both versions use the same file names with different contents, so a folder still holding version
// 1 cannot pass for version 2. One file sits in a subfolder, so unzipping has to create folders as
// well.
const std::map<std::string, std::string> kSkinV1 = {{"skin.css", "body { color: red }"}, {"img/logo.txt", "logo"}};
const std::map<std::string, std::string> kSkinV2 = {{"skin.css", "body { color: blue }"}, {"img/logo.txt", "logo 2"}};

// The unzipped folder of a loaded model holds exactly the package's files.
void expectFiles(const std::shared_ptr<ToviModel>& model, const std::map<std::string, std::string>& files) {
    // A fatal assertion needs a void function and ends only this helper, not the test that called
    // it.
    ASSERT_NE(model, nullptr);
    const std::string folder = model->getLocalPath();
    for (const auto& file : files) EXPECT_EQ(readFile(folder + "/" + file.first), file.second) << file.first;
    EXPECT_TRUE(ToviUtil::checkInnerMD5ForFolder(folder, model->innerMd5));
}

TEST(ToviEndToEnd, AZipLoadsUnzipsAndVerifiesThenAnswersLocally) {
    EndToEndWorld world;
    ASSERT_TRUE(world.started());
    world.publishZip("skin", 1, kSkinV1);
    std::shared_ptr<Tovi> tovi = world.start();
    ASSERT_NE(tovi, nullptr);

    LoadRecorder first;
    tovi->loadLatestWithId("skin", first.progress(), first.completion());
    ASSERT_TRUE(first.wait());
    // A successful load may carry no error object, so the message is read only when there is one.
    ASSERT_TRUE(first.success()) << (first.error() ? first.error()->localizedDescription() : "");
    expectFiles(first.model(), kSkinV1);
    EXPECT_EQ(first.model()->version, 1);
    // The local names join id and version: "skin" and 1 give the folder skin_1, with the
    // downloaded package kept beside it as skin_1.zip.
    EXPECT_EQ(first.model()->getLocalPath(), world.appRoot() + "/skin_1");
    EXPECT_EQ(first.model()->getSourceLocalPath(), world.appRoot() + "/skin_1.zip");
    const std::vector<float> progress = first.progressValues();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), 0.0f);
    EXPECT_EQ(progress.back(), 1.0f);
    // The count covers the world's whole life, not one load. It is checked again after the second
    // load, where another download would make it 2.
    EXPECT_EQ(world.requestsFor(world.zipPath("skin", 1)), 1);

    // A Lock load answers from the local copy at once, with progress 1.0 only, and pins it.
    LoadRecorder second;
    tovi->loadWithId("skin", second.progress(), second.completion());
    ASSERT_TRUE(second.wait());
    EXPECT_TRUE(second.success());
    EXPECT_EQ(second.progressValues(), std::vector<float>{1.0f});
    expectFiles(second.model(), kSkinV1);
    EXPECT_EQ(tovi->resStatusWithId("skin"), ToviLocalResStatus::Current);
    ASSERT_NE(tovi->resWithId("skin"), nullptr);
    EXPECT_EQ(world.requestsFor(world.zipPath("skin", 1)), 1);
}

TEST(ToviEndToEnd, ANewVersionOnTheServerIsPickedUp) {
    EndToEndWorld world;
    ASSERT_TRUE(world.started());
    world.publishZip("skin", 1, kSkinV1);
    std::shared_ptr<Tovi> tovi = world.start();
    LoadRecorder first;
    tovi->loadLatestWithId("skin", first.progress(), first.completion());
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(first.success());

    world.publishZip("skin", 2, kSkinV2);
    // Publishing changes only what the server offers. The status is judged against the config the
    // client already holds, so version 1 still counts as current here.
    EXPECT_EQ(tovi->resStatusWithId("skin"), ToviLocalResStatus::Current);  // the client still holds 1
    LoadRecorder latest;
    // The realtime variant has to learn of version 2 within this call, as the facade is neither
    // restarted nor told to update its configs.
    tovi->loadRealtimeLatestWithId("skin", latest.progress(), latest.completion());
    ASSERT_TRUE(latest.wait());
    ASSERT_TRUE(latest.success()) << (latest.error() ? latest.error()->localizedDescription() : "");
    EXPECT_EQ(latest.model()->version, 2);
    expectFiles(latest.model(), kSkinV2);
    EXPECT_EQ(tovi->resStatusWithId("skin"), ToviLocalResStatus::Current);
    ASSERT_NE(tovi->latestResWithId("skin"), nullptr);
    EXPECT_EQ(tovi->latestResWithId("skin")->version, 2);
}

TEST(ToviEndToEnd, AWrongDigestFailsAndLeavesNothingBehind) {
    EndToEndWorld world;
    ASSERT_TRUE(world.started());
    const std::string wrong = "00000000000000000000000000000000";
    // The override replaces only the published digest; the zip itself is intact. The load
    // therefore gets through its download and fails at the comparison.
    world.publishZip("skin", 1, kSkinV1, wrong);
    std::shared_ptr<Tovi> tovi = world.start();
    LoadRecorder load;
    tovi->loadLatestWithId("skin", load.progress(), load.completion());
    ASSERT_TRUE(load.wait());
    EXPECT_FALSE(load.success());
    ASSERT_NE(load.error(), nullptr);
    EXPECT_EQ(load.error()->code(), 2006);
    EXPECT_EQ(load.error()->domain(), kToviLocalResErrorDomain);
    // The text says that the MD5 check of the full file failed and ends with the digest that was
    // expected, not the one computed.
    EXPECT_EQ(load.error()->localizedDescription(), "全量文件MD5校验失败，预期MD5:" + wrong);
    EXPECT_EQ(load.model(), nullptr);
    // No file anywhere below the root: the download is gone. The layout makes the resource's (empty)
    // folder when it names the download path; nothing is in it.
    for (const std::string& name : world.appRootEntries()) {
        const std::string path = world.appRoot() + "/" + name;
        // is_empty is also true for a file of zero bytes, so the is_directory test is what makes
        // an empty leftover file fail.
        EXPECT_TRUE(std::filesystem::is_directory(path) && std::filesystem::is_empty(path)) << name;
    }
    // The config still knows the id, so the answer is NotDownloaded; an id without any config
    // gives NotFound.
    EXPECT_EQ(tovi->resStatusWithId("skin"), ToviLocalResStatus::NotDownloaded);
}

// A resource published as a ".gz" file, which the server labels with its coding (as stock static
// servers do): the library asks for no coding, so it stores the file as published and its digest
// matches.
TEST(ToviEndToEnd, AGzipFileLabelledWithItsCodingLoadsAsPublished) {
    EndToEndWorld world;
    ASSERT_TRUE(world.started());
    std::string tar(64 * 1024, '\0');
    // The text has 11 characters, so i % 11 runs from 0 to 10 and never picks the terminating NUL;
    // i = 11 starts again at 'u'.
    for (size_t i = 0; i < tar.size(); ++i) tar[i] = static_cast<char>("ustar data "[i % 11]);
    const std::string published = gzipped(tar);
    world.publishLabelledFile("data", 1, "data_1.tar.gz", published, "gzip");
    std::shared_ptr<Tovi> tovi = world.start();
    LoadRecorder load;
    tovi->loadLatestWithId("data", load.progress(), load.completion());
    ASSERT_TRUE(load.wait());
    ASSERT_TRUE(load.success()) << (load.error() ? load.error()->localizedDescription() : "");
    ASSERT_NE(load.model(), nullptr);
    // The path names a file here, not an unzipped folder. Comparing with the compressed bytes
    // rather than with tar shows that nothing was decoded on the way.
    EXPECT_EQ(readFile(load.model()->getLocalPath()), published);
    EXPECT_EQ(ToviUtil::md5File(load.model()->getLocalPath()), ToviUtil::md5String(published));
    EXPECT_EQ(tovi->resStatusWithId("data"), ToviLocalResStatus::Current);
}

// A download that gets no response fails as it always did, and the library's log says why, with
// the host of the URL and never its query.
TEST(ToviEndToEnd, WhyADownloadGotNoResponseReachesTheLog) {
    EndToEndWorld world;
    ASSERT_TRUE(world.started());
    tovi::test::RawHttpServer closing([](tovi::test::RawHttpServer::Connection& c) {
        // The header promises 100 body bytes but only the three of "cut" follow, so the transfer
        // ends short although the status line says 200.
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ncut");
    });
    ASSERT_TRUE(closing.listening());
    const std::string host = "127.0.0.1:" + std::to_string(closing.port());
    // The query carries a marker text that the last loop looks for in the error lines.
    world.publishItem("cut", 1, "0123456789abcdef0123456789abcdef", "http://" + host + "/cut.bin?token=s3cret-query");
    std::shared_ptr<Tovi> tovi = world.start();
    LoadRecorder load;
    tovi->loadLatestWithId("cut", load.progress(), load.completion());
    ASSERT_TRUE(load.wait());
    EXPECT_FALSE(load.success());
    ASSERT_NE(load.error(), nullptr);
    EXPECT_EQ(load.error()->code(), 2001);
    const std::vector<std::string> errors = world.logger->messages(VELKLogLevel::Error);
    // Whole lines are compared, so a line with the path or query added would not count, and the
    // same line logged twice would give 2.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), "Failed to download from " + host + ": connection closed early"),
              1);
    for (const std::string& message : errors) EXPECT_EQ(message.find("s3cret-query"), std::string::npos) << message;
}

}  // namespace
}  // namespace tovi::test
