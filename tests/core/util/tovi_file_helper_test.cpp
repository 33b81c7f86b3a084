/*
 * Runs the static functions of ToviFileHelper against the real file system: creating folders,
 * listing, modification times, the home directory, and deletion of files and trees. A typical case
 * builds its files in a TempDir, calls the helper, then checks the disk through the small helpers
 * below and the log through a ScopedLogger, which has to be in place before the call it observes.
 * The home directory cases run in child processes instead. Where an error text comes from the
 * system, the expected text is obtained through tovi::platform, so it need not be spelled out
 * here.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/util/ToviFileHelper.h"
#include "platform/Platform.h"
#include "support/TestSupport.h"

namespace {

using tovi::test::ScopedLogger;
using tovi::test::TempDir;
using tovi::test::writeFile;

// Uses lstat, so a dangling or self-referring link counts as present. With stat, such a link would
// look missing and the checks that a link was removed or kept would prove nothing.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Follows links, unlike exists: a link to a folder counts as a folder here.
bool isDir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A failed ASSERT leaves only this helper; the calling test carries on with its next statement.
void makeDir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path; }

// The target is stored as given, so a relative one such as "target" is resolved from the folder
// that holds the link, not from the working directory.
void makeLink(const std::string& target, const std::string& link) {
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// The single line a call logged, which must carry the operation's name.
tovi::test::LoggedLine onlyLine(ScopedLogger& logger, const std::string& function) {
    // Fatal assertions need a function returning void, so the checks here are EXPECTs and the test
    // goes on with the returned line.
    auto lines = logger->lines();
    EXPECT_EQ(lines.size(), 1u);
    // Without this placeholder line, a call that logged nothing would make lines[0] read past the
    // end instead of just failing the count above.
    if (lines.empty()) return {VELKLogLevel::Verbose, "", "", "", 0, ""};
    EXPECT_EQ(lines[0].function, function);
    EXPECT_EQ(lines[0].tag, "[Tovi]");
    return lines[0];
}

// Home directory of the real user id from the account database, whatever HOME says; empty when
// there is no entry or no directory in it.
std::string accountHome() {
    struct passwd* entry = ::getpwuid(::getuid());
    return (entry && entry->pw_dir) ? entry->pw_dir : "";
}

// ---- ensureDirectoryExist -----------------------------------------------------------------------

TEST(ToviFileHelperEnsureDirectory, CreatesTheFoldersOfAFilePathOnce) {
    TempDir dir;
    ScopedLogger logger;
    // With false, the last component is a file name: res, res/a and res/a/b are made, but x.zip is
    // not.
    EXPECT_TRUE(ToviFileHelper::ensureDirectoryExist(dir.file("res/a/b/x.zip"), false));
    EXPECT_TRUE(isDir(dir.file("res/a/b")));
    EXPECT_FALSE(exists(dir.file("res/a/b/x.zip")));
    // The folders are there by now, and finding them counts as success.
    EXPECT_TRUE(ToviFileHelper::ensureDirectoryExist(dir.file("res/a/b/x.zip"), false));
    // Repeated slashes act as one separator.
    EXPECT_TRUE(ToviFileHelper::ensureDirectoryExist(dir.file("res//c//x.zip"), false));
    EXPECT_TRUE(isDir(dir.file("res/c")));
    // With true, the last component is a folder as well, so e itself is created.
    EXPECT_TRUE(ToviFileHelper::ensureDirectoryExist(dir.file("res/d/e"), true));
    EXPECT_TRUE(isDir(dir.file("res/d/e")));
    EXPECT_TRUE(ToviFileHelper::ensureFolderExist(dir.file("res/d/e")));
    EXPECT_TRUE(ToviFileHelper::ensureFolderExist(dir.file("res/f")));
    EXPECT_TRUE(isDir(dir.file("res/f")));
    // A file directly below the root needs the root only.
    EXPECT_TRUE(ToviFileHelper::ensureDirectoryExist("/tovi-never-created.zip", false));
    EXPECT_FALSE(exists("/tovi-never-created.zip"));
    // One logger spans all the calls above, so this shows that success is silent in each of them.
    EXPECT_TRUE(logger->lines().empty());
}

TEST(ToviFileHelperEnsureDirectory, FailuresLogThePathAsGiven) {
    TempDir dir;
    writeFile(dir.file("file"), "x");
    struct Case {
        std::string path;
        bool isDirectory;
    };
    // The last two cases put a regular file where a folder is needed, once as the folder itself
    // and once as a parent of it.
    const std::vector<Case> cases = {
        {"a.zip", false},  // a bare name has no folder
        {"", true},
        {"", false},
        {dir.file("file"), true},
        {dir.file("file/sub/x.zip"), false},
    };
    for (const auto& c : cases) {
        // A fresh logger per case keeps the lines of earlier cases out of the count in onlyLine.
        ScopedLogger logger;
        EXPECT_FALSE(ToviFileHelper::ensureDirectoryExist(c.path, c.isDirectory)) << c.path;
        auto line = onlyLine(logger, "ToviFileHelper::ensureDirectoryExist");
        EXPECT_EQ(line.level, VELKLogLevel::Error);
        // The text is compared byte for byte, so its wording must change together with the
        // helper's.
        const std::string prefix = "Error : count not create directory: " + c.path + ", ";
        EXPECT_EQ(line.message.compare(0, prefix.size(), prefix), 0) << line.message;
        EXPECT_GT(line.message.size(), prefix.size()) << "the failure's text follows: " << line.message;
    }
    // A relative name is resolved from the working directory, so the failed call could have left
    // something there.
    EXPECT_FALSE(exists("a.zip"));
    EXPECT_EQ(tovi::test::readFile(dir.file("file")), "x");
}

// An empty path is a failure that gets logged, so the helper reaches its logging while this test
// has set no logger.
TEST(ToviFileHelperEnsureDirectory, WorksWithoutALogger) {
    EXPECT_FALSE(ToviFileHelper::ensureDirectoryExist("", true));
}

// ---- contentsOfDirectoryAtPath ------------------------------------------------------------------

TEST(ToviFileHelperListing, NamesFilesAndFoldersWithoutTheirDirectory) {
    TempDir dir;
    writeFile(dir.file("a.txt"), "x");
    makeDir(dir.file("b"));
    // Shows that the listing does not descend into b.
    writeFile(dir.file("b/not-listed"), "x");
    writeFile(dir.file("\xE4\xB8\xAD\xE6\x96\x87.json"), "x");
    // The target does not exist, so a listing that dropped entries it could not follow would lose
    // this name.
    makeLink("missing-target", dir.file("dangling"));

    auto names = ToviFileHelper::contentsOfDirectoryAtPath(dir.path());
    // Directory order is unspecified. Strings compare as unsigned bytes, so the name starting with
    // 0xE4 sorts after the ASCII ones.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b", "dangling", "\xE4\xB8\xAD\xE6\x96\x87.json"}));
}

TEST(ToviFileHelperListing, UnopenableDirectoryGivesAnEmptyList) {
    TempDir dir;
    writeFile(dir.file("file"), "x");
    makeDir(dir.file("empty"));
    ScopedLogger logger;
    // A missing path, a regular file, an empty folder and an empty path all give the same empty
    // list, so a caller cannot tell them apart by the result.
    for (const std::string& path : {dir.file("missing"), dir.file("file"), dir.file("empty"), std::string()}) {
        EXPECT_TRUE(ToviFileHelper::contentsOfDirectoryAtPath(path).empty()) << path;
    }
    EXPECT_TRUE(logger->lines().empty());
}

// ---- fileModifyTime -----------------------------------------------------------------------------

TEST(ToviFileHelperModifyTime, SecondsSinceTheEpochOrZero) {
    TempDir dir;
    writeFile(dir.file("f"), "x");
    makeDir(dir.file("d"));
    // The first entry is the access time, the second the modification time; they differ so that a
    // mix-up shows. The nanoseconds check that the fraction is dropped: 1700000123.999999999 must
    // give 1700000123, not 1700000124.
    struct timespec times[2] = {{1700000000, 0}, {1700000123, 999999999}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("f").c_str(), times, 0), 0);
    times[1].tv_sec = 86400;
    times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("d").c_str(), times, 0), 0);

    EXPECT_EQ(ToviFileHelper::fileModifyTime(dir.file("f")), 1700000123);
    EXPECT_EQ(ToviFileHelper::fileModifyTime(dir.file("d")), 86400);
    // Zero reports a failure, so a file dated exactly at the epoch gives the same answer as a
    // missing one.
    EXPECT_EQ(ToviFileHelper::fileModifyTime(dir.file("missing")), 0);
    EXPECT_EQ(ToviFileHelper::fileModifyTime(""), 0);
}

// ---- homeDirectory ------------------------------------------------------------------------------
// The value is fixed at the first call in a process, so each case runs in a fresh child process that
// sets the environment before its first call.

class ToviFileHelperHome : public ::testing::Test {
protected:
    // The threadsafe style runs the test binary anew for the child instead of going on from a
    // fork, so no value fixed earlier in the parent is carried over. It must be set before
    // EXPECT_EXIT is reached.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Sets HOME (null: unsets it), calls homeDirectory, changes HOME again and exits with 0 when both
// calls gave the expected text.
[[noreturn]] void checkHomeInChild(const char* home, const std::string& expected) {
    // The environment is set before any thread starts, because changing it while another thread
    // reads it is a data race.
    if (home) {
        ::setenv("HOME", home, 1);
    } else {
        ::unsetenv("HOME");
    }
    // Sized up front, so that the references handed to the threads stay valid; each thread writes
    // its own element and no lock is needed.
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        threads.emplace_back([&result] { result = ToviFileHelper::homeDirectory(); });
    }
    // All threads must be done before HOME changes and before push_back, which may move the
    // elements they write to.
    for (auto& thread : threads) thread.join();
    ::setenv("HOME", "/changed/later", 1);
    results.push_back(ToviFileHelper::homeDirectory());
    ::unsetenv("HOME");
    results.push_back(ToviFileHelper::homeDirectory());
    bool ok = true;
    // Ten results are compared: eight from the racing first calls and two from the calls made
    // after HOME was changed and then unset.
    for (const auto& result : results) {
        if (result != expected) {
            std::fprintf(stderr, "got \"%s\", expected \"%s\"\n", result.c_str(), expected.c_str());
            ok = false;
        }
    }
    // _Exit neither runs exit handlers nor promises to flush streams, so the messages are pushed
    // out first.
    std::fflush(stderr);
    std::_Exit(ok ? 0 : 1);
}

TEST_F(ToviFileHelperHome, HomeVariableIsReadOnce) {
    // The space and the non-ASCII bytes must come back unchanged, and the folder need not exist.
    EXPECT_EXIT(checkHomeInChild("/tovi/home \xE4\xB8\xAD", "/tovi/home \xE4\xB8\xAD"), ::testing::ExitedWithCode(0),
                "");
}

TEST_F(ToviFileHelperHome, UnsetHomeFallsBackToTheAccountHome) {
    // The child runs this test body from its start, so it works out the expected value again for
    // itself.
    const std::string expected = accountHome();
    ASSERT_FALSE(expected.empty()) << "the account database names no home directory";
    EXPECT_EXIT(checkHomeInChild(nullptr, expected), ::testing::ExitedWithCode(0), "");
}

TEST_F(ToviFileHelperHome, EmptyHomeFallsBackToTheAccountHome) {
    const std::string expected = accountHome();
    ASSERT_FALSE(expected.empty()) << "the account database names no home directory";
    EXPECT_EXIT(checkHomeInChild("", expected), ::testing::ExitedWithCode(0), "");
}

// ---- removeFileAtPath ---------------------------------------------------------------------------

TEST(ToviFileHelperRemoveFile, RemovesAFileWithAnInfoLine) {
    TempDir dir;
    writeFile(dir.file("f.bin"), "x");
    ScopedLogger logger;
    EXPECT_TRUE(ToviFileHelper::removeFileAtPath(dir.file("f.bin")));
    EXPECT_FALSE(exists(dir.file("f.bin")));
    auto line = onlyLine(logger, "ToviFileHelper::removeFileAtPath");
    EXPECT_EQ(line.level, VELKLogLevel::Info);
    EXPECT_EQ(line.message, "delete file: " + dir.file("f.bin"));
}

TEST(ToviFileHelperRemoveFile, RemovesALinkNotItsTarget) {
    TempDir dir;
    writeFile(dir.file("target"), "kept");
    makeDir(dir.file("folder"));
    writeFile(dir.file("folder/keep"), "kept");
    makeLink("target", dir.file("file-link"));
    // Treating this link as a directory would delete folder/keep; only the link itself may go.
    makeLink("folder", dir.file("folder-link"));

    EXPECT_TRUE(ToviFileHelper::removeFileAtPath(dir.file("file-link")));
    EXPECT_TRUE(ToviFileHelper::removeFileAtPath(dir.file("folder-link")));
    EXPECT_FALSE(exists(dir.file("file-link")));
    EXPECT_FALSE(exists(dir.file("folder-link")));
    EXPECT_EQ(tovi::test::readFile(dir.file("target")), "kept");
    EXPECT_EQ(tovi::test::readFile(dir.file("folder/keep")), "kept");
}

TEST(ToviFileHelperRemoveFile, RemovesADirectoryTreeThroughRemoveFolder) {
    TempDir dir;
    makeDir(dir.file("tree"));
    makeDir(dir.file("tree/sub"));
    writeFile(dir.file("tree/sub/f"), "x");
    ScopedLogger logger;
    EXPECT_TRUE(ToviFileHelper::removeFileAtPath(dir.file("tree")));
    EXPECT_FALSE(exists(dir.file("tree")));
    // Unlike the deletion of a single file, that of a directory logs nothing, not even the info
    // line.
    EXPECT_TRUE(logger->lines().empty());
}

TEST(ToviFileHelperRemoveFile, FailuresAndTheirLines) {
    TempDir dir;
    // The link names itself, so following it fails with ELOOP, which is neither "exists" nor
    // "missing" and has its own message.
    makeLink("loop", dir.file("loop"));
    struct Case {
        std::string path;
        std::vector<std::string> messages;
    };
    // An empty path fails without a line; the other cases log one error each.
    const std::vector<Case> cases = {
        {"", {}},
        {dir.file("missing"), {"File or directory does not exist: " + dir.file("missing")}},
        {dir.file("missing/child"), {"File or directory does not exist: " + dir.file("missing/child")}},
        {dir.file("loop"), {"Error checking file or directory existence: " + tovi::platform::errorText(ELOOP)}},
    };
    for (const auto& c : cases) {
        ScopedLogger logger;
        EXPECT_FALSE(ToviFileHelper::removeFileAtPath(c.path)) << c.path;
        EXPECT_EQ(logger->messages(VELKLogLevel::Error), c.messages) << c.path;
        // The error lines match already; comparing the total as well rules out lines of other
        // levels, such as the info line before a deletion.
        EXPECT_EQ(logger->messages().size(), c.messages.size()) << c.path;
        for (const auto& line : logger->lines()) EXPECT_EQ(line.function, "ToviFileHelper::removeFileAtPath");
    }
    EXPECT_TRUE(exists(dir.file("loop")));
}

TEST(ToviFileHelperRemoveFile, FailedDeletionLogsTheErrorNumber) {
    // The process file system refuses every deletion, whoever asks.
    const std::string path = "/proc/self/status";
    if (!tovi::platform::isRegularFile(path)) GTEST_SKIP() << "no " << path;
    int code = 0;
    // Tries the same deletion directly to learn the error number that the helper has to log. The
    // refusal leaves the file in place for the second try.
    ASSERT_FALSE(tovi::platform::removeFile(path, &code, nullptr));

    ScopedLogger logger;
    EXPECT_FALSE(ToviFileHelper::removeFileAtPath(path));
    auto lines = logger->lines();
    // The info line is written before the attempt, so a refused deletion leaves two lines.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, VELKLogLevel::Info);
    EXPECT_EQ(lines[0].message, "delete file: " + path);
    EXPECT_EQ(lines[1].level, VELKLogLevel::Error);
    EXPECT_EQ(lines[1].function, "ToviFileHelper::removeFileAtPath");
    EXPECT_EQ(lines[1].message, "delete file fail: " + path + ", error code: " + std::to_string(code) +
                                    ", error msg: " + tovi::platform::errorText(code));
}

// ---- removeFolder -------------------------------------------------------------------------------

TEST(ToviFileHelperRemoveFolder, RemovesTreesAndPlainFiles) {
    TempDir dir;
    makeDir(dir.file("tree"));
    makeDir(dir.file("tree/a"));
    makeDir(dir.file("tree/a/b"));
    writeFile(dir.file("tree/a/b/f"), "x");
    writeFile(dir.file("tree/top"), "x");
    writeFile(dir.file("plain"), "x");
    ScopedLogger logger;
    EXPECT_TRUE(ToviFileHelper::removeFolder(dir.file("tree")));
    // A regular file is accepted too, despite the function's name.
    EXPECT_TRUE(ToviFileHelper::removeFolder(dir.file("plain")));
    EXPECT_FALSE(exists(dir.file("tree")));
    EXPECT_FALSE(exists(dir.file("plain")));
    EXPECT_TRUE(logger->lines().empty());
}

TEST(ToviFileHelperRemoveFolder, NeverFollowsSymbolicLinks) {
    TempDir dir;
    makeDir(dir.file("outside"));
    writeFile(dir.file("outside/keep"), "kept");
    // A trailing slash or "/." makes the system resolve the link to the folder behind it, so the
    // helper has to get at the link itself under each of these spellings.
    const std::vector<std::string> linkNames = {"link", "slash-link/", "double-slash-link//", "dot-link/.",
                                                "dot-slash-link/./"};
    for (const auto& name : linkNames) {
        // The link's own name: "dot-slash-link/./" gives "dot-slash-link", and "link", having no
        // slash, is taken whole.
        const std::string bare = name.substr(0, name.find('/'));
        makeLink(dir.file("outside"), dir.file(bare));
        EXPECT_TRUE(ToviFileHelper::removeFolder(dir.file(name))) << name;
        EXPECT_FALSE(exists(dir.file(bare))) << name;
        EXPECT_EQ(tovi::test::readFile(dir.file("outside/keep")), "kept") << name;
    }

    makeDir(dir.file("tree"));
    // A link met inside a tree goes with the tree, while the folder it points to keeps its
    // content.
    makeLink(dir.file("outside"), dir.file("tree/inner-link"));
    EXPECT_TRUE(ToviFileHelper::removeFolder(dir.file("tree/")));
    EXPECT_FALSE(exists(dir.file("tree")));
    EXPECT_EQ(tovi::test::readFile(dir.file("outside/keep")), "kept");
}

TEST(ToviFileHelperRemoveFolder, FailuresAndTheirLines) {
    TempDir dir;
    makeLink("loop", dir.file("loop"));
    const std::string procFile = "/proc/self/status";
    std::string removeError;
    const bool haveProc = tovi::platform::isRegularFile(procFile);
    // Gets the system's text for the refused removal from the platform call itself, to compare
    // with the helper's line below.
    if (haveProc) {
        ASSERT_FALSE(tovi::platform::removeTree(procFile, &removeError));
    }
    struct Case {
        std::string path;
        std::vector<std::string> messages;
    };
    std::vector<Case> cases = {
        {"", {}},
        {dir.file("missing"), {"Error: Folder does not exist: " + dir.file("missing")}},
        {dir.file("loop"), {"Error checking file or directory existence: " + tovi::platform::errorText(ELOOP)}},
    };
    if (haveProc) {
        cases.push_back({procFile, {"Filesystem error: " + removeError}});
    }
    for (const auto& c : cases) {
        ScopedLogger logger;
        EXPECT_FALSE(ToviFileHelper::removeFolder(c.path)) << c.path;
        EXPECT_EQ(logger->messages(VELKLogLevel::Error), c.messages) << c.path;
        EXPECT_EQ(logger->messages().size(), c.messages.size()) << c.path;
        for (const auto& line : logger->lines()) EXPECT_EQ(line.function, "ToviFileHelper::removeFolder");
    }
}

TEST(ToviFileHelperRemoveFolder, KeepsWhatItCouldNotRemove) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the super-user";
    TempDir dir;
    makeDir(dir.file("tree"));
    makeDir(dir.file("tree/locked"));
    writeFile(dir.file("tree/locked/f"), "x");
    // Mode 0500 allows reading and entering the folder but not removing its entries, so the
    // removal gets stuck at f.
    ASSERT_EQ(::chmod(dir.file("tree/locked").c_str(), 0500), 0);
    ScopedLogger logger;
    EXPECT_FALSE(ToviFileHelper::removeFolder(dir.file("tree")));
    auto line = onlyLine(logger, "ToviFileHelper::removeFolder");
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(line.message.rfind("Filesystem error: ", 0), 0u) << line.message;
    EXPECT_TRUE(exists(dir.file("tree/locked/f")));
    ::chmod(dir.file("tree/locked").c_str(), 0700);
}

}  // namespace
