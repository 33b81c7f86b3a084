#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/Platform.h"
#include "support/ReferenceBytes.h"
#include "support/TestSupport.h"
#include "tovi/ToviUtil.h"

namespace {

using tovi::test::ScopedLogger;
using tovi::test::TempDir;
using tovi::test::referenceMd5;
using tovi::test::writeFile;

const std::string kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";

// A call that should return at once but blocks (a FIFO opened for reading) ends the test program
// instead of hanging it.
class BlockingGuard {
public:
    BlockingGuard() { ::alarm(60); }
    ~BlockingGuard() { ::alarm(0); }
};

std::string makeFifo(const std::string& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) {
        ADD_FAILURE() << "mkfifo failed: " << std::strerror(errno);
    }
    return path;
}

std::string patternBytes(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
    return bytes;
}

std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

void makeDir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path; }

std::string mismatchLine(const std::string& path, const std::string& expected, const std::string& actual) {
    return "File md5 verification failed: " + path + ", expected md5: " + expected + ", file md5: " + actual;
}

// ---- Version comparison -------------------------------------------------------------------------

const char* const kNotComparable = "含有非数字，则无法比较，忽略";

struct CompareCase {
    std::string a;
    std::string b;
    bool greater;
    std::vector<std::string> warnings;
};

TEST(ToviUtilVersion, ComparesPartByPartAsNumbers) {
    const std::vector<CompareCase> cases = {
        {"1.2.1", "1.2", true, {"appVerNum: 1", "maxVerNum: 0"}},
        {"1.2", "1.2.1", false, {"appVerNum: 0", "maxVerNum: 1"}},
        {"1.2", "1.2.0", false, {}},
        {"1.2.0", "1.2", false, {}},
        {"1.2", "1.2", false, {}},
        {"1.10", "1.9", true, {"appVerNum: 10", "maxVerNum: 9"}},
        {"1.9", "1.10", false, {"appVerNum: 9", "maxVerNum: 10"}},
        {"01.2", "1.2", false, {}},
        {"2", "10", false, {"appVerNum: 2", "maxVerNum: 10"}},
        {"1.2.3.4.5", "1.2.3.4.4", true, {"appVerNum: 5", "maxVerNum: 4"}},
        {"1.2.", "1.2", false, {}},  // a trailing dot adds no part
        {"2147483647", "2147483646", true, {"appVerNum: 2147483647", "maxVerNum: 2147483646"}},
        {"0000000000000000000003", "2", true, {"appVerNum: 3", "maxVerNum: 2"}},
        // An empty text is not a version.
        {"1.2", "", false, {}},
        {"", "1.2", false, {}},
        {"", "", false, {}},
        // Parts that are not numbers: not comparable, never an exception.
        {"1.2", "1.b", false, {kNotComparable}},
        {"1.b", "1.2", false, {kNotComparable}},
        {"1..2", "1.0.2", false, {kNotComparable}},
        {"1..2", "1..2", false, {kNotComparable}},
        {".1", "0.1", false, {kNotComparable}},
        {".", "1", false, {kNotComparable}},
        {"99999999999.1", "1.0", false, {kNotComparable}},
        {"1.0", "1.99999999999", false, {kNotComparable}},
        {"2147483648", "1", false, {kNotComparable}},
        {"-1", "1", false, {kNotComparable}},
        {"+1", "1", false, {kNotComparable}},
        {" 1", "1", false, {kNotComparable}},
        {"1.2 ", "1.2", false, {kNotComparable}},
        {"\xEF\xBC\x91", "1", false, {kNotComparable}},  // a full-width digit
        // The walk stops at the first differing part, before a later bad one.
        {"1.2.x", "1.3", false, {"appVerNum: 2", "maxVerNum: 3"}},
    };
    for (const auto& c : cases) {
        ScopedLogger logger;
        bool result = !c.greater;
        EXPECT_NO_THROW(result = ToviUtil::checkAppVersion(c.a, c.b)) << c.a << " vs " << c.b;
        EXPECT_EQ(result, c.greater) << c.a << " vs " << c.b;
        EXPECT_EQ(logger->messages(VELKLogLevel::Warn), c.warnings) << c.a << " vs " << c.b;
        EXPECT_EQ(logger->messages().size(), c.warnings.size()) << c.a << " vs " << c.b;
        for (const auto& line : logger->lines()) EXPECT_EQ(line.function, "ToviUtil::checkAppVersion");
    }
}

const char* const kBelowMinimum = "检查最低版本限制：不通过";

struct RangeCase {
    std::string app;
    std::string min;
    std::string max;
    bool inRange;
    std::vector<std::string> warnings;
};

TEST(ToviUtilVersion, RangeIsInclusiveAndEmptyBoundsNeverFail) {
    const std::vector<RangeCase> cases = {
        {"1.0", "1.0", "2.0", true, {"appVerNum: 1", "maxVerNum: 2"}},
        {"1.5", "1.0", "2.0", true, {"appVerNum: 0", "maxVerNum: 5", "appVerNum: 1", "maxVerNum: 2"}},
        {"2.0", "1.0", "2.0", true, {"appVerNum: 1", "maxVerNum: 2"}},
        {"0.9", "1.0", "2.0", false, {"appVerNum: 1", "maxVerNum: 0", kBelowMinimum}},
        {"2.0.1", "1.0", "2.0", false, {"appVerNum: 1", "maxVerNum: 2", "appVerNum: 1", "maxVerNum: 0"}},
        {"1.0", "", "", true, {}},
        {"0.1", "", "2.0", true, {"appVerNum: 0", "maxVerNum: 2"}},
        {"9.9", "1.0", "", true, {"appVerNum: 1", "maxVerNum: 9"}},
        {"", "1.0", "2.0", true, {}},
        // A bound that cannot be compared counts as met, after its warning.
        {"1.0", "1.a", "2.0", true, {kNotComparable, "appVerNum: 1", "maxVerNum: 2"}},
        {"3.0", "1.0", "3..0", true, {"appVerNum: 1", "maxVerNum: 3", kNotComparable}},
        {"1.0", "99999999999", "", true, {kNotComparable}},
    };
    for (const auto& c : cases) {
        ScopedLogger logger;
        const std::string label = c.app + " in [" + c.min + ", " + c.max + "]";
        bool result = !c.inRange;
        EXPECT_NO_THROW(result = ToviUtil::checkAppVersion(c.app, c.min, c.max)) << label;
        EXPECT_EQ(result, c.inRange) << label;
        EXPECT_EQ(logger->messages(VELKLogLevel::Warn), c.warnings) << label;
        EXPECT_EQ(logger->messages().size(), c.warnings.size()) << label;
        for (const auto& line : logger->lines()) EXPECT_EQ(line.function, "ToviUtil::checkAppVersion");
    }
}

// ---- Digests ------------------------------------------------------------------------------------

TEST(ToviUtilMd5, StringDigestsMatchKnownVectors) {
    struct Case {
        std::string text;
        std::string md5;
    };
    const std::vector<Case> cases = {
        {"", kEmptyMd5},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
        {std::string("a\0b", 3), referenceMd5(std::string("a\0b", 3))},
        {std::string(1, '\0'), "93b885adfe0da089cdf634904fd59f71"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ToviUtil::md5String(c.text), c.md5) << c.text.size() << " bytes";
    }
    EXPECT_NE(ToviUtil::md5String(std::string("a\0b", 3)), ToviUtil::md5String("a"));
}

TEST(ToviUtilMd5, FileDigestAtBlockBoundaries) {
    TempDir dir;
    for (size_t size : {0, 1, 4095, 4096, 4097, 8191, 8192, 8193, 100000}) {
        const std::string bytes = patternBytes(size);
        const std::string path = dir.file("f" + std::to_string(size));
        writeFile(path, bytes);
        EXPECT_EQ(ToviUtil::md5File(path), referenceMd5(bytes)) << size << " bytes";
    }
    EXPECT_EQ(ToviUtil::md5File(dir.file("f0")), kEmptyMd5);
    writeFile(dir.file("abc"), "abc");
    EXPECT_EQ(ToviUtil::md5File(dir.file("abc")), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(ToviUtilMd5, FileDigestIsEmptyWhenTheContentCannotBeRead) {
    TempDir dir;
    makeDir(dir.file("d"));
    const std::string fifo = makeFifo(dir.file("fifo"));
    BlockingGuard guard;
    for (const std::string& path : {dir.file("d"), dir.file("missing"), fifo, std::string()}) {
        EXPECT_EQ(ToviUtil::md5File(path), "") << path;
    }
}

TEST(ToviUtilMd5, FileDigestIsEmptyAfterAReadError) {
    // A regular file whose first read fails: the process's memory at address 0 is never mapped.
    const std::string path = "/proc/self/mem";
    if (!ToviUtil::isFileExist(path)) GTEST_SKIP() << "no readable " << path;
    EXPECT_EQ(ToviUtil::md5File(path), "");
    ScopedLogger logger;
    EXPECT_FALSE(ToviUtil::checkMD5ForFileStrict(path, kEmptyMd5));
}

TEST(ToviUtilMd5, CheckFileComparesTheDigestByteForByte) {
    TempDir dir;
    writeFile(dir.file("f"), "abc");
    makeDir(dir.file("d"));
    const std::string fifo = makeFifo(dir.file("fifo"));
    const std::string right = "900150983cd24fb0d6963f7d28e17f72";
    struct Case {
        std::string path;
        std::string md5;
        bool ok;
        std::vector<std::string> errors;
    };
    const std::vector<Case> cases = {
        {dir.file("f"), right, true, {}},
        {dir.file("f"), upper(right), false, {mismatchLine(dir.file("f"), upper(right), right)}},
        {dir.file("f"), kEmptyMd5, false, {mismatchLine(dir.file("f"), kEmptyMd5, right)}},
        {dir.file("f"), right + " ", false, {mismatchLine(dir.file("f"), right + " ", right)}},
        {dir.file("f"), "", false, {}},
        {"", right, false, {}},
        {dir.file("missing"), right, false, {}},
        {dir.file("d"), kEmptyMd5, false, {}},
        {fifo, kEmptyMd5, false, {}},
    };
    BlockingGuard guard;
    for (bool strict : {false, true}) {
        for (const auto& c : cases) {
            ScopedLogger logger;
            const bool result = strict ? ToviUtil::checkMD5ForFileStrict(c.path, c.md5)
                                       : ToviUtil::checkMD5ForFile(c.path, c.md5);
            EXPECT_EQ(result, c.ok) << c.path << " " << c.md5 << (strict ? " strict" : "");
            EXPECT_EQ(logger->messages(VELKLogLevel::Error), c.errors) << c.path << " " << c.md5;
            EXPECT_EQ(logger->messages().size(), c.errors.size()) << c.path << " " << c.md5;
            for (const auto& line : logger->lines()) {
                EXPECT_EQ(line.function, strict ? "ToviUtil::checkMD5ForFileStrict" : "ToviUtil::checkMD5ForFile");
            }
        }
    }
}

TEST(ToviUtilMd5, ArchiveClutterIsExemptOnlyAsAWholeComponent) {
    TempDir dir;
    const std::string wrong = "00000000000000000000000000000000";
    // Real files with a wrong digest: a check that reads them fails.
    for (const char* folder : {"__MACOSX", "x__MACOSXy", "__MACOSXb", "__macosx", ".DS_Store"}) {
        makeDir(dir.file(folder));
    }
    const std::vector<std::string> checked = {
        "x__MACOSXy/f", "__MACOSXb/f", "__macosx/f", ".DS_Store/f", "a.DS_Store", ".DS_Storex", "x.DS_Store",
        "__MACOSX.txt",
    };
    const std::vector<std::string> exempt = {"__MACOSX/f", "__MACOSX/.DS_Store", ".DS_Store/.DS_Store"};
    for (const auto& relative : checked) writeFile(dir.file(relative), "content");
    for (const auto& relative : exempt) writeFile(dir.file(relative), "content");

    for (const auto& relative : checked) {
        ScopedLogger logger;
        EXPECT_FALSE(ToviUtil::checkMD5ForFile(dir.file(relative), wrong)) << relative;
        EXPECT_EQ(logger->messages(VELKLogLevel::Error).size(), 1u) << relative;
        EXPECT_TRUE(ToviUtil::checkMD5ForFile(dir.file(relative), ToviUtil::md5String("content"))) << relative;
    }
    for (const auto& relative : exempt) {
        ScopedLogger logger;
        EXPECT_TRUE(ToviUtil::checkMD5ForFile(dir.file(relative), wrong)) << relative;
        EXPECT_TRUE(logger->lines().empty()) << relative;
        // The strict check reads every file.
        EXPECT_FALSE(ToviUtil::checkMD5ForFileStrict(dir.file(relative), wrong)) << relative;
        EXPECT_TRUE(ToviUtil::checkMD5ForFileStrict(dir.file(relative), ToviUtil::md5String("content"))) << relative;
    }
    // Exempt paths are not even looked at, whichever separator they use.
    for (const std::string path : {"a/__MACOSX/b", "__MACOSX", "/__MACOSX/", "a\\__MACOSX\\b", "x/.DS_Store",
                                   ".DS_Store", "a\\b\\.DS_Store", "C:\\res\\__MACOSX"}) {
        EXPECT_TRUE(ToviUtil::checkMD5ForFile(path, wrong)) << path;
        EXPECT_FALSE(ToviUtil::checkMD5ForFileStrict(path, wrong)) << path;
    }
    EXPECT_FALSE(ToviUtil::checkMD5ForFile("a/.DS_Store/", wrong));
}

TEST(ToviUtilMd5, InnerFolderCheckWalksTheMapInKeyOrder) {
    TempDir dir;
    const std::string folder = dir.file("unzipped");
    makeDir(folder);
    makeDir(folder + "/sub");
    writeFile(folder + "/a.txt", "a");
    writeFile(folder + "/b.txt", "b");
    writeFile(folder + "/sub/c.txt", "c");
    for (const char* name : {"...", "a..b", "..c"}) writeFile(folder + "/" + name, name);
    const std::string wrong = "00000000000000000000000000000000";

    {
        ScopedLogger logger;
        EXPECT_TRUE(ToviUtil::checkInnerMD5ForFolder(folder, {}));
        const std::map<std::string, std::string> good = {
            {"a.txt", ToviUtil::md5String("a")},
            {"sub/c.txt", ToviUtil::md5String("c")},
            {"sub\\c.txt", ToviUtil::md5String("c")},
            {"./b.txt", ToviUtil::md5String("b")},
            {"...", ToviUtil::md5String("...")},
            {"a..b", ToviUtil::md5String("a..b")},
            {"..c", ToviUtil::md5String("..c")},
            {"__MACOSX/missing", wrong},
        };
        EXPECT_TRUE(ToviUtil::checkInnerMD5ForFolder(folder, good));
        // A folder ending in a separator is joined as it is.
        EXPECT_TRUE(ToviUtil::checkInnerMD5ForFolder(folder + "/", good));
        EXPECT_TRUE(logger->lines().empty());
    }
    {
        // Stops at the first failure: "a.txt" fails, "b.txt" (also wrong) is never read.
        ScopedLogger logger;
        EXPECT_FALSE(ToviUtil::checkInnerMD5ForFolder(folder, {{"b.txt", wrong}, {"a.txt", wrong}}));
        EXPECT_EQ(logger->messages(VELKLogLevel::Error),
                  (std::vector<std::string>{mismatchLine(folder + "/a.txt", wrong, ToviUtil::md5String("a"))}));
    }
    {
        ScopedLogger logger;
        EXPECT_FALSE(ToviUtil::checkInnerMD5ForFolder(
            folder, {{"a.txt", ToviUtil::md5String("a")}, {"missing.txt", ToviUtil::md5String("a")}}));
        EXPECT_TRUE(logger->lines().empty());
    }
    {
        ScopedLogger logger;
        EXPECT_FALSE(ToviUtil::checkInnerMD5ForFolder(folder, {{"sub\\c.txt", wrong}}));
        EXPECT_EQ(logger->messages(VELKLogLevel::Error),
                  (std::vector<std::string>{mismatchLine(folder + "/sub/c.txt", wrong, ToviUtil::md5String("c"))}));
    }
}

TEST(ToviUtilMd5, InnerKeysCannotLeaveTheFolder) {
    TempDir dir;
    const std::string folder = dir.file("unzipped");
    makeDir(folder);
    makeDir(folder + "/sub");
    writeFile(dir.file("outside.txt"), "secret");
    const std::string outsideMd5 = ToviUtil::md5String("secret");
    // Each key names a real file with the right digest, so only the key itself can fail the check.
    const std::vector<std::string> keys = {
        "../outside.txt",
        "..\\outside.txt",
        "sub/../../outside.txt",
        "sub\\..\\..\\outside.txt",
        dir.file("outside.txt"),
        "\\" + dir.file("outside.txt").substr(1),
        "..",
        "sub/..",
    };
    for (const auto& key : keys) {
        ScopedLogger logger;
        EXPECT_FALSE(ToviUtil::checkInnerMD5ForFolder(folder, {{key, outsideMd5}})) << key;
        auto lines = logger->lines();
        ASSERT_EQ(lines.size(), 1u) << key;
        EXPECT_EQ(lines[0].level, VELKLogLevel::Error);
        EXPECT_EQ(lines[0].function, "ToviUtil::checkInnerMD5ForFolder");
        EXPECT_EQ(lines[0].message, "Invalid inner file path: " + key);
    }
}

// ---- File tests ---------------------------------------------------------------------------------

TEST(ToviUtilFiles, ExistenceTypeAndReadability) {
    TempDir dir;
    writeFile(dir.file("f"), "x");
    makeDir(dir.file("d"));
    const std::string fifo = makeFifo(dir.file("fifo"));
    ASSERT_EQ(::symlink("f", dir.file("link-to-file").c_str()), 0);
    ASSERT_EQ(::symlink("d", dir.file("link-to-dir").c_str()), 0);
    ASSERT_EQ(::symlink("gone", dir.file("dangling").c_str()), 0);

    struct Case {
        std::string path;
        bool exists;
        bool directory;
        bool readableFile;
    };
    const std::vector<Case> cases = {
        {dir.file("f"), true, false, true},
        {dir.file("d"), true, true, false},
        {fifo, true, false, false},
        {dir.file("link-to-file"), true, false, true},
        {dir.file("link-to-dir"), true, true, false},
        {dir.file("dangling"), false, false, false},
        {dir.file("missing"), false, false, false},
        {dir.file("f/child"), false, false, false},
        {"", false, false, false},
    };
    BlockingGuard guard;
    for (const auto& c : cases) {
        for (bool initial : {false, true}) {
            bool flag = initial;
            EXPECT_EQ(ToviUtil::fileExistsAtPath(c.path, &flag), c.exists) << c.path;
            EXPECT_EQ(flag, c.exists ? c.directory : initial) << c.path << ": a missing path leaves the flag";
        }
        EXPECT_EQ(ToviUtil::fileExistsAtPath(c.path, nullptr), c.exists) << c.path;
        EXPECT_EQ(ToviUtil::isDirectory(c.path), c.directory) << c.path;
        EXPECT_EQ(ToviUtil::isFileExist(c.path), c.readableFile) << c.path;
    }
}

TEST(ToviUtilFiles, UnreadableFileDoesNotExistForReading) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the super-user";
    TempDir dir;
    writeFile(dir.file("secret"), "x");
    ASSERT_EQ(::chmod(dir.file("secret").c_str(), 0), 0);
    EXPECT_FALSE(ToviUtil::isFileExist(dir.file("secret")));
    EXPECT_EQ(ToviUtil::md5File(dir.file("secret")), "");
}

TEST(ToviUtilFiles, ModificationDate) {
    TempDir dir;
    writeFile(dir.file("f"), "x");
    struct timespec times[2] = {{0, 0}, {1234567890, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("f").c_str(), times, 0), 0);
    EXPECT_EQ(ToviUtil::fileModifiyDateAtPath(dir.file("f")), 1234567890);
    EXPECT_EQ(ToviUtil::fileModifiyDateAtPath(dir.file("missing")), 0);
}

// ---- String helpers -----------------------------------------------------------------------------

TEST(ToviUtilStrings, IsPureNum) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},       {"0", true},      {"0123456789", true}, {"-1", false},    {"+1", false},
        {"1.5", false},   {" 1", false},    {"1 ", false},        {"1a", false},    {"\xEF\xBC\x91", false},
        {std::string("1\0" "2", 3), false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(ToviUtil::isPureNumWithString(text), expected) << text;
    }
}

TEST(ToviUtilStrings, Split) {
    using V = std::vector<std::string>;
    const std::vector<std::tuple<std::string, char, V>> cases = {
        {"", '.', V{}},
        {"1.2.3", '.', V{"1", "2", "3"}},
        {"1..2", '.', V{"1", "", "2"}},
        {"1.2.", '.', V{"1", "2"}},
        {".1", '.', V{"", "1"}},
        {".", '.', V{""}},
        {"..", '.', V{"", ""}},
        {"abc", '.', V{"abc"}},
        {"a,b", ',', V{"a", "b"}},
        {std::string("a\0b", 3), '\0', V{"a", "b"}},
    };
    for (const auto& [text, delimiter, expected] : cases) {
        EXPECT_EQ(ToviUtil::split(text, delimiter), expected) << text;
    }
}

TEST(ToviUtilStrings, JoinEndsWithTheSeparator) {
    using V = std::vector<std::string>;
    const std::vector<std::tuple<V, std::string, std::string>> cases = {
        {V{}, ",", ""},
        {V{"a"}, ",", "a,"},
        {V{"a", "b"}, ",", "a,b,"},
        {V{"a", "b"}, "", "ab"},
        {V{"", ""}, "--", "----"},
        {V{"a", "b"}, std::string(",\0x", 3), "a,b,"},
    };
    for (const auto& [parts, separator, expected] : cases) {
        EXPECT_EQ(ToviUtil::join(parts, separator), expected) << expected;
    }
}

TEST(ToviUtilStrings, PathExtension) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"archive.tar.gz", "gz"}, {"name.", ""},         {"", ""},   {"noext", ""},
        {"/a.b/file", "b/file"},  {"/res/x.ZIP", "ZIP"}, {".", ""}, {".hidden", "hidden"},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(ToviUtil::pathExtension(path), expected) << path;
    }
}

TEST(ToviUtilStrings, ReplacePart) {
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
        {"aaa", "a", "ba", "bababa"},
        {"a\\b\\c", "\\", "/", "a/b/c"},
        {"abcabc", "bc", "", "abcabc"},  // an empty replacement deletes nothing
        {"abc", "", "x", "abc"},
        {"", "a", "b", ""},
        {"abc", "abcd", "x", "abc"},
        {"xyxy", "xy", "xyxy", "xyxyxyxy"},
        {"aaaa", "aa", "b", "bb"},
    };
    for (const auto& [text, part, replacement, expected] : cases) {
        EXPECT_EQ(ToviUtil::replacePartOfString(text, part, replacement), expected) << text;
    }
}

TEST(ToviUtilStrings, StringToBool) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"true", true},   {"false", false}, {"  true", true}, {"\t\ntrue", true}, {"truex", true},
        {"True", false},  {"TRUE", false},  {"", false},      {"  ", false},      {"1", false},
        {"yes", false},   {"tru", false},   {"xtrue", false}, {" false", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(ToviUtil::stringToBool(text), expected) << text;
    }
}

TEST(ToviUtilStrings, StringToInt) {
    const std::vector<std::pair<std::string, int32_t>> cases = {
        {"", 0},           {"0", 0},         {"12abc", 12},  {" -7", -7}, {"+5", 5},
        {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1}, {"007", 7},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(ToviUtil::stringToInt(text), expected) << text;
    }
    for (const std::string text : {"abc", " ", "-", "x1"}) {
        EXPECT_THROW(ToviUtil::stringToInt(text), std::invalid_argument) << text;
    }
    for (const std::string text : {"2147483648", "-2147483649", "99999999999999999999"}) {
        EXPECT_THROW(ToviUtil::stringToInt(text), std::out_of_range) << text;
    }
}

TEST(ToviUtilStrings, ToLowerCaseTouchesOnlyAsciiLetters) {
    EXPECT_EQ(ToviUtil::toLowerCase("ZIP.Zip.zip"), "zip.zip.zip");
    EXPECT_EQ(ToviUtil::toLowerCase("AZ@[`{09"), "az@[`{09");
    EXPECT_EQ(ToviUtil::toLowerCase("\xC3\x84\xC3\x96X"), "\xC3\x84\xC3\x96x");
    EXPECT_EQ(ToviUtil::toLowerCase(std::string("A\0B", 3)), std::string("a\0b", 3));
    EXPECT_EQ(ToviUtil::toLowerCase(""), "");
}

// ---- Callback runner ----------------------------------------------------------------------------

TEST(ToviUtilRunBlock, RunsAtOnceOnTheCallingThread) {
    std::thread::id ranOn;
    int runs = 0;
    ToviUtil::toviRunBlockOnMainThread([&] {
        ranOn = std::this_thread::get_id();
        ++runs;
    });
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ranOn, std::this_thread::get_id());

    std::thread::id workerId;
    std::thread worker([&] {
        workerId = std::this_thread::get_id();
        ToviUtil::toviRunBlockOnMainThread([&] { ranOn = std::this_thread::get_id(); });
    });
    worker.join();
    EXPECT_EQ(ranOn, workerId);
}

TEST(ToviUtilRunBlock, EmptyBlockIsIgnored) {
    EXPECT_NO_THROW(ToviUtil::toviRunBlockOnMainThread(std::function<void()>()));
    EXPECT_NO_THROW(ToviUtil::toviRunBlockOnMainThread(nullptr));
}

}  // namespace
