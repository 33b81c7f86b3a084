/*
 * Checks whole-file locks: how a lock file is opened, whom a held lock keeps out and what releases
 * it. OpenLock owns one open of a path, and two of them on the same path compete even inside one
 * process. A helper process plays the rival in one test and is steered line by line, so each side
 * acts only after the other has answered.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/Platform.h"
#include "support/TestSupport.h"

namespace {

namespace platform = tovi::platform;
using tovi::test::ChildProcess;
using tovi::test::TempDir;
using tovi::test::helperPath;

// Closes the handle at the end of the scope.
class OpenLock {
public:
    // A failed open does not throw: get() then returns kInvalidFile and error() holds the text, so
    // tests look at the handle first.
    explicit OpenLock(const std::string& path) : file_(platform::openLockFile(path, &error_)) {}
    ~OpenLock() {
        // Skips a handle that close() has already given up; its number may belong to another file
        // by now.
        if (file_ != platform::kInvalidFile) platform::closeFile(file_, nullptr);
    }
    // A copy would hold the same handle, and both destructors would close it.
    OpenLock(const OpenLock&) = delete;
    OpenLock& operator=(const OpenLock&) = delete;

    platform::FileHandle get() const { return file_; }
    const std::string& error() const { return error_; }
    platform::LockResult tryLock() const { return platform::tryLockWholeFile(file_, nullptr); }
    // Returns void because ASSERT_TRUE leaves the function with a plain return.
    void close() {
        ASSERT_TRUE(platform::closeFile(file_, nullptr));
        file_ = platform::kInvalidFile;
    }

private:
    // Must stay declared before file_: members are built in this order, and openLockFile writes
    // through &error_ while file_ is being initialized.
    std::string error_;
    platform::FileHandle file_;
};

TEST(PlatformLockFile, OpenCreatesAnEmptyFileAndNeverTruncates) {
    TempDir dir;
    const std::string fresh = dir.file("fresh.lock");
    {
        OpenLock lock(fresh);
        ASSERT_NE(lock.get(), platform::kInvalidFile) << lock.error();
        EXPECT_EQ(lock.tryLock(), platform::LockResult::Locked);
        EXPECT_TRUE(platform::unlockWholeFile(lock.get(), nullptr));
    }
    ASSERT_TRUE(std::filesystem::is_regular_file(fresh));
    // Still empty after a lock and an unlock, so neither stores anything in the file.
    EXPECT_EQ(std::filesystem::file_size(fresh), 0u);

    // A lock file someone else wrote into keeps its bytes through open, lock, unlock and close.
    const std::string used = dir.file("used.lock");
    tovi::test::writeFile(used, "held by another tool\n");
    {
        OpenLock lock(used);
        ASSERT_NE(lock.get(), platform::kInvalidFile) << lock.error();
        EXPECT_EQ(lock.tryLock(), platform::LockResult::Locked);
        EXPECT_TRUE(platform::unlockWholeFile(lock.get(), nullptr));
    }
    EXPECT_EQ(tovi::test::readFile(used), "held by another tool\n");
}

TEST(PlatformLockFile, OpenFailsWithATextForPathsThatCannotBeFiles) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("folder.lock"));
    // A missing parent, a folder in the way, an empty path and a path with a zero byte. The
    // explicit length 10 keeps that byte; a C call would see only "nul" and create that file.
    const std::string cases[] = {
        dir.file("missing/a.lock"),
        dir.file("folder.lock"),
        "",
        std::string("nul\0inside", 10),
    };
    for (const auto& path : cases) {
        SCOPED_TRACE(path);
        OpenLock lock(path);
        EXPECT_EQ(lock.get(), platform::kInvalidFile);
        EXPECT_FALSE(lock.error().empty());
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

TEST(PlatformLockFile, TwoOpensInOneProcessExcludeEachOther) {
    TempDir dir;
    const std::string path = dir.file("a.lock");
    OpenLock first(path);
    OpenLock second(path);
    ASSERT_NE(first.get(), platform::kInvalidFile);
    ASSERT_NE(second.get(), platform::kInvalidFile);

    EXPECT_EQ(first.tryLock(), platform::LockResult::Locked);
    // Taking it again through the handle that holds it is no conflict.
    EXPECT_EQ(first.tryLock(), platform::LockResult::Locked);
    int errorCode = 0;
    // Called directly because tryLock() drops the error code. Busy sets a code as well, so only
    // the result tells a conflict from a failure.
    EXPECT_EQ(platform::tryLockWholeFile(second.get(), &errorCode), platform::LockResult::Busy);
    EXPECT_NE(errorCode, 0);

    // The lock was taken twice but one unlock frees it: takes are not counted.
    ASSERT_TRUE(platform::unlockWholeFile(first.get(), nullptr));
    EXPECT_EQ(second.tryLock(), platform::LockResult::Locked);
    EXPECT_EQ(first.tryLock(), platform::LockResult::Busy);

    // Closing the holding handle releases its lock as well.
    second.close();
    EXPECT_EQ(first.tryLock(), platform::LockResult::Locked);
}

TEST(PlatformLockFile, ClosingAnotherDescriptorOfTheFileKeepsTheLock) {
    TempDir dir;
    const std::string path = dir.file("a.lock");
    OpenLock holder(path);
    ASSERT_EQ(holder.tryLock(), platform::LockResult::Locked);

    // A process-owned lock would be dropped by either close; this one belongs to the holder's open file.
    {
        OpenLock other(path);
        ASSERT_NE(other.get(), platform::kInvalidFile);
    }
    platform::FileHandle reader = platform::openForReading(path, nullptr);
    ASSERT_NE(reader, platform::kInvalidFile);
    ASSERT_TRUE(platform::closeFile(reader, nullptr));

    // A third open of the file; Busy proves that the lock outlived both closes.
    OpenLock contender(path);
    EXPECT_EQ(contender.tryLock(), platform::LockResult::Busy);
}

TEST(PlatformLockFile, AnotherProcessIsExcludedBothWays) {
    TempDir dir;
    const std::string path = dir.file("a.lock");
    OpenLock ours(path);
    ASSERT_EQ(ours.tryLock(), platform::LockResult::Locked);

    // Our lock is taken before the child starts, so its first answer has to be "busy".
    ChildProcess child({helperPath("tovi_lock_holder"), path});
    EXPECT_EQ(child.readLine(), "busy\n");

    ASSERT_TRUE(platform::unlockWholeFile(ours.get(), nullptr));
    // Sent only after the unlock; reading the reply then waits until the child has the lock, with
    // no sleep needed.
    child.writeLine("try");
    EXPECT_EQ(child.readLine(), "locked\n");
    EXPECT_EQ(ours.tryLock(), platform::LockResult::Busy);

    // The child's end releases its lock.
    child.writeLine("exit");
    // Wait for the child to end before trying, since it may hold the lock until then.
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(ours.tryLock(), platform::LockResult::Locked);
}

TEST(PlatformLockFile, InvalidHandleFailsWithoutCrashing) {
    int errorCode = 0;
    EXPECT_EQ(platform::tryLockWholeFile(platform::kInvalidFile, &errorCode), platform::LockResult::Failed);
    EXPECT_EQ(errorCode, EBADF);
    // Reset so that the next check can't pass on the code left by the first call.
    errorCode = 0;
    EXPECT_FALSE(platform::unlockWholeFile(platform::kInvalidFile, &errorCode));
    EXPECT_EQ(errorCode, EBADF);
    EXPECT_FALSE(platform::errorText(EBADF).empty());
}

}  // namespace
