/*
 * Runs ToviUtil::checkInnerMD5ForFolder over a generated folder with the parallel pass off and on,
 * and compares its answer and log with what each case predicts. DigestFolder writes the files and
 * keeps their true digests; a case then spoils digests, deletes files or adds keys.
 * DigestLeversGuard picks the way the work is done, its second argument switching the parallel
 * pass and its third the large reads, so it has to be in scope before the call. Further tests look
 * at when helper threads start and at digests of single files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/local/ToviLocalResValidator.h"
#include "support/DigestLeversGuard.h"
#include "support/TestSupport.h"
#include "threads/LibraryThreads.h"
#include "threads/WorkerSet.h"
#include "tovi/ToviUtil.h"

// The checks of a folder's files hash them on several threads; whatever the threads' order, the
// answer, the one log line and the failure they name are those of the loop over the map in key
// order that stops at its first failure.

namespace tovi::test {
namespace {

constexpr size_t kKiB = 1024;

// Repeatable pseudo-random bytes: the same size and seed give the same content in every run.
std::string bytesOf(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // The 1 gives seed 0 a usable start, since the shifts and XORs below turn a zero state into
    // zero again, forever.
    uint32_t state = seed * 2654435761u + 1;
    for (char& c : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state);
    }
    return bytes;
}

std::string mismatchLine(const std::string& path, const std::string& expected, const std::string& actual) {
    return "File md5 verification failed: " + path + ", expected md5: " + expected + ", file md5: " + actual;
}

// The parts of a logged line that the tests compare; equality lets whole vectors be checked at
// once, and the stream operator makes a failed comparison readable.
struct Line {
    VELKLogLevel level;
    std::string function;
    std::string message;
    bool operator==(const Line& other) const {
        return level == other.level && function == other.function && message == other.message;
    }
};

std::ostream& operator<<(std::ostream& out, const Line& line) {
    return out << static_cast<int>(line.level) << " " << line.function << ": " << line.message;
}

std::vector<Line> linesOf(RecordingLogger& logger) {
    std::vector<Line> lines;
    for (const LoggedLine& line : logger.lines()) lines.push_back({line.level, line.function, line.message});
    return lines;
}

// A folder of 16 files part_00 ... part_15: the early ones large, the later ones small, so that in a
// parallel pass the later files are done first.
class DigestFolder {
public:
    static constexpr int kFiles = 16;

    DigestFolder() {
        for (int i = 0; i < kFiles; ++i) {
            // part_00 gets 16 * 96 KiB = 1536 KiB and part_15 gets 96 KiB + 15 bytes; adding i
            // gives all but part_00 a length that is no round number.
            const std::string content = bytesOf((kFiles - i) * 96 * kKiB + i, static_cast<unsigned>(i));
            writeFile(path(name(i)), content);
            // Taken from the bytes in memory, so the expected digest does not depend on reading
            // the file back.
            digests_[name(i)] = ToviUtil::md5String(content);
        }
        ::mkdir(path("a_folder").c_str(), 0700);
    }

    // The leading zero makes key order equal number order; without it "part_10" would sort before
    // "part_2".
    static std::string name(int i) { return "part_" + std::string(i < 10 ? "0" : "") + std::to_string(i); }
    std::string folder() const { return dir_.path(); }
    std::string path(const std::string& name) const { return dir_.file(name); }
    const std::map<std::string, std::string>& digests() const { return digests_; }
    std::string digest(int i) const { return digests_.at(name(i)); }

private:
    TempDir dir_;
    std::map<std::string, std::string> digests_;
};

const std::string kWrong = "0123456789abcdef0123456789abcdef";

// One way to spoil the folder, with the first failure in key order written down by hand. That
// failure decides the line, and some failures have none.
struct Case {
    const char* name;
    bool empty;                                    // check an empty map
    std::set<int> bad;                             // files listed with a wrong digest
    std::set<int> missing;                         // files listed but removed
    std::map<std::string, std::string> extra;      // keys added to the map
    bool ok;
    // The one line: a mismatch of this file, or (when -1) the unsafe key, or nothing.
    int mismatch;
    std::string unsafeKey;
};

TEST(ToviUtilFolderDigests, TheParallelPassAnswersAndLogsAsTheLoop) {
    // Having "part_05" as its prefix, this key sorts after part_05 and before part_06. So with
    // files 1 and 9 bad, part_01 is named, but with 6 and 13 bad the key itself is.
    const std::string unsafe = DigestFolder::name(5) + "/../../outside";
    // More on the order: "part_04x" with its empty digest comes before the bad part_14 and so
    // hides its line. "__MACOSX/none" names no existing file and yet the check passes.
    const Case cases[] = {
        {"all good", false, {}, {}, {}, true, -1, ""},
        {"empty map", true, {}, {}, {}, true, -1, ""},
        {"first bad", false, {0}, {}, {}, false, 0, ""},
        {"last bad", false, {15}, {}, {}, false, 15, ""},
        {"several bad, the first is named", false, {11, 3, 14}, {}, {}, false, 3, ""},
        {"missing file before a bad one: no line", false, {9}, {5}, {}, false, -1, ""},
        {"bad one before a missing file", false, {2}, {12}, {}, false, 2, ""},
        {"unsafe key", false, {}, {}, {{unsafe, kWrong}}, false, -1, unsafe},
        {"unsafe key after a bad file", false, {1, 9}, {}, {{unsafe, kWrong}}, false, 1, ""},
        {"unsafe key before a bad file", false, {6, 13}, {}, {{unsafe, kWrong}}, false, -1, unsafe},
        {"archive clutter passes unread", false, {}, {}, {{"__MACOSX/none", kWrong}}, true, -1, ""},
        {"an empty digest fails without a line", false, {14}, {}, {{DigestFolder::name(4) + "x", ""}}, false, -1,
         ""},
        {"a folder in place of a file fails without a line", false, {}, {}, {{"a_folder", kWrong}}, false, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DigestFolder folder;
        std::map<std::string, std::string> digests = c.empty ? std::map<std::string, std::string>() : folder.digests();
        for (int i : c.bad) digests[DigestFolder::name(i)] = kWrong;
        // Only the file goes; its key stays in the map, so the check still looks for it.
        for (int i : c.missing) ASSERT_EQ(::unlink(folder.path(DigestFolder::name(i)).c_str()), 0);
        for (const auto& entry : c.extra) digests[entry.first] = entry.second;

        std::vector<Line> expected;
        // The two kinds of line carry different function names, as a mismatch is logged by the
        // check of the single file and an unsafe key by that of the folder.
        if (c.mismatch >= 0) {
            expected.push_back({VELKLogLevel::Error, "ToviUtil::checkMD5ForFile",
                                mismatchLine(folder.path(DigestFolder::name(c.mismatch)), kWrong,
                                             folder.digest(c.mismatch))});
        } else if (!c.unsafeKey.empty()) {
            expected.push_back(
                {VELKLogLevel::Error, "ToviUtil::checkInnerMD5ForFolder", "Invalid inner file path: " + c.unsafeKey});
        }
        for (bool parallel : {false, true}) {
            SCOPED_TRACE(parallel ? "parallel" : "one thread");
            DigestLeversGuard levers(true, parallel, true);
            // Several rounds, since the threads' order differs from round to round.
            for (int round = 0; round < 5; ++round) {
                // A new logger each round, or the lines of earlier rounds would add up.
                ScopedLogger logger;
                ASSERT_EQ(ToviUtil::checkInnerMD5ForFolder(folder.folder(), digests), c.ok);
                ASSERT_EQ(linesOf(*logger), expected);
            }
            // The validator's file check of the folder says the same, with its own code and text.
            ScopedLogger logger;
            auto model = std::make_shared<ToviModel>();
            model->relativeLocalPath = folder.folder();
            model->innerMd5 = digests;
            ToviLocalResValidator validator(nullptr, nullptr);
            std::shared_ptr<ToviError> error = validator.checkResFile(model, true);
            if (c.ok) {
                EXPECT_EQ(error, nullptr);
            } else {
                // Failures that leave no log line must still return an error here, and all kinds
                // share one code and text.
                ASSERT_NE(error, nullptr);
                EXPECT_EQ(error->code(), 3);
                EXPECT_EQ(error->userInfo().at("message"), "本地文件MD5校验失败");
            }
            // The validator adds no line of its own to those of the folder check.
            EXPECT_EQ(linesOf(*logger), expected);
        }
    }
}

TEST(ToviUtilFolderDigests, OnlyTheParallelPassCallsOnHelperThreads) {
    if (WorkerSet::instance().width() < 2) GTEST_SKIP() << "one processor";
    DigestFolder folder;
    // Earlier tests may have left workers running; they must be gone before a count of zero can
    // mean anything.
    WorkerSet::instance().stop();
    ASSERT_TRUE(LibraryThreads::instance().waitUntilIdle(std::chrono::seconds(20), {LibraryThreads::Kind::Worker}));
    {
        // The inner scope ends this guard before the next one is set up.
        DigestLeversGuard levers(true, false, true);
        EXPECT_TRUE(ToviUtil::checkInnerMD5ForFolder(folder.folder(), folder.digests()));
        EXPECT_EQ(WorkerSet::instance().threadCountForTesting(), 0u);
    }
    DigestLeversGuard levers(true, true, true);
    EXPECT_TRUE(ToviUtil::checkInnerMD5ForFolder(folder.folder(), folder.digests()));
    EXPECT_GT(WorkerSet::instance().threadCountForTesting(), 0u);
    // Leaves no workers behind for the tests that follow.
    WorkerSet::instance().stop();
}

TEST(ToviUtilFolderDigests, FileDigestsAreTheSameWithSmallAndLargeReads) {
    TempDir dir;
    // The sizes lie on and next to 4096 bytes and 128 KiB, where a read loop is likeliest to lose
    // or repeat bytes. Read in pieces of 128 KiB, a file of 128 KiB + 1 ends with a piece of one
    // byte.
    const std::vector<size_t> sizes = {0, 1, 4095, 4096, 128 * kKiB - 1, 128 * kKiB, 128 * kKiB + 1, 256 * kKiB + 7,
                                       1024 * kKiB};
    for (size_t size : sizes) {
        const std::string bytes = bytesOf(size, static_cast<unsigned>(size));
        const std::string path = dir.file("f" + std::to_string(size));
        writeFile(path, bytes);
        for (bool largeReads : {false, true}) {
            DigestLeversGuard levers(true, true, largeReads);
            // The digest of the bytes in memory is the reference for both ways of reading.
            EXPECT_EQ(ToviUtil::md5File(path), ToviUtil::md5String(bytes)) << size << " bytes, large " << largeReads;
        }
    }
}

}  // namespace
}  // namespace tovi::test
