/*
 * Checks the platform layer's text conversion, file queries, reads and writes, directory changes
 * and environment lookups on a POSIX system. File tests work in a TempDir or on entries of the
 * process file system, and set up links, FIFOs and folders largely with plain system calls, so the
 * setup does not lean on the functions under test. Many then walk a table of cases and compare the
 * result with the error text or code. Output flags are often preset to the wrong value, so a call
 * that forgets to write them fails.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/Platform.h"
#include "support/TestSupport.h"

namespace {

namespace platform = tovi::platform;
using tovi::test::TempDir;
using tovi::test::writeFile;

// A call that should return at once but blocks (a FIFO opened for reading) ends the test program
// instead of hanging it.
class BlockingGuard {
public:
    // After 60 seconds SIGALRM arrives, and its default action ends the process.
    BlockingGuard() { ::alarm(60); }
    // Cancels the pending alarm. A process has only one, so an inner guard would also switch off
    // an outer one: don't nest them.
    ~BlockingGuard() { ::alarm(0); }
};

// Uses ADD_FAILURE because ASSERT macros can't be used in a function that returns a value. The
// path comes back even after a failure, so the test goes on but is marked as failed.
std::string makeFifo(const TempDir& dir, const std::string& name) {
    std::string path = dir.file(name);
    if (::mkfifo(path.c_str(), 0600) != 0) {
        ADD_FAILURE() << "mkfifo failed: " << std::strerror(errno);
    }
    return path;
}

// Entry 0 is the access time and entry 1 the modification time; both get the same whole second. A
// failed ASSERT here leaves only this helper, not the calling test.
void setModificationTime(const std::string& path, time_t seconds) {
    struct timespec times[2];
    times[0].tv_sec = seconds;
    times[0].tv_nsec = 0;
    times[1].tv_sec = seconds;
    times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Directory entries come in no fixed order, so listings are sorted before they are compared. Works
// on its own copy. std::string compares bytes as unsigned, which puts names starting with 0xE4
// after the ASCII ones.
std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// ---- Text ---------------------------------------------------------------------------------------

struct Utf8Case {
    const char* name;
    std::string utf8;
    // One UTF-16 code unit per wchar_t, even where wchar_t has 32 bits: a character beyond U+FFFF
    // takes two elements.
    std::wstring utf16;
};

// Invalid input never fails the conversion; it yields U+FFFD. A sequence that is merely cut short
// gives one replacement for all its bytes, so E4 B8 becomes one. Where the second byte is not
// allowed after the lead, each byte is replaced by itself: E0 80 80 gives three, and F4 90 80 80,
// which would lie beyond U+10FFFF, gives four.
TEST(PlatformText, Utf8ToUtf16) {
    const wchar_t R = 0xFFFD;
    const std::vector<Utf8Case> cases = {
        {"empty", "", L""},
        {"ascii", "abc/def", L"abc/def"},
        {"two bytes", "\xC3\xA9", std::wstring{wchar_t(0xE9)}},
        {"three bytes", "\xE4\xB8\xAD", std::wstring{wchar_t(0x4E2D)}},
        {"last BMP", "\xEF\xBF\xBF", std::wstring{wchar_t(0xFFFF)}},
        {"non-BMP", "\xF0\x9F\x98\x80", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}},
        {"first non-BMP", "\xF0\x90\x80\x80", std::wstring{wchar_t(0xD800), wchar_t(0xDC00)}},
        {"last code point", "\xF4\x8F\xBF\xBF", std::wstring{wchar_t(0xDBFF), wchar_t(0xDFFF)}},
        {"embedded NUL", std::string("a\0b", 3), std::wstring{L'a', L'\0', L'b'}},
        {"lone continuation", "\x80", std::wstring{R}},
        {"invalid lead bytes", "\xC0\x80", std::wstring{R, R}},
        {"overlong three bytes", "\xE0\x80\x80", std::wstring{R, R, R}},
        {"truncated at end", "\xE4\xB8", std::wstring{R}},
        {"truncated before ascii", "\xE4\xB8x", std::wstring{R, L'x'}},
        {"encoded surrogate", "\xED\xA0\x80", std::wstring{R, R, R}},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", std::wstring{R, R, R, R}},
        {"F5 and FF", "\xF5\xFF", std::wstring{R, R}},
        {"mixed", "a\xFF\xC3\xA9z", std::wstring{L'a', R, wchar_t(0xE9), L'z'}},
    };
    // The case name goes into the message because the strings themselves may hold broken or zero
    // bytes.
    for (const auto& c : cases) {
        EXPECT_EQ(platform::utf8ToUtf16(c.utf8), c.utf16) << c.name;
    }
}

struct Utf16Case {
    const char* name;
    std::wstring utf16;
    std::string utf8;
};

// A surrogate without its partner becomes U+FFFD and the unit after it is read afresh: in D800
// D800 DC00 the first is replaced, while the second still pairs up into F0 90 80 80. Unlike
// utf8ToUtf16, which keeps a zero unit, this direction stops at the first one.
TEST(PlatformText, Utf16ToUtf8) {
    // U+FFFD in UTF-8, the counterpart of the wide R in the test above.
    const std::string R = "\xEF\xBF\xBD";
    std::vector<Utf16Case> cases = {
        {"empty", L"", ""},
        {"ascii", L"abc", "abc"},
        {"boundaries", std::wstring{wchar_t(0x7F), wchar_t(0x80), wchar_t(0x7FF), wchar_t(0x800), wchar_t(0xFFFF)},
         "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
        {"surrogate pair", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, "\xF0\x9F\x98\x80"},
        {"lone high then ascii", std::wstring{wchar_t(0xD800), L'a'}, R + "a"},
        {"lone high at end", std::wstring{wchar_t(0xDBFF)}, R},
        {"lone low", std::wstring{wchar_t(0xDC00), L'b'}, R + "b"},
        {"two highs", std::wstring{wchar_t(0xD800), wchar_t(0xD800), wchar_t(0xDC00)}, R + "\xF0\x90\x80\x80"},
        {"cut at NUL", std::wstring{L'a', L'\0', L'b'}, "a"},
        {"NUL first", std::wstring{L'\0', L'b'}, ""},
    };
    // Only a 32-bit wchar_t can hold 0x1F600 in one element. It is no UTF-16 unit, so it is
    // replaced, not encoded as the character with that number.
    if (sizeof(wchar_t) == 4) {
        cases.push_back({"not a code unit", std::wstring{static_cast<wchar_t>(0x1F600)}, R});
    }
    for (const auto& c : cases) {
        EXPECT_EQ(platform::utf16ToUtf8(c.utf16), c.utf8) << c.name;
    }
}

TEST(PlatformText, EveryScalarValueRoundTrips) {
    // Starts at 1 because utf16ToUtf8 stops at zero. Below 0x1000 each value is tried, which takes
    // in the one- and two-byte forms and the start of the three-byte ones. From there on steps of
    // 97 keep the run short, and as 97 is odd the low bits keep changing.
    for (char32_t cp = 1; cp <= 0x10FFFF; cp += (cp < 0x1000 ? 1 : 97)) {
        // Surrogates are not characters on their own and would come back as U+FFFD.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        std::wstring utf16;
        if (cp >= 0x10000) {
            // Takes off 0x10000, then puts the upper ten bits in the high surrogate and the lower
            // ten in the low one. 0x1F600 leaves 0xF600, which splits into 0x3D and 0x200: D83D
            // DE00.
            utf16 = {wchar_t(0xD800 + ((cp - 0x10000) >> 10)), wchar_t(0xDC00 + ((cp - 0x10000) & 0x3FF))};
        } else {
            utf16 = {wchar_t(cp)};
        }
        const std::string utf8 = platform::utf16ToUtf8(utf16);
        // ASSERT stops at the first mismatch instead of reporting thousands.
        ASSERT_EQ(platform::utf8ToUtf16(utf8), utf16) << "U+" << std::hex << uint32_t(cp);
    }
}

// ---- Queries ------------------------------------------------------------------------------------

TEST(PlatformFileStatus, ReportsTypeAndModificationTime) {
    TempDir dir;
    writeFile(dir.file("f"), "x");
    ASSERT_EQ(::mkdir(dir.file("d").c_str(), 0700), 0);
    const std::string fifo = makeFifo(dir, "fifo");
    ASSERT_EQ(::symlink("f", dir.file("link-to-file").c_str()), 0);
    ASSERT_EQ(::symlink("d", dir.file("link-to-dir").c_str()), 0);
    // Old, distinct times, so a result that took the current time or the wrong entry shows up. The
    // links keep their own recent times; their rows expect the target's, which shows that the
    // query follows links.
    setModificationTime(dir.file("f"), 1500000000);
    setModificationTime(dir.file("d"), 1600000000);

    struct Case {
        std::string name;
        platform::FileType type;
        int64_t modified;  // -1: not checked
    };
    const std::vector<Case> cases = {
        {"f", platform::FileType::Regular, 1500000000},
        {"d", platform::FileType::Directory, 1600000000},
        {"fifo", platform::FileType::Other, -1},
        {"link-to-file", platform::FileType::Regular, 1500000000},
        {"link-to-dir", platform::FileType::Directory, 1600000000},
    };
    // Asking about the FIFO must not open it in a way that waits for a writer.
    BlockingGuard guard;
    for (const auto& c : cases) {
        platform::FileStatus status;
        std::string error;
        // ASSERT, because the checks below read status, which is only meaningful after Ok.
        ASSERT_EQ(platform::fileStatus(dir.file(c.name), &status, &error), platform::StatusResult::Ok) << c.name;
        EXPECT_EQ(status.type, c.type) << c.name;
        // The shorthand queries must agree with fileStatus; for the FIFO both have to say no.
        EXPECT_EQ(platform::isDirectory(dir.file(c.name)), c.type == platform::FileType::Directory) << c.name;
        EXPECT_EQ(platform::isRegularFile(dir.file(c.name)), c.type == platform::FileType::Regular) << c.name;
        if (c.modified >= 0) {
            EXPECT_EQ(status.modifiedSeconds, c.modified) << c.name;
            EXPECT_EQ(platform::modificationTime(dir.file(c.name)), c.modified) << c.name;
        }
    }
    // The status pointer is optional.
    EXPECT_EQ(platform::fileStatus(dir.file("f"), nullptr, nullptr), platform::StatusResult::Ok);
}

TEST(PlatformFileStatus, MissingPathsAreNotFound) {
    TempDir dir;
    writeFile(dir.file("file"), "x");
    // NotFound covers more than an absent name. A path that can't name an existing file counts
    // too: one that goes through a regular file, ends in a slash after one, has a part of 300
    // bytes or contains a zero byte.
    const std::vector<std::string> paths = {
        "",
        dir.file("missing"),
        dir.file("missing/child"),
        dir.file("file/child"),  // an ancestor that is not a directory
        dir.file("file/"),
        dir.file(std::string(300, 'n')),  // name too long
        dir.file(std::string("fi\0le", 5)),
    };
    for (const auto& path : paths) {
        platform::FileStatus status;
        std::string error;
        EXPECT_EQ(platform::fileStatus(path, &status, &error), platform::StatusResult::NotFound) << path;
        EXPECT_FALSE(error.empty()) << path;
        EXPECT_FALSE(platform::isDirectory(path)) << path;
        EXPECT_FALSE(platform::isRegularFile(path)) << path;
        // 0 also stands for failure here, so a caller that must know whether the file exists has
        // to use fileStatus.
        EXPECT_EQ(platform::modificationTime(path), 0) << path;
    }
}

TEST(PlatformFileStatus, OtherFailuresAreFailed) {
    TempDir dir;
    // A link that points at itself cannot be resolved, which is not the same as missing.
    ASSERT_EQ(::symlink("loop", dir.file("loop").c_str()), 0);
    std::string error;
    EXPECT_EQ(platform::fileStatus(dir.file("loop"), nullptr, &error), platform::StatusResult::Failed);
    // The text names the actual cause, so a link loop is not mistaken for a missing file.
    EXPECT_EQ(error, platform::errorText(ELOOP));
    EXPECT_EQ(platform::modificationTime(dir.file("loop")), 0);
}

TEST(PlatformOpenFiles, ReadsRegularFilesOnly) {
    TempDir dir;
    std::string content;
    // The values run through all 256 bytes, zero included, so a read that treats the data as text
    // is caught.
    for (int i = 0; i < 10000; ++i) content.push_back(static_cast<char>(i * 7));
    writeFile(dir.file("f"), content);
    writeFile(dir.file("empty"), "");
    ASSERT_EQ(::mkdir(dir.file("d").c_str(), 0700), 0);
    const std::string fifo = makeFifo(dir, "fifo");

    platform::FileHandle file = platform::openForReading(dir.file("f"), nullptr);
    ASSERT_NE(file, platform::kInvalidFile);
    std::string read;
    char buffer[4096];
    int64_t n = 0;
    // A positive result is the number of bytes read and may be less than asked for, so only n
    // bytes are appended. With 10000 bytes at least three reads are needed.
    while ((n = platform::readFile(file, buffer, sizeof(buffer))) > 0) {
        EXPECT_LE(n, 4096);
        read.append(buffer, static_cast<size_t>(n));
    }
    // The loop ends on 0 and on -1 alike; only 0 means that the end of the file was reached.
    EXPECT_EQ(n, 0);
    EXPECT_EQ(read, content);
    int code = 0;
    EXPECT_TRUE(platform::closeFile(file, &code));

    platform::FileHandle empty = platform::openForReading(dir.file("empty"), nullptr);
    ASSERT_NE(empty, platform::kInvalidFile);
    EXPECT_EQ(platform::readFile(empty, buffer, sizeof(buffer)), 0);
    EXPECT_TRUE(platform::closeFile(empty, nullptr));

    // Opening a FIFO for reading normally blocks until a writer comes. The open has to refuse it
    // at once, as it does a folder, a missing file and an empty path.
    BlockingGuard guard;
    for (const std::string& path : {dir.file("d"), fifo, dir.file("missing"), std::string()}) {
        std::string error;
        EXPECT_EQ(platform::openForReading(path, &error), platform::kInvalidFile) << path;
        EXPECT_FALSE(error.empty()) << path;
        EXPECT_FALSE(platform::isReadableRegularFile(path)) << path;
    }
    EXPECT_TRUE(platform::isReadableRegularFile(dir.file("f")));

    // Cleared again so that EBADF can only come from the close below.
    code = 0;
    EXPECT_FALSE(platform::closeFile(platform::kInvalidFile, &code));
    EXPECT_EQ(code, EBADF);
}

TEST(PlatformOpenFiles, UnreadableFileIsNotReadable) {
    // Root passes the permission check, so mode 0 would not keep it from reading the file.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the super-user";
    TempDir dir;
    writeFile(dir.file("secret"), "x");
    ASSERT_EQ(::chmod(dir.file("secret").c_str(), 0), 0);
    EXPECT_FALSE(platform::isReadableRegularFile(dir.file("secret")));
    // The type is still known: a status query needs search permission on the folder, not read
    // permission on the file.
    EXPECT_TRUE(platform::isRegularFile(dir.file("secret")));
}

TEST(PlatformOpenFiles, ReadFailureIsReported) {
    // Reading the process's own memory at offset 0 fails: the page is never mapped.
    platform::FileHandle file = platform::openForReading("/proc/self/mem", nullptr);
    if (file == platform::kInvalidFile) GTEST_SKIP() << "no /proc/self/mem";
    char buffer[16];
    // -1 keeps a failed read apart from the 0 that marks the end of a file.
    EXPECT_EQ(platform::readFile(file, buffer, sizeof(buffer)), -1);
    platform::closeFile(file, nullptr);
}

// Threads that share one handle read and write at offsets of their own: the file's position stays.
TEST(PlatformOpenFiles, PositionedReadsAndWritesLeaveThePositionAlone) {
    TempDir dir;
    std::string content;
    // The pattern repeats every 256 bytes, and 20000 is 32 past a multiple of 256, so a read that
    // ignored its offset would return different bytes.
    for (int i = 0; i < 100000; ++i) content.push_back(static_cast<char>(i * 13));
    writeFile(dir.file("f"), content);
    platform::FileHandle file = platform::openForReading(dir.file("f"), nullptr);
    ASSERT_NE(file, platform::kInvalidFile);
    char first[10];
    // Moves the file's position to 10, where the plain read further down has to carry on.
    ASSERT_EQ(platform::readFile(file, first, sizeof(first)), 10);
    std::vector<char> buffer(70000);
    // One call has to deliver all 70000 bytes, since the file reaches that far.
    EXPECT_EQ(platform::readFileAt(file, 20000, buffer.data(), buffer.size()), 70000);
    EXPECT_EQ(std::string(buffer.data(), 70000), content.substr(20000, 70000));
    // Fewer bytes only at the end of the file, none past it.
    EXPECT_EQ(platform::readFileAt(file, 95000, buffer.data(), buffer.size()), 5000);
    EXPECT_EQ(std::string(buffer.data(), 5000), content.substr(95000));
    EXPECT_EQ(platform::readFileAt(file, 200000, buffer.data(), buffer.size()), 0);
    char next[10];
    // Still bytes 10 to 19, although offsets 20000, 95000 and 200000 were read in between.
    ASSERT_EQ(platform::readFile(file, next, sizeof(next)), 10);
    EXPECT_EQ(std::string(next, 10), content.substr(10, 10));
    EXPECT_EQ(platform::readFileAt(platform::kInvalidFile, 0, buffer.data(), 10), -1);
    platform::closeFile(file, nullptr);

    platform::FileHandle out = platform::createFileForWriting(dir.file("out"), true, nullptr);
    ASSERT_NE(out, platform::kInvalidFile);
    // The second half goes first: writing past the end is allowed, and the next write fills the
    // gap before it.
    EXPECT_TRUE(platform::writeAllAt(out, 5, "world", 5, nullptr));
    EXPECT_TRUE(platform::writeAllAt(out, 0, "hello", 5, nullptr));
    EXPECT_TRUE(platform::writeAll(out, "!", 1, nullptr));  // at the position, still 0
    int code = 0;
    EXPECT_FALSE(platform::writeAllAt(platform::kInvalidFile, 0, "x", 1, &code));
    EXPECT_EQ(code, EBADF);
    platform::closeFile(out, nullptr);
    // "hello" and "world" joined, with the first byte replaced by the "!" written at position 0.
    EXPECT_EQ(tovi::test::readFile(dir.file("out")), "!elloworld");
}

// ---- Changes ------------------------------------------------------------------------------------

TEST(PlatformCreateDirectories, CreatesMissingAncestors) {
    TempDir dir;
    std::string error;
    EXPECT_TRUE(platform::createDirectories(dir.file("a/b/c"), &error)) << error;
    EXPECT_TRUE(platform::isDirectory(dir.file("a/b/c")));
    // A folder that already exists counts as success, so callers need no check beforehand.
    EXPECT_TRUE(platform::createDirectories(dir.file("a/b/c"), &error)) << "existing directory";
    EXPECT_TRUE(platform::createDirectories(dir.file("a/b/c/"), &error)) << "trailing separator";
}

TEST(PlatformCreateDirectories, FailsWhereNoDirectoryCanBe) {
    TempDir dir;
    writeFile(dir.file("file"), "x");
    // Each case needs its own refusal: an empty path, a regular file in the last place, with or
    // without a slash, a file as the parent, and a zero byte. Cut at that byte, the last path
    // would quietly create "a".
    const std::vector<std::string> paths = {"", dir.file("file"), dir.file("file/"), dir.file("file/sub"),
                                            dir.file(std::string("a\0b", 3))};
    for (const auto& path : paths) {
        std::string error;
        EXPECT_FALSE(platform::createDirectories(path, &error)) << path;
        EXPECT_FALSE(error.empty()) << path;
    }
    EXPECT_EQ(tovi::test::readFile(dir.file("file")), "x");
}

// Threads that make the same folders at once all succeed, also through "." and ".." on the way or
// at the end (a step back into a folder another thread has just made).
TEST(PlatformCreateDirectories, ThreadsMakingTheSamePathAtOnceAllSucceed) {
    TempDir dir;
    // A step back needs the folder it leaves to exist: "a/../b/./c" passes through a, though a is
    // no part of the result.
    const std::vector<std::string> tails = {"a/b/c", "a/b/c/..", "a/../b/./c", "a/b/../../c/d/.."};
    constexpr int kRounds = 200;
    constexpr int kThreads = 4;
    for (const std::string& tail : tails) {
        for (int round = 0; round < kRounds; ++round) {
            // A new base in each round means the folders are missing again and the threads race to
            // create them.
            const std::string base = dir.file("r" + std::to_string(round));
            ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
            const std::string path = base + "/" + tail;
            // Holds the threads back until all of them have been started, so that their calls
            // overlap.
            std::atomic<bool> go{false};
            std::atomic<int> failures{0};
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i) {
                // Captures by reference, which holds because the threads are joined before the
                // round's variables go out of scope.
                threads.emplace_back([&] {
                    while (!go.load()) std::this_thread::yield();
                    std::string error;
                    if (!platform::createDirectories(path, &error)) failures.fetch_add(1);
                });
            }
            go.store(true);
            for (std::thread& thread : threads) thread.join();
            // Checked only after the joins. An ASSERT returns from the test, and destroying a
            // thread that is still joinable ends the program.
            ASSERT_EQ(failures.load(), 0) << path;
            ASSERT_TRUE(platform::isDirectory(path)) << path;
            std::string error;
            // The next tail uses the names r0, r1 and so on again, and the mkdir above fails if a
            // base is still there.
            ASSERT_TRUE(platform::removeTree(base, &error)) << error;
        }
    }
}

TEST(PlatformListDirectory, NamesEntriesWithoutDotEntries) {
    TempDir dir;
    writeFile(dir.file("a.txt"), "x");
    ASSERT_EQ(::mkdir(dir.file("b").c_str(), 0700), 0);
    // Missing from the expected names below: the listing does not go down into subfolders.
    writeFile(dir.file("b/inner"), "x");
    writeFile(dir.file("\xE4\xB8\xAD.bin"), "x");
    ASSERT_EQ(::mkdir(dir.file("empty").c_str(), 0700), 0);

    std::vector<std::string> names;
    ASSERT_EQ(platform::listDirectory(dir.path(), &names, nullptr), platform::ListResult::Ok);
    EXPECT_EQ(sorted(names), (std::vector<std::string>{"a.txt", "b", "empty", "\xE4\xB8\xAD.bin"}));

    // Emptied before each call, so a name left from the last listing can't pass for a new one.
    names.clear();
    EXPECT_EQ(platform::listDirectory(dir.file("empty"), &names, nullptr), platform::ListResult::Ok);
    EXPECT_TRUE(names.empty());

    // A regular file can't be listed, and an empty path does not stand for the current folder.
    for (const std::string& path : {dir.file("missing"), dir.file("a.txt"), std::string()}) {
        names.clear();
        EXPECT_EQ(platform::listDirectory(path, &names, nullptr), platform::ListResult::OpenFailed) << path;
        EXPECT_TRUE(names.empty()) << path;
    }
}

TEST(PlatformRemove, RemoveFileTakesFilesLinksAndEmptyDirectories) {
    TempDir dir;
    writeFile(dir.file("f"), "x");
    writeFile(dir.file("target"), "kept");
    ASSERT_EQ(::symlink("target", dir.file("link").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.file("empty").c_str(), 0700), 0);

    for (const char* name : {"f", "link", "empty"}) {
        int code = 0;
        std::string error;
        EXPECT_TRUE(platform::removeFile(dir.file(name), &code, &error)) << name << ": " << error;
        // This works for the link as well: fileStatus follows it and the target is kept, so a link
        // left behind would report Ok.
        EXPECT_NE(platform::fileStatus(dir.file(name), nullptr, nullptr), platform::StatusResult::Ok) << name;
    }
    EXPECT_EQ(tovi::test::readFile(dir.file("target")), "kept");
}

TEST(PlatformRemove, RemoveFileReportsTheErrorNumber) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("full").c_str(), 0700), 0);
    writeFile(dir.file("full/x"), "x");

    struct Case {
        std::string path;
        int expectedCode;  // 0: any non-zero
    };
    // POSIX lets a system answer a non-empty folder with either ENOTEMPTY or EEXIST, hence no
    // fixed code in the last row.
    const std::vector<Case> cases = {
        {dir.file("missing"), ENOENT},
        {"", ENOENT},
        {dir.file("full"), 0},
    };
    for (const auto& c : cases) {
        int code = 0;
        std::string error;
        EXPECT_FALSE(platform::removeFile(c.path, &code, &error)) << c.path;
        if (c.expectedCode != 0) {
            EXPECT_EQ(code, c.expectedCode) << c.path;
        } else {
            EXPECT_NE(code, 0) << c.path;
        }
        // Code and text must describe the same error, so the text is checked against the code just
        // returned.
        EXPECT_EQ(error, platform::errorText(code)) << c.path;
    }
    // The refused call must not have emptied the folder on its way.
    EXPECT_TRUE(platform::isRegularFile(dir.file("full/x")));
}

TEST(PlatformRemove, RemoveTreeNeverFollowsLinks) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("outside").c_str(), 0700), 0);
    writeFile(dir.file("outside/keep"), "kept");
    ASSERT_TRUE(platform::createDirectories(dir.file("tree/a/b"), nullptr));
    writeFile(dir.file("tree/a/b/f"), "x");
    writeFile(dir.file("tree/top"), "x");
    // A link to a folder deep inside the tree. Following it would delete outside/keep, so removal
    // has to unlink the link itself.
    ASSERT_EQ(::symlink(dir.file("outside").c_str(), dir.file("tree/a/link").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("outside").c_str(), dir.file("top-link").c_str()), 0);

    std::string error;
    EXPECT_TRUE(platform::removeTree(dir.file("tree"), &error)) << error;
    EXPECT_EQ(platform::fileStatus(dir.file("tree"), nullptr, nullptr), platform::StatusResult::NotFound);
    // A link named directly is removed itself.
    EXPECT_TRUE(platform::removeTree(dir.file("top-link"), &error)) << error;
    struct stat st;
    // lstat looks at the link and not at its target; outside still exists, so stat would only tell
    // whether the link resolves.
    EXPECT_NE(::lstat(dir.file("top-link").c_str(), &st), 0);
    EXPECT_EQ(tovi::test::readFile(dir.file("outside/keep")), "kept");
}

TEST(PlatformRemove, RemoveTreeReportsFailure) {
    std::string error;
    // An empty path is an error, not a tree that is already gone and not the current folder.
    EXPECT_FALSE(platform::removeTree("", &error));
    EXPECT_FALSE(error.empty());
    // Entries of the process file system cannot be deleted, not even by the super-user.
    error.clear();
    EXPECT_FALSE(platform::removeTree("/proc/self/status", &error));
    EXPECT_FALSE(error.empty());
}

// What an extraction made can be taken back: the call says whether it made the folder, and only an
// empty folder (never a link in its place) is removed.
TEST(PlatformDirectoryHandles, SubdirectoriesTellWhetherTheyWereMadeAndEmptyOnesGo) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("old").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.file("outside").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(dir.file("outside").c_str(), dir.file("link").c_str()), 0);
    // The calls below take names relative to this handle, so it has to stay open until the last of
    // them.
    platform::FileHandle root = platform::openDirectory(dir.path(), nullptr);
    ASSERT_NE(root, platform::kInvalidFile);
    struct Case {
        const char* name;
        bool create;
        bool opens;
        bool made;
    };
    const Case cases[] = {
        {"new", true, true, true},
        {"old", true, true, false},
        {"missing", false, false, false},
        {"link", true, false, false},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of what is expected, so the call has to write the flag in each
        // case, including those where the open fails.
        bool made = !c.made;
        platform::FileHandle sub = platform::openSubdirectory(root, c.name, c.create, nullptr, &made);
        EXPECT_EQ(sub != platform::kInvalidFile, c.opens) << c.name;
        EXPECT_EQ(made, c.made) << c.name;
        if (sub != platform::kInvalidFile) platform::closeFile(sub, nullptr);
    }
    // Filled only after the loop, so that "old" is not empty when its removal is tried.
    writeFile(dir.file("old/keep.txt"), "k");
    int code = 0;
    EXPECT_TRUE(platform::removeEmptySubdirectory(root, "new", &code));
    EXPECT_FALSE(tovi::test::isPresent(dir.file("new")));
    EXPECT_FALSE(platform::removeEmptySubdirectory(root, "old", &code));
    EXPECT_EQ(code, ENOTEMPTY);
    // The link leads to an empty folder, yet it is refused and stays: what counts is the entry
    // itself, not where it points.
    EXPECT_FALSE(platform::removeEmptySubdirectory(root, "link", &code));
    EXPECT_TRUE(tovi::test::isPresent(dir.file("link")));
    EXPECT_FALSE(platform::removeEmptySubdirectory(root, "../outside", &code));
    // EINVAL rather than ENOENT shows that the name itself is refused: it has to be a single entry
    // of root, not a path leading out of it.
    EXPECT_EQ(code, EINVAL);
    EXPECT_TRUE(tovi::test::isPresent(dir.file("outside")));
    platform::closeFile(root, nullptr);
}

// ---- Environment --------------------------------------------------------------------------------

TEST(PlatformEnvironment, TellsUnsetFromEmpty) {
    const char* name = "TOVI_PLATFORM_TEST_VARIABLE";
    struct Case {
        const char* value;  // null: unset
        std::string expected;
        bool expectedSet;
    };
    const std::vector<Case> cases = {
        {"/some/where \xE4\xB8\xAD", "/some/where \xE4\xB8\xAD", true},
        {"", "", true},
        {nullptr, "", false},
    };
    for (const auto& c : cases) {
        if (c.value) {
            ::setenv(name, c.value, 1);
        } else {
            ::unsetenv(name);
        }
        // The returned text is empty both for an unset variable and for an empty one, so only this
        // flag tells them apart. It starts out wrong to prove that it gets written.
        bool isSet = !c.expectedSet;
        EXPECT_EQ(platform::environmentVariable(name, &isSet), c.expected);
        EXPECT_EQ(isSet, c.expectedSet);
        // The flag pointer is optional, and leaving it out does not change the text.
        EXPECT_EQ(platform::environmentVariable(name, nullptr), c.expected);
    }
    ::unsetenv(name);
}

TEST(PlatformEnvironment, AccountHomeComesFromTheAccountDatabase) {
    struct passwd* entry = ::getpwuid(::getuid());
    // A user id without an entry gives null, and then an empty string is expected. The comparison
    // uses the account entry, not the HOME variable.
    const std::string expected = (entry && entry->pw_dir) ? entry->pw_dir : "";
    EXPECT_EQ(platform::accountHomeDirectory(), expected);
}

TEST(PlatformErrors, ErrorTextIsTheSystemText) {
    for (int code : {ENOENT, EACCES, ENOTDIR, ELOOP}) {
        // The text is copied at once because strerror may reuse its buffer on the next call.
        EXPECT_EQ(platform::errorText(code), std::string(std::strerror(code))) << code;
    }
}

}  // namespace
