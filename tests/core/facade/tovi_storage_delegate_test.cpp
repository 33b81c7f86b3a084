#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/facade/ToviEndToEndWorld.h"
#include "core/local/LocalResFixture.h"
#include "tovi/ToviUtil.h"

namespace tovi::test {
namespace {

// Host files beside the delegate's paths of the resource's version 1, and one outside them all.
std::vector<std::string> hostFilesBeside(const std::string& id) {
    return {"keep.txt", "res/keep.txt", "res/" + id + "_1.zip.bak", "res/" + id + "_1.keep/x.txt",
            "res/" + id + "_2/f.txt", "res/" + id + "_2.zip"};
}

std::map<std::string, std::string> digestsOf(const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> digests;
    for (const auto& file : files) digests[file.first] = ToviUtil::md5String(file.second);
    return digests;
}

std::vector<ZipEntry> entriesOf(const std::map<std::string, std::string>& files) {
    std::vector<ZipEntry> entries;
    for (const auto& file : files) entries.emplace_back(file.first, file.second);
    return entries;
}

// A host delegate puts every file of the resource into a folder of its own, outside the library's
// roots. A check or unzip that fails removes what it left at the delegate's paths, as it does inside
// the library's root, so the next load (the server right again) starts afresh and succeeds; nothing
// else of the host goes.
TEST(ToviStorageDelegate, AFailedCheckOrUnzipRemovesItsPartialFilesWhereTheDelegatePutThem) {
    const std::map<std::string, std::string> kRight = {{"a.txt", "first file"}, {"b.txt", "second file"}};
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;
        std::map<std::string, std::string> innerDigests;
        std::string md5Override;
        int code;
        // The right package afterwards, with the item's inner digests listed or not.
        std::map<std::string, std::string> right;
        bool rightListsDigests;
    };
    const std::string wrongDigest = "00000000000000000000000000000000";
    const Case cases[] = {
        {"an entry that cannot be unzipped",
         {ZipEntry("a.txt", "first file"), ZipEntry::encrypted("b.txt", "second file", "secret")},
         digestsOf(kRight), "", 3001, kRight, true},
        {"an entry that cannot be unzipped, no inner digests",
         {ZipEntry("a.txt", "first file"), ZipEntry::encrypted("b.txt", "second file", "secret")},
         {}, "", 3001, kRight, false},
        {"an inner digest that does not match",
         entriesOf({{"a.txt", "first file"}, {"b.txt", "old second file"}}), digestsOf(kRight), "", 3002,
         kRight, true},
        {"a package digest that does not match", entriesOf(kRight), digestsOf(kRight), wrongDigest, 2006, kRight,
         true},
    };
    // One row; its assertions end the row only. Each row loads a resource of its own: the store of
    // the world's identity lives on in the process from one row to the next.
    auto run = [](const Case& c, const std::string& id) {
        const std::vector<std::string> hostFiles = hostFilesBeside(id);
        EndToEndWorld world;
        ASSERT_TRUE(world.started());
        TempDir host;
        world.param->depends.downloadStorageDelegate = std::make_shared<FolderStorageDelegate>(host.file("res"));
        for (const std::string& file : hostFiles) writeFileMakingFolders(host.file(file), "host " + file);
        const std::string folder = host.file("res/" + id + "_1");
        const std::string download = folder + ".zip";

        world.publishArchive(id, 1, c.entries, c.innerDigests, c.md5Override);
        std::shared_ptr<Tovi> tovi = world.start();
        ASSERT_NE(tovi, nullptr);
        LoadRecorder failed;
        tovi->loadRealtimeLatestWithId(id, failed.progress(), failed.completion());
        ASSERT_TRUE(failed.wait());
        EXPECT_FALSE(failed.success());
        ASSERT_NE(failed.error(), nullptr);
        EXPECT_EQ(failed.error()->code(), c.code);
        EXPECT_FALSE(isPresent(folder)) << "the partial folder stays behind";
        if (c.code != 3002) {
            EXPECT_FALSE(isPresent(download)) << "the failed download stays behind";
        }

        world.publishArchive(id, 1, entriesOf(c.right),
                             c.rightListsDigests ? digestsOf(c.right) : std::map<std::string, std::string>());
        LoadRecorder right;
        tovi->loadRealtimeLatestWithId(id, right.progress(), right.completion());
        ASSERT_TRUE(right.wait());
        ASSERT_TRUE(right.success()) << (right.error() ? right.error()->localizedDescription() : "");
        ASSERT_NE(right.model(), nullptr);
        EXPECT_EQ(right.model()->getLocalPath(), folder);
        for (const auto& file : c.right) EXPECT_EQ(readFile(folder + "/" + file.first), file.second) << file.first;

        for (const std::string& file : hostFiles) EXPECT_EQ(readFile(host.file(file)), "host " + file) << file;
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        run(cases[i], "r" + std::to_string(i));
    }
}

}  // namespace
}  // namespace tovi::test
