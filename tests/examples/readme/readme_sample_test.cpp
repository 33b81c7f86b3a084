// The README's "Using the library" sample as a user runs it: built from the README as it stands,
// against a configuration tree and a package served on 127.0.0.1 from a folder the test writes.

#include <gtest/gtest.h>

#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "defaults/file/ZipTestArchive.h"
#include "support/TestEnvironment.h"
#include "support/TestHttpServer.h"
#include "tovi/ToviUtil.h"

namespace {

using tovi::test::ChildProcess;
using tovi::test::TempDir;

// Each test launches the sample program as a child process and judges it by its exit code and the
// lines it printed. The fixture first writes a one-file package and two JSON files that describe
// it, then serves them over HTTP. runSample collects the child's output into a SampleRun, which
// the tests search for exact lines. Each test gets fresh www_ and storage_ folders, so only runs
// within one test share stored files.
constexpr int kLineWaitMs = 60000;

std::string sampleProgram() {
    char self[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for the '\0' written below.
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) return "tovi_readme_sample";
    self[length] = '\0';
    return std::filesystem::path(self).parent_path().string() + "/host/tovi_readme_sample";
}

struct SampleRun {
    int exitCode = -1;
    std::vector<std::string> lines;

    bool has(const std::string& line) const {
        for (const std::string& each : lines) {
            if (each == line) return true;
        }
        return false;
    }
    std::string text() const {
        std::string all;
        for (const std::string& line : lines) all += line + "\n";
        return all;
    }
};

// Standard output only: the library's warnings go to standard error.
SampleRun runSample(const std::vector<std::string>& args) {
    // With sh -c, the argument after the script becomes $0 and the rest become "$@", so paths need
    // no quoting. exec replaces the shell, so wait() reports the sample's own exit status.
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>/dev/null", sampleProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(argv);
    SampleRun run;
    // An empty string ends the loop; a blank line that still carries its newline does not, and is
    // stored as "".
    for (std::string line = child.readLine(kLineWaitMs); !line.empty(); line = child.readLine(kLineWaitMs)) {
        if (line.back() == '\n') line.pop_back();
        run.lines.push_back(line);
    }
    run.exitCode = child.wait();
    return run;
}

class ReadmeSample : public ::testing::Test {
protected:
    void SetUp() override {
        server_.server().set_mount_point("/", www_.path());
        ASSERT_TRUE(server_.start());
        const std::string inner = "background #1e1e2e\n";
        std::filesystem::create_directories(www_.file("packages"));
        // The archive must be on disk before the item is built, because md5File reads it back. md5
        // covers the zip itself, innerMd5 the unpacked text.
        tovi::test::writeZip(www_.file("packages/skin_1.zip"), {{"colors.txt", inner}});
        const std::string item = "{\"id\":\"skin\",\"version\":1,\"md5\":\"" +
                                 ToviUtil::md5File(www_.file("packages/skin_1.zip")) + "\",\"downloadUrl\":\"" +
                                 server_.url("/packages/skin_1.zip") + "\",\"innerMd5\":{\"colors.txt\":\"" +
                                 ToviUtil::md5String(inner) + "\"}}";
        tovi::test::writeFileMakingFolders(www_.file("conf/demo/app/online/items/skin.json"), item);
        tovi::test::writeFileMakingFolders(www_.file("conf/demo/app/online/all.json"),
                                           tovi::test::configEntriesJson({{"skin", item}}));
    }

    TempDir www_;
    TempDir storage_;
    // Declared last, so it is destroyed first, while the folder it serves still exists.
    tovi::test::TestHttpServer server_;
};

TEST_F(ReadmeSample, LoadsAResourceAndPrintsItsLocalPath) {
    SampleRun run = runSample({server_.url("/conf"), storage_.path(), "demo", "skin"});
    SCOPED_TRACE(run.text());
    EXPECT_EQ(run.exitCode, 0);
    // The last part joins the item's id and version: "skin" and 1 give skin_1.
    const std::string folder = storage_.file("res/tovi/demo/app/online/skin_1");
    EXPECT_TRUE(run.has("skin: " + folder));
    EXPECT_TRUE(run.has("progress 100%"));
    EXPECT_EQ(tovi::test::readFile(folder + "/colors.txt"), "background #1e1e2e\n");
    // The caches went below the storage folder too.
    EXPECT_TRUE(std::filesystem::exists(storage_.file("kv")));

    // A second run finds the same copy.
    SampleRun again = runSample({server_.url("/conf"), storage_.path(), "demo", "skin"});
    EXPECT_EQ(again.exitCode, 0) << again.text();
    EXPECT_TRUE(again.has("skin: " + folder)) << again.text();
}

TEST_F(ReadmeSample, SaysWhyALoadFailed) {
    SampleRun unknown = runSample({server_.url("/conf"), storage_.path(), "demo", "nothing"});
    SCOPED_TRACE(unknown.text());
    EXPECT_EQ(unknown.exitCode, 1);
    ASSERT_FALSE(unknown.lines.empty());
    // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
    // code's value open.
    EXPECT_EQ(unknown.lines.back().rfind("nothing: failed, code ", 0), 0u);

    SampleRun usage = runSample({});
    EXPECT_EQ(usage.exitCode, 2);
}

}  // namespace
