#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/TestParam.h"
#include "support/TestSupport.h"
#include "tovi/Tovi.h"
#include "tovi/ToviCenter.h"

namespace tovi::test {
namespace {

constexpr const char* kCentreFunction = "ToviCenterImpl::instanceWithAppId";

using Tree = std::map<std::string, std::string>;

// Every entry below the folder by relative path: a file's content, "<folder>" or "<link>".
Tree treeBelow(const std::string& folder) {
    Tree tree;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = std::filesystem::relative(it->path(), folder).string();
        if (it->is_symlink(ec)) {
            tree[name] = "<link>";
        } else if (it->is_directory(ec)) {
            tree[name] = "<folder>";
        } else {
            tree[name] = readFile(it->path().string());
        }
    }
    return tree;
}

// What differs between two trees, one line per path: "+" added, "-" gone, "~" changed.
std::vector<std::string> changesBetween(const Tree& before, const Tree& after) {
    std::vector<std::string> changes;
    for (const auto& entry : before) {
        auto now = after.find(entry.first);
        if (now == after.end()) {
            changes.push_back("-" + entry.first);
        } else if (now->second != entry.second) {
            changes.push_back("~" + entry.first);
        }
    }
    for (const auto& entry : after) {
        if (!before.count(entry.first)) changes.push_back("+" + entry.first);
    }
    return changes;
}

// The roots sit two folders deep in a box, so that an identity that climbs out of them still lands
// in the box, where every change shows. Host files lie beside the roots and beside one identity's
// own folders, and another identity has resources of its own.
class ToviIdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        param = makeDefaultPartsParam(box.file("host/data/res"), box.file("host/data/kv"), logger);
        for (const char* file : {"keep.txt", "host/keep.txt", "host/data/keep.txt", "host/data/res/keep.txt",
                                 "host/data/res/tovi/keep.txt", "host/data/res/tovi/A/app/keep.txt",
                                 "host/data/res/tovi/other/app/test/r_1.zip", "host/data/res/tovi/other/app/test/r_1/f.txt",
                                 "host/data/kv/keep.txt", "host/x/app/keep.txt"}) {
            writeFileMakingFolders(box.file(file), std::string("host file ") + file);
        }
    }
    void TearDown() override { ToviCenter::destorySDK(); }

    // Error lines of the registry so far.
    size_t refusals() {
        size_t count = 0;
        for (const LoggedLine& line : logger->lines()) {
            count += line.function == kCentreFunction && line.level == VELKLogLevel::Error ? 1 : 0;
        }
        return count;
    }

    TempDir box;
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::shared_ptr<ToviParam> param;
};

struct Identity {
    std::string name;
    std::string appId;
    std::string env;
    uint32_t target;
};

// An identity part that is not one plain path component gets no facade and one Error line, and
// nothing is created or removed anywhere: no folder, no store file, no start-up cleaning. An empty
// app id or environment is refused as before, without a line.
TEST_F(ToviIdentityTest, AnIdentityPartThatIsNoPlainNameGetsNoFacadeAndTouchesNothing) {
    const std::vector<Identity> refused = {
        {"both climb to the download root", "..", "..", 1},
        {"app id climbs out of the root", "../../x", "test", 1},
        {"app id is the current folder", ".", "test", 1},
        {"app id with a separator", "a/b", "test", 1},
        {"app id with a backslash", "a\\b", "test", 1},
        {"app id with a NUL", std::string("a\0b", 3), "test", 1},
        {"common target climbs too", "..", "..", 0},
        {"env climbs", "A", "..", 1},
        {"env climbs far", "A", "../../../..", 1},
        {"env is the current folder", "A", ".", 1},
        {"env with a separator", "A", "test/x", 1},
        {"env with a NUL", "A", std::string("te\0st", 5), 1},
    };
    const std::vector<Identity> empty = {{"empty app id", "", "test", 1}, {"empty env", "A", "", 1}};

    ToviCenter::initSDK(param);
    ToviCenter* centre = ToviCenter::getInstance();
    ASSERT_NE(centre, nullptr);
    for (const Identity& identity : refused) {
        const Tree before = treeBelow(box.path());
        const size_t linesBefore = refusals();
        std::shared_ptr<Tovi> tovi = centre->instanceWithAppId(identity.appId, "key", identity.env, identity.target);
        EXPECT_FALSE(tovi) << identity.name;
        EXPECT_EQ(refusals(), linesBefore + 1) << identity.name;
        if (tovi) tovi->deleteAll();  // what a host would do with the facade it got
        EXPECT_EQ(changesBetween(before, treeBelow(box.path())), std::vector<std::string>()) << identity.name;
    }
    for (const Identity& identity : empty) {
        const Tree before = treeBelow(box.path());
        const size_t linesBefore = refusals();
        EXPECT_FALSE(centre->instanceWithAppId(identity.appId, "key", identity.env, identity.target)) << identity.name;
        EXPECT_EQ(refusals(), linesBefore) << identity.name;
        EXPECT_EQ(changesBetween(before, treeBelow(box.path())), std::vector<std::string>()) << identity.name;
    }
}

// Plain names still work, dots inside a name included; deleteAll removes the identity's own folder
// and no host file beside it.
TEST_F(ToviIdentityTest, PlainNamesWorkAndDeleteAllKeepsHostFilesBesideTheirFolder) {
    const std::vector<Identity> accepted = {
        {"letters", "A", "test", 1},
        {"common target", "A", "test", 0},
        {"dots inside", "..my.app", "online..", 1},
        {"not ASCII", "\xE5\xBA\x94\xE7\x94\xA8", "\xE6\xB5\x8B\xE8\xAF\x95", 1},
    };
    ToviCenter::initSDK(param);
    ToviCenter* centre = ToviCenter::getInstance();
    ASSERT_NE(centre, nullptr);

    for (const Identity& identity : accepted) {
        std::shared_ptr<Tovi> tovi = centre->instanceWithAppId(identity.appId, "key", identity.env, identity.target);
        ASSERT_TRUE(tovi) << identity.name;
        const std::string own = param->downloadStorageRoot + "/tovi/" + identity.appId + "/" +
                                (identity.target == 1 ? "app" : "common") + "/" + identity.env;
        writeFileMakingFolders(own + "/r_1.zip", "resource");
        tovi->deleteAll();
        EXPECT_FALSE(isPresent(own)) << identity.name;
    }
    EXPECT_EQ(refusals(), 0u);
    for (const char* file : {"keep.txt", "host/keep.txt", "host/data/keep.txt", "host/data/res/keep.txt",
                             "host/data/res/tovi/keep.txt", "host/data/res/tovi/A/app/keep.txt",
                             "host/data/res/tovi/other/app/test/r_1.zip", "host/data/res/tovi/other/app/test/r_1/f.txt",
                             "host/data/kv/keep.txt", "host/x/app/keep.txt"}) {
        EXPECT_EQ(readFile(box.file(file)), std::string("host file ") + file) << file;
    }
}

}  // namespace
}  // namespace tovi::test
