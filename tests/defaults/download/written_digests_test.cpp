#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/util/WrittenFileDigests.h"
#include "defaults/download/DownloadTestSupport.h"
#include "support/DigestLeversGuard.h"
#include "support/ReferenceBytes.h"
#include "support/TestHttpServer.h"
#include "support/TestSupport.h"

// The default downloader's digest of what it wrote, as the file check of the same load takes it:
// the digest of the file's bytes, and only while the file is provably the one that was hashed.

namespace tovi::test {
namespace {



WrittenFileDigests& digests() { return WrittenFileDigests::instance(); }

class WrittenDigests : public ::testing::Test {
protected:
    void SetUp() override {
        server_.server().Get(R"(/size/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            const size_t size = std::stoul(req.matches[1]);
            res.set_content(patternBytes(size, static_cast<uint32_t>(size) + 7), "application/octet-stream");
        });
        // Pauses longer than the digest's follower waits between blocks, so its thread lets go.
        server_.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(kSlowSize, "application/octet-stream",
                                     [](size_t offset, size_t length, httplib::DataSink& sink) {
                                         std::this_thread::sleep_for(std::chrono::milliseconds(60));
                                         const std::string body = patternBytes(kSlowSize, 99);
                                         const size_t n = std::min<size_t>(length, 64 * 1024);
                                         sink.write(body.data() + offset, n);
                                         return true;
                                     });
        });
        server_.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("no such file", "text/plain");
        });
        ASSERT_TRUE(server_.start());
    }

    static constexpr size_t kSlowSize = 5 * 64 * 1024 + 123;

    // Downloads size bytes to the path and answers whether the completion said 200.
    bool download(size_t size, const std::string& path) {
        auto record = runDownload(server_.url("/size/" + std::to_string(size)), path);
        return record->completionCount() == 1 && record->code == 200 && !record->error;
    }

    TestHttpServer server_;
    TempDir dir_;
};

TEST_F(WrittenDigests, TheDigestIsThatOfTheFileAsWritten) {
    DigestLeversGuard levers(true, true, true);
    // Around the writer's buffer (256 KiB) and the receive block (64 KiB).
    for (size_t size : std::vector<size_t>{0, 1, 65535, 65536, 262143, 262144, 262145, 3 * 1000 * 1000 + 17}) {
        SCOPED_TRACE(size);
        const std::string path = dir_.file("d" + std::to_string(size) + "/file.zip");
        const uint64_t mark = digests().mark();
        ASSERT_TRUE(download(size, path));
        const std::string expected = referenceMd5(patternBytes(size, static_cast<uint32_t>(size) + 7));
        ASSERT_EQ(referenceMd5(readFile(path)), expected);
        EXPECT_EQ(digests().take(path, mark), expected);
        // Taken once.
        EXPECT_EQ(digests().take(path, mark), "");
    }
}

TEST_F(WrittenDigests, ASlowTransferIsHashedWholeByTheDownloadsOwnThread) {
    DigestLeversGuard levers(true, true, true);
    const std::string path = dir_.file("slow.zip");
    const uint64_t mark = digests().mark();
    auto record = runDownload(server_.url("/slow"), path);
    ASSERT_EQ(record->code, 200);
    ASSERT_EQ(readFile(path), patternBytes(kSlowSize, 99));
    EXPECT_EQ(digests().take(path, mark), referenceMd5(patternBytes(kSlowSize, 99)));
}

TEST_F(WrittenDigests, NothingIsRecordedWithoutACompleteFileOrWithTheLeverOff) {
    {
        DigestLeversGuard levers(true, true, true);
        const std::string path = dir_.file("missing.zip");
        const uint64_t mark = digests().mark();
        auto record = runDownload(server_.url("/missing"), path);
        EXPECT_EQ(record->code, 404);
        EXPECT_EQ(digests().take(path, mark), "");
    }
    DigestLeversGuard levers(false, true, true);
    const std::string path = dir_.file("unhashed.zip");
    const uint64_t mark = digests().mark();
    ASSERT_TRUE(download(1000, path));
    EXPECT_EQ(digests().take(path, mark), "");
}

// Whatever happens to the file after the download, its record is trusted only while the file
// keeps the identity it had when its last byte was written.
TEST_F(WrittenDigests, AFileChangedAfterTheDownloadIsNotTakenForTheOneHashed) {
    DigestLeversGuard levers(true, true, true);
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> change;
        bool trusted;
    };
    auto sameTimes = [](const std::string& path, const std::function<void()>& write) {
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        write();
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    const Case cases[] = {
        {"left alone", [](const std::string&) {}, true},
        {"bytes changed in place, length and modification time kept",
         [&](const std::string& path) {
             sameTimes(path, [&] {
                 std::string bytes = readFile(path);
                 bytes[bytes.size() / 2] = static_cast<char>(~bytes[bytes.size() / 2]);
                 const int fd = ::open(path.c_str(), O_WRONLY);
                 ASSERT_GE(fd, 0);
                 ASSERT_EQ(::pwrite(fd, bytes.data() + bytes.size() / 2, 1, static_cast<off_t>(bytes.size() / 2)), 1);
                 ::close(fd);
             });
         },
         false},
        {"appended to", [](const std::string& path) { writeFile(path, readFile(path) + "x"); }, false},
        {"truncated and written again", [](const std::string& path) { writeFile(path, readFile(path)); }, false},
        {"replaced by a copy of itself",
         [](const std::string& path) {
             writeFile(path + ".copy", readFile(path));
             ASSERT_EQ(::rename((path + ".copy").c_str(), path.c_str()), 0);
         },
         false},
        {"touched", [](const std::string& path) { ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0); },
         false},
        {"removed", [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); }, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.file("changed" + std::to_string(n++) + ".zip");
        const uint64_t mark = digests().mark();
        ASSERT_TRUE(download(200 * 1000, path));
        // A clock tick later: on a system with coarse file times a change within the tick of the
        // last write could keep every time (the identity's known limit).
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c.change(path);
        EXPECT_EQ(digests().take(path, mark), c.trusted ? referenceMd5(patternBytes(200 * 1000, 200 * 1000 + 7)) : "");
    }
}

TEST_F(WrittenDigests, OnlyARecordNewerThanTheLoadsMarkIsTaken) {
    DigestLeversGuard levers(true, true, true);
    const std::string path = dir_.file("again.zip");
    const uint64_t before = digests().mark();
    ASSERT_TRUE(download(5000, path));
    // A load that starts after this download (its own download not yet written) finds no digest.
    const uint64_t after = digests().mark();
    EXPECT_EQ(digests().take(path, after), "");
    // The record went with that attempt, so the earlier mark finds nothing either.
    EXPECT_EQ(digests().take(path, before), "");

    // A newer download of the path replaces the record with its own.
    ASSERT_TRUE(download(6000, path));
    ASSERT_TRUE(download(7000, path));
    EXPECT_EQ(digests().take(path, before), referenceMd5(patternBytes(7000, 7007)));
}

TEST(WrittenFileDigestsTable, KeepsAtMostItsBoundAndForgetsByPath) {
    TempDir dir;
    const uint64_t mark = digests().mark();
    const size_t extra = 5;
    platform::FileIdentity identity;
    std::vector<std::string> paths;
    for (size_t i = 0; i < WrittenFileDigests::kMaxRecords + extra; ++i) {
        paths.push_back(dir.file("f" + std::to_string(i)));
        writeFile(paths.back(), std::to_string(i));
        ASSERT_TRUE(platform::fileIdentityAtPath(paths.back(), &identity));
        digests().remember(paths.back(), identity, referenceMd5(std::to_string(i)));
    }
    EXPECT_LE(digests().sizeForTesting(), WrittenFileDigests::kMaxRecords);
    // The oldest went first.
    EXPECT_EQ(digests().take(paths.front(), mark), "");
    EXPECT_EQ(digests().take(paths.back(), mark), referenceMd5(std::to_string(paths.size() - 1)));
    digests().forget(paths[paths.size() - 2]);
    EXPECT_EQ(digests().take(paths[paths.size() - 2], mark), "");
    EXPECT_EQ(digests().take(paths[extra + 1], mark), referenceMd5(std::to_string(extra + 1)));
}

}  // namespace
}  // namespace tovi::test
