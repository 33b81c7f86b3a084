/*
 * Exercises the cleanup that lists what lies in the resource root, takes away what the stored
 * latest items refer to, and deletes the remainder. The tests put files in place through the
 * fixture, store the items that should protect some of them, build the cleaner and then look at
 * the disk and the log. Items have to be stored before the cleaner is built, because its cache is
 * made from the store at that moment. Files whose item was never stored play the part of
 * leftovers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/cache/ToviConfigCache.h"
#include "core/local/ToviResCleaner.h"
#include "core/local/LocalResFixture.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using tovi::test::FolderStorageDelegate;
using tovi::test::LocalResOptions;
using tovi::test::isPresent;
using tovi::test::LocalResWorld;
using tovi::test::writeFileMakingFolders;
using tovi::test::ScopedLogger;
using Paths = std::unordered_set<std::string>;

// The cleaner over the items the store holds when it is made, as the local resource manager builds it.
struct CleanerUnderTest {
    explicit CleanerUnderTest(LocalResWorld& world)
        : cache(std::make_shared<ToviConfigCache>(world.appInfo, world.param->mediatorCenter->kvStorageFactoryMediator)),
          cleaner(world.param, world.appInfo, cache) {}
    // Has to stay declared before cleaner: members are initialised in declaration order, and the
    // cleaner is constructed from this pointer.
    std::shared_ptr<ToviConfigCache> cache;
    ToviResCleaner cleaner;
};

// The item is turned into JSON here, so its paths must be set before the call; later changes to
// the object do not reach the store.
void store(LocalResWorld& world, const std::shared_ptr<ToviConfigItem>& item) {
    world.latestStore()->putFromOutside(item->id, item->toJsonString());
}

// Gathers the messages logged by clean and checks their level on the way. They are sorted so that
// tests can compare them exactly without relying on the order of removal.
std::vector<std::string> cleanerWarnings(tovi::test::RecordingLogger& logger) {
    std::vector<std::string> found;
    for (const auto& line : logger.lines()) {
        if (line.function == "ToviResCleaner::clean") {
            EXPECT_EQ(line.level, VELKLogLevel::Warn);
            found.push_back(line.message);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

TEST(ToviResCleaner, KeepsWhatTheLatestItemsReferAndRemovesTheRest) {
    LocalResWorld world;
    store(world, world.zipItem("R", 3));
    // No item names this lock file; it has to survive because the archive it belongs to is in use.
    writeFileMakingFolders(world.rootFile("R_3.zip.lock"), "");
    // Creates the files of version 2 without storing the item, so nothing refers to them.
    world.zipItem("R", 2);
    CleanerUnderTest under(world);

    ScopedLogger logger;
    under.cleaner.clean();
    for (const char* kept : {"R_3.zip", "R_3", "R_3/a.txt", "R_3.zip.lock"}) {
        EXPECT_TRUE(isPresent(world.rootFile(kept))) << kept;
    }
    for (const char* gone : {"R_2.zip", "R_2"}) {
        EXPECT_FALSE(isPresent(world.rootFile(gone))) << gone;
    }
    // One line per entry directly in the root, with no line for files inside the removed folder.
    // R_2 comes first because a string sorts before a longer one that begins with it.
    EXPECT_EQ(cleanerWarnings(*logger), (std::vector<std::string>{
                                            "cold launch remove file at paths: " + world.rootFile("R_2"),
                                            "cold launch remove file at paths: " + world.rootFile("R_2.zip"),
                                        }));
}

TEST(ToviResCleaner, RunsOnlyWhenItMayReadTheLayoutAndNoOtherProcessIsSpared) {
    struct Case {
        const char* name;
        bool multiProcess;
        bool cleanInMultiProcess;
        bool delegate;
        bool cleans;
    };
    // Cleaning needs two things: no host delegate, and either a single process or
    // cleanInMultiProcess. The last row shows that the flag does not outweigh a delegate.
    const Case cases[] = {
        {"single process", false, false, false, true},
        {"single process, flag set", false, true, false, true},
        {"multi-process", true, false, false, false},
        {"multi-process with cleanInMultiProcess", true, true, false, true},
        {"host delegate", false, false, true, false},
        {"host delegate, multi-process with cleanInMultiProcess", true, true, true, false},
    };
    for (const Case& c : cases) {
        // Declared before the world so that it is destroyed after it, and the delegate's folder
        // outlasts its user.
        tovi::test::TempDir hostFolder;
        LocalResOptions options;
        options.enableMultiProcess = c.multiProcess;
        options.cleanInMultiProcess = c.cleanInMultiProcess;
        if (c.delegate) options.delegate = std::make_shared<FolderStorageDelegate>(hostFolder.path());
        LocalResWorld world(options);
        // One file that no stored item refers to, so a run that cleans logs exactly one warning
        // and a run that is held back logs none.
        world.fileItem("R", 2);
        CleanerUnderTest under(world);
        ScopedLogger logger;
        under.cleaner.clean();
        EXPECT_EQ(isPresent(world.rootFile("R_2.zip")), !c.cleans) << c.name;
        EXPECT_EQ(cleanerWarnings(*logger).size(), c.cleans ? 1u : 0u) << c.name;
    }
}

TEST(ToviResCleaner, AFirstStartListsRemovesAndLogsNothing) {
    LocalResWorld world;
    CleanerUnderTest under(world);
    ScopedLogger logger;
    // Nothing has been stored or written yet. That is an ordinary start and no failure, so the
    // listing is empty and the log stays quiet.
    EXPECT_TRUE(under.cleaner.allFiles().empty());
    under.cleaner.clean();
    EXPECT_TRUE(logger->messages(VELKLogLevel::Warn).empty());
    EXPECT_TRUE(logger->messages(VELKLogLevel::Error).empty());
}

TEST(ToviResCleaner, ListsPathsByteForByteAsTheLayoutBuildsThem) {
    // A storage root with a trailing separator: the layout doubles it, so must the listing.
    LocalResOptions options;
    options.rootSuffix = "/";
    LocalResWorld world(options);
    auto layout = world.param->mediatorCenter->downloadStorageMediator;
    auto item = LocalResWorld::item("R", 3);
    const std::string source = layout->downloadPath(world.appInfo, "R", "", 3, item->downloadUrl);
    const std::string folder = layout->resourceFolder(world.appInfo, "R", "", 3, item->downloadUrl);
    // Guards the premise: without the doubled separator in the path, the rest would pass without
    // testing anything special.
    ASSERT_NE(source.find("//tovi/"), std::string::npos) << source;
    writeFileMakingFolders(source, "zip");
    writeFileMakingFolders(folder + "/a.txt", "a");
    writeFileMakingFolders(source + ".lock", "");
    const std::string stray = layout->downloadPath(world.appInfo, "R", "", 2, item->downloadUrl);
    writeFileMakingFolders(stray, "old");
    item->sourceRelativeLocalPath = source;
    item->relativeLocalPath = folder;
    store(world, item);

    CleanerUnderTest under(world);
    // R_2, the folder the layout made beside R_2.zip, is listed too.
    const std::string strayFolder = layout->resourceFolder(world.appInfo, "R", "", 2, item->downloadUrl);
    // The listing holds entries of the root itself: the folder appears, its a.txt does not.
    EXPECT_EQ(under.cleaner.allFiles(), (Paths{source, folder, source + ".lock", stray, strayFolder}));
    // The lock file counts as used along with its archive. What the listing has beyond this set is
    // stray and strayFolder, and those two must go.
    EXPECT_EQ(under.cleaner.usedFilePaths(), (Paths{source, folder, source + ".lock"}));
    under.cleaner.clean();
    EXPECT_TRUE(fs::exists(source));
    EXPECT_TRUE(fs::exists(folder + "/a.txt"));
    EXPECT_FALSE(fs::exists(stray));
    EXPECT_FALSE(fs::exists(strayFolder));
}

TEST(ToviResCleaner, LinksInTheRootAreRemovedWithoutFollowingThem) {
    LocalResWorld world;
    const std::string outside = world.dir.file("outside");
    writeFileMakingFolders(outside + "/keep.txt", "keep");
    // The root must exist first, because creating a link does not create its parent folders.
    fs::create_directories(world.root());
    fs::create_directory_symlink(outside, world.rootFile("folder-link"));
    fs::create_symlink(outside + "/keep.txt", world.rootFile("file-link"));
    CleanerUnderTest under(world);

    // No item is stored, so both links are unused. Deleting through them would take keep.txt
    // outside the root.
    under.cleaner.clean();
    EXPECT_FALSE(isPresent(world.rootFile("folder-link")));
    EXPECT_FALSE(isPresent(world.rootFile("file-link")));
    EXPECT_EQ(tovi::test::readFile(outside + "/keep.txt"), "keep");
}

TEST(ToviResCleaner, UnusedFilesByExactComparison) {
    struct Case {
        const char* name;
        Paths all;
        Paths used;
        Paths unused;
    };
    // Paths are compared as plain text. "/r//a" is unused even though "/r/a" is used, so a listing
    // that spelt paths differently from the items would delete files still needed. A used path
    // that is not listed has no effect.
    const Case cases[] = {
        {"nothing listed", {}, {"/r/a"}, {}},
        {"nothing used", {"/r/a", "/r/b"}, {}, {"/r/a", "/r/b"}},
        {"case matters", {"/r/a", "/r/A"}, {"/r/a"}, {"/r/A"}},
        {"separators matter", {"/r//a", "/r/a"}, {"/r/a"}, {"/r//a"}},
        {"used but not listed", {"/r/a"}, {"/r/a", "/r/b"}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToviResCleaner::unusedFiles(c.all, c.used), c.unused) << c.name;
    }
}

}  // namespace
