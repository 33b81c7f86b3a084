// A data file cut short behind a process's mapping by something that does not follow the store's
// protocol (a backup tool, a user, a damaged disk): a read in that process must give the default,
// never a bus error, and the store must come back to working order. Each case runs the store in a
// child process, so a fault there fails the test instead of ending the test program.

#include <filesystem>
#include <sstream>

#include "OstraTestSupport.h"

using namespace ostra_test;

namespace {

constexpr const char* kCutLine = "mapped memory not accessible";
const std::string kKey = "0123456789abcdef";

// The payload size the child reports ("sizes COUNT ACTUAL TOTAL").
size_t actualSizeOf(const std::string& sizes) {
    std::istringstream in(sizes);
    std::string word;
    size_t count = 0;
    size_t actual = 0;
    in >> word >> count >> actual;
    return actual;
}

}  // namespace

TEST(OstraCutFile, AReadOfACutFileGivesTheDefaultAndTheStoreRecovers) {
    struct Case {
        const char* name;
        std::string mode;  // "single" or "multi"
        std::string key;   // non-empty: an encrypted store
        bool toHalf;       // cut to half the payload, else to 0 bytes
        std::string set;   // writes the value read
        std::string read;  // reads it
        std::string value;  // the reply before the cut
    };
    const std::vector<Case> cases = {
        {"single, cut to 0, a string", "single", "", false, "sets k v", "gets k", "ok v"},
        {"single, cut to half, bytes", "single", "", true, "setx k 0a0b0c", "getx k", "ok 0a0b0c"},
        {"single, cut to half, a number", "single", "", true, "seti k 77", "geti k", "ok 77"},
        {"multi, cut to 0, bytes", "multi", "", false, "setx k 0a0b0c", "getx k", "ok 0a0b0c"},
        {"multi, cut to half, a string", "multi", "", true, "sets k v", "gets k", "ok v"},
        // Long values of an encrypted store are decrypted from the file on every read.
        {"single encrypted, cut to 0", "single", kKey, false, "setlong k 300 v", "getlen k", "ok 300"},
        {"single encrypted, cut to half", "single", kKey, true, "setlong k 300 v", "getlen k", "ok 300"},
        {"multi encrypted, cut to half", "multi", kKey, true, "setlong k 300 v", "getlen k", "ok 300"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreDir dir;
        const std::string data = dir.dataPath("cut");
        StoreChild child(dir.root(), "cut", c.mode, 0, c.key);
        ASSERT_TRUE(child.ready());
        // The value read lies past the first pages, behind a long one.
        ASSERT_EQ(child.ask("setlong big 12000 z"), "ok");
        ASSERT_EQ(child.ask(c.set), "ok");
        ASSERT_EQ(child.ask(c.read), c.value);
        const size_t actual = actualSizeOf(child.ask("sizes"));
        ASSERT_GT(actual, 2 * kPage);
        const std::string metaBefore = tovi::test::readFile(dir.metaPath("cut"));

        std::filesystem::resize_file(data, c.toHalf ? actual / 2 : 0);
        EXPECT_EQ(child.ask(c.read), "missing");
        EXPECT_EQ(child.ask(std::string("logcount ") + kCutLine), "count 1");
        // The read changed nothing on disk; the next operation reloads, once.
        EXPECT_EQ(tovi::test::readFile(dir.metaPath("cut")), metaBefore);
        EXPECT_EQ(child.ask(c.read), "missing");
        EXPECT_EQ(child.ask("sets n 1"), "ok");
        EXPECT_EQ(child.ask("gets n"), "ok 1");
        EXPECT_EQ(child.ask(c.set), "ok");
        EXPECT_EQ(child.ask(c.read), c.value);
        EXPECT_EQ(child.ask(std::string("logcount ") + kCutLine), "count 1");
        EXPECT_EQ(child.quit(), 0);

        // What it wrote after the reload is on disk for a process of its own.
        StoreChild fresh(dir.root(), "cut", c.mode, 0, c.key);
        ASSERT_TRUE(fresh.ready());
        EXPECT_EQ(fresh.ask("gets n"), "ok 1");
        EXPECT_EQ(fresh.ask(c.read), c.value);
        EXPECT_EQ(fresh.quit(), 0);
    }
}

// Two processes share the store when its file is cut: each meets the cut once (a read gives the
// default, a write fails unpublished), then both go on with what the files hold.
TEST(OstraCutFile, EveryProcessSharingTheStoreMeetsTheCutOnceAndGoesOn) {
    StoreDir dir;
    StoreChild writer(dir.root(), "shared");
    StoreChild reader(dir.root(), "shared");
    ASSERT_TRUE(writer.ready());
    ASSERT_TRUE(reader.ready());
    ASSERT_EQ(writer.ask("setlong big 12000 z"), "ok");
    ASSERT_EQ(writer.ask("sets k v"), "ok");
    ASSERT_EQ(reader.ask("gets k"), "ok v");

    std::filesystem::resize_file(dir.dataPath("shared"), 0);
    EXPECT_EQ(reader.ask("gets k"), "missing");
    EXPECT_EQ(reader.ask(std::string("logcount ") + kCutLine), "count 1");
    EXPECT_EQ(writer.ask("sets n 1"), "fail");
    EXPECT_EQ(writer.ask(std::string("logcount ") + kCutLine), "count 1");
    // Whichever reloads first discards what no CRC confirms; both go on from there.
    EXPECT_EQ(writer.ask("sets n 1"), "ok");
    EXPECT_EQ(reader.ask("gets n"), "ok 1");
    EXPECT_EQ(reader.ask("gets k"), "missing");
    EXPECT_EQ(writer.ask("keys"), "keys n");
    EXPECT_EQ(writer.quit(), 0);
    EXPECT_EQ(reader.quit(), 0);
}
