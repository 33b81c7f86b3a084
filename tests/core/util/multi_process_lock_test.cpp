#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/util/MultiProcessFileOperateSynchronizer.h"
#include "platform/Platform.h"
#include "support/TestSupport.h"

namespace {

namespace platform = tovi::platform;
using tovi::test::ChildProcess;
using tovi::test::LoggedLine;
using tovi::test::ScopedLogger;
using tovi::test::TempDir;
using tovi::test::helperPath;
using Policy = MultiProcessFileOperateSynchronizer::RetryPolicy;

constexpr const char* kGetHandleFunction = "MultiProcessFileOperateSynchronizer::getLockFileHandle";
constexpr const char* kLockFunction = "MultiProcessFileOperateSynchronizer::lockFileOperate";
constexpr const char* kUnlockFunction = "MultiProcessFileOperateSynchronizer::unlockFileOperate";

struct Expected {
    VELKLogLevel level;
    std::string function;
    std::string message;
};

void expectLines(const std::vector<LoggedLine>& lines, const std::vector<Expected>& expected) {
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i].message, expected[i].message);
        EXPECT_EQ(lines[i].level, expected[i].level);
        EXPECT_EQ(lines[i].function, expected[i].function);
        EXPECT_EQ(lines[i].tag, "[Tovi]");
    }
}

Expected openLine(const std::string& channel, const std::string& lockFile) {
    return {VELKLogLevel::Info, kGetHandleFunction,
            "MultiProcFileOptLock getLockChannel: " + channel + ", lockFilePath = " + lockFile};
}
Expected successLine(const std::string& channel) {
    return {VELKLogLevel::Info, kLockFunction, "MultiProcFileOptLock Lock File Success: " + channel};
}
Expected failLine(const std::string& channel) {
    return {VELKLogLevel::Error, kLockFunction, "MultiProcFileOptLock Lock File Fail: " + channel + ", sleep for get null lock"};
}
Expected timeoutLine(const std::string& channel, int count) {
    return {VELKLogLevel::Info, kLockFunction,
            "MultiProcFileOptLock Lock File: " + channel + ", break for timeout sleepCount = " + std::to_string(count)};
}
Expected unlockLine(const std::string& channel) {
    return {VELKLogLevel::Error, kUnlockFunction, "MultiProcFileOptLock Unlock File: " + channel};
}

// Descriptors of this process open on the file; shows whether a handle was kept or leaked.
int openDescriptorsOn(const std::string& path) {
    std::error_code ec;
    const auto target = std::filesystem::canonical(path, ec);
    if (ec) return 0;
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkError;
        if (std::filesystem::read_symlink(entry.path(), linkError) == target) ++count;
    }
    return count;
}

// Whether someone else holds the lock on the file (tried through a fresh open, released at once).
bool heldElsewhere(const std::string& lockFile) {
    platform::FileHandle file = platform::openLockFile(lockFile, nullptr);
    if (file == platform::kInvalidFile) return false;
    const bool busy = platform::tryLockWholeFile(file, nullptr) == platform::LockResult::Busy;
    platform::closeFile(file, nullptr);
    return busy;
}

// Polls until the condition holds; false after ten seconds (a hung child, not a slow machine).
template <typename Condition>
bool waitFor(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

size_t countOf(const std::vector<std::string>& messages, const std::string& message) {
    return static_cast<size_t>(std::count(messages.begin(), messages.end(), message));
}

// Short retries for every test; the process-wide policy is put back afterwards.
class MultiProcessLock : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = MultiProcessFileOperateSynchronizer::retryPolicy();
        setPolicy(3, std::chrono::milliseconds(5));
    }
    void TearDown() override { MultiProcessFileOperateSynchronizer::setRetryPolicyForTesting(saved_.tries, saved_.interval); }

    static void setPolicy(int tries, std::chrono::milliseconds interval) {
        MultiProcessFileOperateSynchronizer::setRetryPolicyForTesting(tries, interval);
    }

    TempDir dir_;

private:
    Policy saved_;
};

TEST(MultiProcessLockPolicy, DefaultsToTwentyTriesOneSecondApartAndClampsOverrides) {
    const Policy defaults = MultiProcessFileOperateSynchronizer::retryPolicy();
    EXPECT_EQ(defaults.tries, 20);
    EXPECT_EQ(defaults.interval, std::chrono::milliseconds(1000));

    MultiProcessFileOperateSynchronizer::setRetryPolicyForTesting(0, std::chrono::milliseconds(-5));
    const Policy clamped = MultiProcessFileOperateSynchronizer::retryPolicy();
    EXPECT_EQ(clamped.tries, 1);
    EXPECT_EQ(clamped.interval, std::chrono::milliseconds(0));
    MultiProcessFileOperateSynchronizer::setRetryPolicyForTesting(defaults.tries, defaults.interval);
}

TEST_F(MultiProcessLock, DisabledObjectDoesNothingAndCreatesNoFile) {
    ScopedLogger logger;
    const std::string path = dir_.file("a.zip");
    {
        MultiProcessFileOperateSynchronizer sync("res", path, false);
        sync.lockFileOperate();
        EXPECT_FALSE(sync.holdsLock());
        sync.unlockFileOperate();
        sync.lockFileOperate();
    }
    EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
    EXPECT_TRUE(logger->lines().empty());
}

TEST_F(MultiProcessLock, FirstLockCreatesTheLockFileAndUnlockKeepsIt) {
    struct Case {
        const char* name;
        bool folder;           // the protected path is a folder: its lock file lies beside it
        const char* existing;  // content of a lock file that is already there, or null
    };
    const Case cases[] = {
        {"a.zip", false, nullptr},
        {"unzipped", true, nullptr},
        {"b.zip", false, "left by an older run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogger logger;
        const std::string path = dir_.file(c.name);
        const std::string lockFile = path + ".lock";
        if (c.folder) std::filesystem::create_directory(path);
        if (c.existing) tovi::test::writeFile(lockFile, c.existing);

        MultiProcessFileOperateSynchronizer sync("res-1", path, true);
        sync.lockFileOperate();
        EXPECT_TRUE(sync.holdsLock());
        ASSERT_TRUE(std::filesystem::is_regular_file(lockFile));
        EXPECT_TRUE(heldElsewhere(lockFile));
        EXPECT_EQ(openDescriptorsOn(lockFile), 1);
        expectLines(logger->lines(), {openLine("res-1", lockFile), successLine("res-1")});

        sync.unlockFileOperate();
        EXPECT_FALSE(sync.holdsLock());
        EXPECT_FALSE(heldElsewhere(lockFile));
        EXPECT_EQ(openDescriptorsOn(lockFile), 0);
        expectLines(logger->lines(), {openLine("res-1", lockFile), successLine("res-1"), unlockLine("res-1")});

        ASSERT_TRUE(std::filesystem::is_regular_file(lockFile));
        EXPECT_EQ(tovi::test::readFile(lockFile), c.existing ? c.existing : "");
        if (c.folder) {
            EXPECT_TRUE(std::filesystem::is_directory(path));
        }

        // Unlocking again holds nothing and says nothing.
        logger->clear();
        sync.unlockFileOperate();
        EXPECT_TRUE(logger->lines().empty());
    }
}

TEST_F(MultiProcessLock, SecondObjectInTheSameProcessIsExcluded) {
    ScopedLogger logger;
    const std::string path = dir_.file("a.zip");
    const std::string lockFile = path + ".lock";
    MultiProcessFileOperateSynchronizer first("first", path, true);
    first.lockFileOperate();
    ASSERT_TRUE(first.holdsLock());
    logger->clear();

    setPolicy(4, std::chrono::milliseconds(5));
    MultiProcessFileOperateSynchronizer second("second", path, true);
    const auto start = std::chrono::steady_clock::now();
    second.lockFileOperate();
    const auto waited = std::chrono::steady_clock::now() - start;

    EXPECT_FALSE(second.holdsLock());
    // Every failed try is followed by its sleep, the last one included.
    EXPECT_GE(waited, std::chrono::milliseconds(4 * 5));
    expectLines(logger->lines(), {openLine("second", lockFile), failLine("second"), failLine("second"),
                                  failLine("second"), failLine("second"), timeoutLine("second", 4)});
    // The loser closed its handle; only the holder's remains.
    EXPECT_EQ(openDescriptorsOn(lockFile), 1);

    logger->clear();
    second.unlockFileOperate();
    EXPECT_TRUE(logger->lines().empty());
    EXPECT_TRUE(first.holdsLock());
    EXPECT_TRUE(heldElsewhere(lockFile));
}

TEST_F(MultiProcessLock, ChildHolderExcludesUsUntilItReleasesDuringOurRetries) {
    ScopedLogger logger;
    const std::string path = dir_.file("a.zip");
    const std::string lockFile = path + ".lock";
    ChildProcess child({helperPath("tovi_lock_holder"), "--object", path});
    ASSERT_EQ(child.readLine(), "locked\n");

    {
        MultiProcessFileOperateSynchronizer sync("res", path, true);
        sync.lockFileOperate();
        EXPECT_FALSE(sync.holdsLock());
        expectLines(logger->lines(),
                    {openLine("res", lockFile), failLine("res"), failLine("res"), failLine("res"), timeoutLine("res", 3)});
        EXPECT_EQ(openDescriptorsOn(lockFile), 0);
    }

    // Enough tries that the release always lands inside the loop.
    logger->clear();
    setPolicy(100000, std::chrono::milliseconds(2));
    MultiProcessFileOperateSynchronizer sync("res", path, true);
    std::thread locker([&] { sync.lockFileOperate(); });
    const bool sawFailure = waitFor([&] { return logger->contains(failLine("res").message); });
    child.writeLine("release");
    EXPECT_EQ(child.readLine(), "released\n");
    locker.join();
    ASSERT_TRUE(sawFailure);

    EXPECT_TRUE(sync.holdsLock());
    const auto lines = logger->lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front().message, openLine("res", lockFile).message);
    EXPECT_EQ(lines.back().message, successLine("res").message);
    EXPECT_EQ(lines.back().level, VELKLogLevel::Info);
    EXPECT_EQ(countOf(logger->messages(), failLine("res").message), lines.size() - 2);

    child.writeLine("try");
    EXPECT_EQ(child.readLine(), "busy\n");
    sync.unlockFileOperate();
    child.writeLine("try");
    EXPECT_EQ(child.readLine(), "locked\n");
}

TEST_F(MultiProcessLock, SecondLockOnAHoldingObjectFailsAndKeepsTheFirstLock) {
    ScopedLogger logger;
    const std::string path = dir_.file("a.zip");
    const std::string lockFile = path + ".lock";
    MultiProcessFileOperateSynchronizer sync("res", path, true);
    sync.lockFileOperate();
    ASSERT_TRUE(sync.holdsLock());
    logger->clear();

    sync.lockFileOperate();
    expectLines(logger->lines(),
                {openLine("res", lockFile), failLine("res"), failLine("res"), failLine("res"), timeoutLine("res", 3)});
    EXPECT_TRUE(sync.holdsLock());
    EXPECT_EQ(openDescriptorsOn(lockFile), 1);

    ChildProcess child({helperPath("tovi_lock_holder"), lockFile});
    EXPECT_EQ(child.readLine(), "busy\n");

    logger->clear();
    sync.unlockFileOperate();
    expectLines(logger->lines(), {unlockLine("res")});
    child.writeLine("try");
    EXPECT_EQ(child.readLine(), "locked\n");
}

TEST_F(MultiProcessLock, DestroyingALockedObjectReleasesIt) {
    ScopedLogger logger;
    const std::string path = dir_.file("a.zip");
    const std::string lockFile = path + ".lock";
    auto sync = std::make_shared<MultiProcessFileOperateSynchronizer>("res", path, true);
    sync->lockFileOperate();
    ASSERT_TRUE(sync->holdsLock());

    ChildProcess child({helperPath("tovi_lock_holder"), "--object", path});
    EXPECT_EQ(child.readLine(), "busy\n");

    logger->clear();
    sync.reset();
    expectLines(logger->lines(), {unlockLine("res")});
    EXPECT_EQ(openDescriptorsOn(lockFile), 0);
    child.writeLine("try");
    EXPECT_EQ(child.readLine(), "locked\n");
}

TEST_F(MultiProcessLock, WorksWithoutALogger) {
    const std::string path = dir_.file("a.zip");
    const std::string lockFile = path + ".lock";
    MultiProcessFileOperateSynchronizer sync("res", path, true);
    sync.lockFileOperate();
    ASSERT_TRUE(sync.holdsLock());
    ChildProcess child({helperPath("tovi_lock_holder"), lockFile});
    EXPECT_EQ(child.readLine(), "busy\n");
    sync.unlockFileOperate();
    child.writeLine("try");
    EXPECT_EQ(child.readLine(), "locked\n");
}

// Restores the working directory at the end of the scope.
class ScopedWorkingDirectory {
public:
    explicit ScopedWorkingDirectory(const std::string& path) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    ~ScopedWorkingDirectory() {
        std::error_code ec;
        std::filesystem::current_path(saved_, ec);
    }

private:
    std::filesystem::path saved_;
};

TEST_F(MultiProcessLock, UnopenableLockFileLogsBothErrorsAndProceedsWithoutALock) {
    std::filesystem::create_directory(dir_.file("folder.lock"));
    const std::string cases[] = {
        dir_.file("missing/a.zip"),  // parent folder does not exist
        "",                          // would name ".lock" in the working directory
        dir_.file("folder"),         // the lock file's name is taken by a folder
    };
    const std::string workDir = dir_.file("cwd");
    std::filesystem::create_directory(workDir);
    ScopedWorkingDirectory cwd(workDir);

    for (const auto& path : cases) {
        SCOPED_TRACE(path);
        ScopedLogger logger;
        MultiProcessFileOperateSynchronizer sync("res", path, true);
        sync.lockFileOperate();
        EXPECT_FALSE(sync.holdsLock());
        expectLines(logger->lines(),
                    {openLine("res", path + ".lock"),
                     {VELKLogLevel::Error, kGetHandleFunction,
                      "MultiProcFileOptLock Get LockFile Channel Exception: res, Failed to open lock file"},
                     {VELKLogLevel::Error, kLockFunction, "MultiProcFileOptLock Lock File : res, return for null channel"}});
        logger->clear();
        sync.unlockFileOperate();
        EXPECT_TRUE(logger->lines().empty());
    }
    EXPECT_FALSE(std::filesystem::exists(dir_.file("missing")));
    EXPECT_TRUE(std::filesystem::is_empty(workDir));
}

TEST_F(MultiProcessLock, UnlockFromAnotherThreadWaitsForTheRetryLoop) {
    ScopedLogger logger;
    const std::string path = dir_.file("a.zip");
    const std::string lockFile = path + ".lock";
    ChildProcess child({helperPath("tovi_lock_holder"), lockFile});
    ASSERT_EQ(child.readLine(), "locked\n");

    setPolicy(100000, std::chrono::milliseconds(2));
    MultiProcessFileOperateSynchronizer sync("res", path, true);
    std::thread locker([&] { sync.lockFileOperate(); });
    const bool sawFailure = waitFor([&] { return logger->contains(failLine("res").message); });
    // Started while the loop runs; it may only act once the lock has been taken.
    std::thread unlocker([&] { sync.unlockFileOperate(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    child.writeLine("release");
    EXPECT_EQ(child.readLine(), "released\n");
    locker.join();
    unlocker.join();
    ASSERT_TRUE(sawFailure);

    EXPECT_FALSE(sync.holdsLock());
    const auto messages = logger->messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2], successLine("res").message);
    EXPECT_EQ(messages.back(), unlockLine("res").message);
    child.writeLine("try");
    EXPECT_EQ(child.readLine(), "locked\n");
}

}  // namespace
