/*
 * Runs the platform layer's store calls against real files and shared memory: owner-only creation,
 * sizing, mapping, guarded access, byte-range locks and named counters. Each OpenFile is an open
 * of its own, so two on one path act as rival lock owners. The mapping tests give the file its
 * size before they map and touch it, because a page past the end of the file faults. The counter
 * test lets two opens and a forked child add to one value.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/Platform.h"
#include "support/TestSupport.h"

namespace {

namespace platform = tovi::platform;
using tovi::test::TempDir;

// Holds one open for the length of a scope; a failed open leaves kInvalidFile in handle. Keep one
// object per open, since a copy would close the same handle a second time.
struct OpenFile {
    explicit OpenFile(const std::string& path) : handle(platform::openOrCreateOwnerOnly(path, nullptr)) {}
    ~OpenFile() {
        if (handle != platform::kInvalidFile) platform::closeFile(handle, nullptr);
    }
    platform::FileHandle handle;
};

TEST(PlatformStoreFiles, CreatedOwnerOnlyAndNeverTruncated) {
    TempDir dir;
    const std::string path = dir.file("store");
    {
        OpenFile file(path);
        ASSERT_NE(file.handle, platform::kInvalidFile);
        ASSERT_TRUE(platform::writeAll(file.handle, "abc", 3, nullptr));
    }
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    OpenFile again(path);
    uint64_t size = 0;
    ASSERT_TRUE(platform::fileSize(again.handle, &size, nullptr));
    // The three bytes written through the first open are still there, so opening an existing store
    // does not truncate it.
    EXPECT_EQ(size, 3u);
}

TEST(PlatformStoreFiles, ResizeZeroFillAndMapping) {
    TempDir dir;
    OpenFile file(dir.file("data"));
    const uint64_t page = platform::pageSize();
    ASSERT_TRUE(platform::setFileSize(file.handle, page, nullptr));
    ASSERT_TRUE(platform::zeroFill(file.handle, 0, page, nullptr));
    auto* view = static_cast<unsigned char*>(platform::mapShared(file.handle, page, nullptr));
    ASSERT_NE(view, nullptr);
    view[10] = 0x5A;
    EXPECT_TRUE(platform::flushMapping(view, page, false, nullptr));
    EXPECT_TRUE(platform::flushMapping(view, page, true, nullptr));
    EXPECT_TRUE(platform::flushFileData(file.handle, nullptr));
    // Read through the file, not the view: a shared mapping's writes reach the file itself.
    EXPECT_EQ(tovi::test::readFile(dir.file("data"))[10], 0x5A);
    EXPECT_TRUE(platform::unmap(view, page, nullptr));
    int error = 0;
    // A mapping of length zero is refused with an error code, so an empty file has to be sized
    // first.
    EXPECT_EQ(platform::mapShared(file.handle, 0, &error), nullptr);
    EXPECT_NE(error, 0);
}

TEST(PlatformStoreFiles, FaultOnAShrunkMappingIsReportedNotFatal) {
    TempDir dir;
    OpenFile file(dir.file("data"));
    const uint64_t page = platform::pageSize();
    // Two pages, so that the second can be cut off while the first stays backed by the file.
    ASSERT_TRUE(platform::setFileSize(file.handle, 2 * page, nullptr));
    auto* view = static_cast<unsigned char*>(platform::mapShared(file.handle, 2 * page, nullptr));
    ASSERT_NE(view, nullptr);
    unsigned char byte = 0xFF;
    // byte starts as 0xFF, so the 0 below must come from the read: growing a file fills it with
    // zeros.
    ASSERT_TRUE(platform::guardedReadByte(view + page, &byte));
    EXPECT_EQ(byte, 0);

    // Another writer shrinks the file under our mapping.
    ASSERT_TRUE(platform::setFileSize(file.handle, page, nullptr));
    // Touching a mapped page that lies wholly past the end of the file raises SIGBUS, which would
    // end the process. The guarded calls return false instead, whether the lost page is the source
    // or the target.
    EXPECT_FALSE(platform::guardedReadByte(view + page, &byte));
    char buffer[64];
    EXPECT_FALSE(platform::guardedCopy(buffer, view + page + 8, sizeof(buffer)));
    EXPECT_FALSE(platform::guardedCopy(view + page, "x", 1));
    // The part still backed by the file works as before, also after a fault.
    EXPECT_TRUE(platform::guardedCopy(view, "ok", 2));
    EXPECT_EQ(std::memcmp(view, "ok", 2), 0);
    // The length is still two pages, as mapped, although the file is now one page long.
    platform::unmap(view, 2 * page, nullptr);
}

TEST(PlatformRangeLocks, SharedExclusiveDowngradeAndTryUpgrade) {
    TempDir dir;
    const std::string path = dir.file("meta");
    OpenFile a(path);
    OpenFile b(path);
    using platform::LockResult;
    using platform::RangeLock;
    // The file is empty; a range can be locked where there are no bytes.
    EXPECT_EQ(platform::lockRange(a.handle, RangeLock::Shared, 0, 1, false, nullptr), LockResult::Locked);
    EXPECT_EQ(platform::lockRange(b.handle, RangeLock::Shared, 0, 1, false, nullptr), LockResult::Locked);
    // Two sharers: neither can upgrade without waiting.
    EXPECT_EQ(platform::lockRange(a.handle, RangeLock::Exclusive, 0, 1, false, nullptr), LockResult::Busy);
    ASSERT_TRUE(platform::unlockRange(b.handle, 0, 1, nullptr));
    // a still holds its shared lock and asks again on the same range: the new kind replaces the
    // old one without an unlock.
    EXPECT_EQ(platform::lockRange(a.handle, RangeLock::Exclusive, 0, 1, false, nullptr), LockResult::Locked);
    EXPECT_EQ(platform::lockRange(b.handle, RangeLock::Shared, 0, 1, false, nullptr), LockResult::Busy);
    // Downgrade in one step: the other open may share at once.
    EXPECT_EQ(platform::lockRange(a.handle, RangeLock::Shared, 0, 1, false, nullptr), LockResult::Locked);
    EXPECT_EQ(platform::lockRange(b.handle, RangeLock::Shared, 0, 1, false, nullptr), LockResult::Locked);
    EXPECT_EQ(platform::lockRange(b.handle, RangeLock::Exclusive, 0, 1, false, nullptr), LockResult::Busy);
    ASSERT_TRUE(platform::unlockRange(a.handle, 0, 1, nullptr));
    EXPECT_EQ(platform::lockRange(b.handle, RangeLock::Exclusive, 0, 1, false, nullptr), LockResult::Locked);
    // Another byte is another lock.
    EXPECT_EQ(platform::lockRange(a.handle, RangeLock::Exclusive, 1, 1, false, nullptr), LockResult::Locked);
}

TEST(PlatformSharedCounter, CountsAcrossOpensAndProcesses) {
    // The process id keeps test runs at the same time from sharing a counter.
    const std::string name = "ToviTestCounter" + std::to_string(::getpid());
    int error = 0;
    EXPECT_EQ(platform::openSharedCounter(name, false, &error), nullptr) << "not created yet";
    platform::SharedCounter* first = platform::openSharedCounter(name, true, nullptr);
    ASSERT_NE(first, nullptr);
    platform::SharedCounter* second = platform::openSharedCounter(name, false, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(platform::readSharedCounter(first), 0);
    EXPECT_TRUE(platform::compareAndSetSharedCounter(first, 0, 1));
    // The value is 1 by now, so expecting 0 fails and must leave it unchanged; the increment below
    // then returns 2.
    EXPECT_FALSE(platform::compareAndSetSharedCounter(first, 0, 5));
    EXPECT_EQ(platform::incrementSharedCounter(second), 2);
    pid_t child = ::fork();
    // The child leaves through _exit, so it runs none of the parent's remaining tests, destructors
    // or exit handlers.
    if (child == 0) {
        // A forked child maps the same memory; exec is not needed for shared memory.
        platform::SharedCounter* own = platform::openSharedCounter(name, false, nullptr);
        for (int i = 0; i < 1000; ++i) platform::incrementSharedCounter(own);
        ::_exit(0);
    }
    for (int i = 0; i < 1000; ++i) platform::incrementSharedCounter(first);
    int status = 0;
    ::waitpid(child, &status, 0);
    // 2 from the steps above plus 1000 from each process. Increments that were not atomic could
    // lose some and end lower. The child must have been waited for before this read.
    EXPECT_EQ(platform::readSharedCounter(second), 2002);
    platform::closeSharedCounter(first);
    platform::closeSharedCounter(second);
    EXPECT_TRUE(platform::unlinkSharedCounter(name, nullptr));
    // A slash in the name is refused even when creation is allowed.
    EXPECT_EQ(platform::openSharedCounter("bad/name", true, &error), nullptr);
}

}  // namespace
