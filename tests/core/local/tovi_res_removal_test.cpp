#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "core/local/LocalResFixture.h"
#include "core/local/ToviLocalResManager.h"
#include "core/local/ToviResRemoval.h"
#include "core/mediator/ToviMediatorCenter.h"
#include "support/TestSupport.h"

namespace tovi::test {
namespace {

namespace fs = std::filesystem;

// A host layout that names one path for everything.
class FixedStorageDelegate : public ToviDownloadStorageProtocol {
public:
    explicit FixedStorageDelegate(std::string path) : path_(std::move(path)) {}
    std::string downloadPath(const std::shared_ptr<ToviAppInfo>&, const std::string&, const std::string&, int,
                             const std::string&) override {
        return path_;
    }
    std::string encryptedPath(const std::shared_ptr<ToviAppInfo>&, const std::string&, const std::string&, int,
                              const std::string&) override {
        return path_;
    }
    std::string resourceFolder(const std::shared_ptr<ToviAppInfo>&, const std::string&, const std::string&, int,
                               const std::string&) override {
        return path_;
    }
    std::string diffPath(const std::shared_ptr<ToviAppInfo>&, const std::string&, const std::string&, int,
                         const std::string&) override {
        return path_;
    }

private:
    std::string path_;
};

ToviDownloadStorageMediator& layoutOf(LocalResWorld& world) { return *world.param->mediatorCenter->downloadStorageMediator; }

// Under a host's layout exactly the paths it names for the version (download, encrypted, unzip
// folder and their lock files) may go besides what lies in the library's root; without one, only
// the root's contents. A path is compared as it is spelt.
TEST(ToviResRemoval, TheLayoutsOwnPathsAndTheRootsContentsOnly) {
    struct Case {
        const char* name;
        std::string relative;  // below the host's folder, or below the root with a leading "@"
        bool underDelegate;
        bool withoutDelegate;
    };
    const Case cases[] = {
        {"download path", "res/R_3.zip", true, false},
        {"its lock file", "res/R_3.zip.lock", true, false},
        {"unzip folder", "res/R_3", true, false},
        {"its lock file", "res/R_3.lock", true, false},
        {"encrypted path", "res/R_3.resc", true, false},
        {"its lock file", "res/R_3.resc.lock", true, false},
        {"difference package", "res/R_3.diff", false, false},
        {"another version", "res/R_4.zip", false, false},
        {"another id", "res/Q_3.zip", false, false},
        {"a name that begins the same", "res/R_3.zip.bak", false, false},
        {"the host's folder", "res", false, false},
        {"spelt another way", "res/./R_3.zip", false, false},
        {"beside the folder", "keep.txt", false, false},
        {"inside the root", "@R_3.zip", true, true},
        {"inside the root, another version", "@R_9", true, true},
    };
    for (bool delegated : {true, false}) {
        for (const Case& c : cases) {
            const std::string name = std::string(c.name) + (delegated ? " (delegate)" : " (built-in)");
            TempDir host;
            LocalResOptions options;
            if (delegated) options.delegate = std::make_shared<FolderStorageDelegate>(host.file("res"));
            LocalResWorld world(options);
            auto item = LocalResWorld::item("R", 3);
            const ToviResRemoval removal(layoutOf(world), world.appInfo, *item);

            const std::string path =
                c.relative[0] == '@' ? world.rootFile(c.relative.substr(1)) : host.file(c.relative);
            writeFileMakingFolders(path == host.file("res") ? path + "/inner.txt" : path, "x");
            writeFileMakingFolders(host.file("res/sentinel.txt"), "host");
            const bool expected = delegated ? c.underDelegate : c.withoutDelegate;
            EXPECT_EQ(removal.mayRemove(path), expected) << name;
            EXPECT_EQ(removal.remove(path), expected) << name;
            EXPECT_EQ(isPresent(path), !expected) << name;
            EXPECT_EQ(tovi::test::readFile(host.file("res/sentinel.txt")), "host") << name;
        }
    }
}

// A layout that names no entry of its own (a root, a folder through "." or "..", nothing) gets no
// removal at all: only a real name can be the resource's.
TEST(ToviResRemoval, APathThatNamesNoEntryIsNeverRemoved) {
    TempDir host;
    writeFileMakingFolders(host.file("res/keep.txt"), "host");
    for (const std::string& named : {std::string("/"), std::string(""), host.file("res/."), host.file("res/x/.."),
                                     host.file("res/")}) {
        LocalResOptions options;
        options.delegate = std::make_shared<FixedStorageDelegate>(named);
        LocalResWorld world(options);
        const ToviResRemoval removal(layoutOf(world), world.appInfo, *LocalResWorld::item("R", 3));
        EXPECT_FALSE(removal.mayRemove(named)) << named;
        // Asked only of paths in the test's own folder, whatever the answer above.
        if (named.rfind(host.path(), 0) == 0) {
            EXPECT_FALSE(removal.remove(named)) << named;
        }
        EXPECT_EQ(tovi::test::readFile(host.file("res/keep.txt")), "host") << named;
    }
}

// The local resource manager removes a damaged copy, and deletes versions, where the host's layout
// put them; a recorded path the layout does not name stays.
TEST(ToviResRemoval, TheLocalManagerRemovesWhereTheHostsLayoutPutTheFiles) {
    TempDir host;
    LocalResOptions options;
    options.delegate = std::make_shared<FolderStorageDelegate>(host.file("res"));
    LocalResWorld world(options);
    auto manager = std::make_shared<ToviLocalResManager>(world.param, world.appInfo);
    writeFileMakingFolders(host.file("res/keep.txt"), "host");

    // A damaged copy: its folder lacks a listed file.
    auto damaged = LocalResWorld::item("R", 3);
    damaged->sourceRelativeLocalPath = host.file("res/R_3.zip");
    damaged->relativeLocalPath = host.file("res/R_3");
    damaged->innerMd5["a.txt"] = damaged->md5;
    writeFileMakingFolders(damaged->sourceRelativeLocalPath, "nothing");
    writeFileMakingFolders(damaged->relativeLocalPath + "/partial.txt", "partial");
    manager->saveConfig(damaged, "", ToviLoadMode::Update);
    EXPECT_EQ(manager->localResWithId("R", "", ToviLoadMode::Update, true), nullptr);
    EXPECT_FALSE(isPresent(damaged->relativeLocalPath));
    EXPECT_FALSE(isPresent(damaged->sourceRelativeLocalPath));

    // Deleted by id: the named paths go, a recorded path elsewhere stays.
    auto kept = LocalResWorld::item("S", 5);
    kept->sourceRelativeLocalPath = host.file("res/S_5.zip");
    kept->relativeLocalPath = host.file("elsewhere/S_5");
    writeFileMakingFolders(kept->sourceRelativeLocalPath, "zip");
    writeFileMakingFolders(kept->relativeLocalPath + "/a.txt", "a");
    manager->saveConfig(kept, "", ToviLoadMode::Update);
    manager->deleteWithId("S");
    EXPECT_FALSE(isPresent(kept->sourceRelativeLocalPath));
    EXPECT_TRUE(isPresent(kept->relativeLocalPath + "/a.txt"));
    EXPECT_EQ(manager->configForMode("S", "", ToviLoadMode::Update), nullptr);
    EXPECT_EQ(tovi::test::readFile(host.file("res/keep.txt")), "host");
}

}  // namespace
}  // namespace tovi::test
