/*
 * Drives a ToviLocalResManager over real files in a temporary root and in-memory stores, checking
 * what it answers, what it leaves on disk and what it logs. A typical test writes a resource
 * through LocalResWorld, records it with saveConfig, then looks it up or deletes it and compares
 * the item, the files and the log lines. The latest item, the pin and the task items are separate
 * records, so many tests read the same id back under several load modes. Order matters throughout:
 * a pin takes whichever item is the latest at that moment, and building the manager can already
 * remove files from the root.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/ToviCenterHolder.h"
#include "core/local/ToviLocalResManager.h"
#include "core/local/LocalResFixture.h"
#include "core/util/MultiProcessFileOperateSynchronizer.h"
#include "platform/Platform.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
namespace platform = tovi::platform;
using tovi::test::LocalResOptions;
using tovi::test::isPresent;
using tovi::test::LocalResWorld;
using tovi::test::writeFileMakingFolders;
using tovi::test::ScopedLogger;

// Part of the expected pin and unpin lines, which continue with the id, version and task id of the
// item concerned.
const std::string kApp = tovi::test::kAppDescription;

// Construction cleans the root, so a file written before this call can be gone afterwards unless a
// stored item refers to it. Tests that need a file with no such item write it after this call.
std::shared_ptr<ToviLocalResManager> makeManager(LocalResWorld& world) {
    return std::make_shared<ToviLocalResManager>(world.param, world.appInfo);
}

// The version the lookup answers, 0 for none.
int versionOf(const std::shared_ptr<ToviConfigItem>& item) { return item ? item->version : 0; }

// The copy keeps the paths and digests, so both items describe the same files on disk while being
// distinct objects with their own task id. A deletion that reaches both therefore has to match on
// version, not on pointer.
std::shared_ptr<ToviConfigItem> copyWithTask(const std::shared_ptr<ToviConfigItem>& item, const std::string& taskId) {
    auto copy = std::make_shared<ToviConfigItem>(*item);
    copy->task_id = taskId;
    return copy;
}

// The error_code overload turns a root that does not exist into an empty list instead of an
// exception. Directory order is unspecified, so compare the result directly only where at most one
// entry is expected.
std::vector<std::string> rootEntries(const LocalResWorld& world) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(world.root(), ec)) names.push_back(entry.path().filename());
    return names;
}

// A logger that runs a hook for every line, for stepping in between two steps of an operation.
class HookLogger : public VELKLogProtocol {
public:
    // The hook sees the message as it was passed in, with the variadic arguments ignored, and runs
    // inside the log call, before the logging code goes on to its next step.
    void log(VELKLogLevel, const std::string&, const char*, const char*, int, const std::string& message,
             ...) override {
        // The hook is empty until a test assigns one, and calling an empty std::function would
        // throw out of the code that logs.
        if (hook) hook(message);
    }
    void setLogLevel(VELKLogLevel) override {}
    void flushLog() override {}
    std::function<void(const std::string&)> hook;
};

// The member initializer creates the logger before the constructor body hands it over. The
// destructor installs null; it does not put back a logger that was set earlier.
struct ScopedHookLogger {
    ScopedHookLogger() { ToviCenterHolder::setLogger(std::make_shared<ToviLogMediator>(logger)); }
    ~ScopedHookLogger() { ToviCenterHolder::setLogger(nullptr); }
    std::shared_ptr<HookLogger> logger = std::make_shared<HookLogger>();
};

// The retry policy is static, so a change outlives the test that made it. The old values are saved
// in the initializer list, before the body overwrites them, and go back when the scope ends.
struct FastLockRetries {
    FastLockRetries() : saved(MultiProcessFileOperateSynchronizer::retryPolicy()) {
        MultiProcessFileOperateSynchronizer::setRetryPolicyForTesting(2, std::chrono::milliseconds(1));
    }
    ~FastLockRetries() { MultiProcessFileOperateSynchronizer::setRetryPolicyForTesting(saved.tries, saved.interval); }
    MultiProcessFileOperateSynchronizer::RetryPolicy saved;
};

// Walks one id through its pin: a Lock lookup pins the latest item, a newer item leaves the pin
// alone, and unlocking lets the next Lock lookup pin the newer one.
TEST(ToviLocalResManager, LookupPerModePinAndUnpin) {
    LocalResWorld world;
    auto manager = makeManager(world);
    auto v3 = world.fileItem("R", 3);
    manager->saveConfig(v3, "", ToviLoadMode::Update);

    ScopedLogger logger;
    // Nothing is pinned yet, so Lock mode takes the latest item and pins it. The comparison is by
    // pointer: the answer is the very object that was saved. The pin is the last thing logged at
    // Info level.
    EXPECT_EQ(manager->localResWithId("R", "", ToviLoadMode::Lock, true), v3);
    EXPECT_EQ(logger->messages(VELKLogLevel::Info).back(), "资源已锁定, " + kApp + ":id=R_version=3_taskId=T3");
    EXPECT_EQ(logger->lines().back().function, "ToviLocalResManager::lockWithId");

    // Version 4 replaces 3 as the latest but not as the pin, so from here Lock answers 3 and the
    // other modes in the table answer 4.
    auto v4 = world.fileItem("R", 4);
    manager->saveConfig(v4, "", ToviLoadMode::Update);
    struct Case {
        ToviLoadMode mode;
        int version;
    };
    const Case cases[] = {
        {ToviLoadMode::Lock, 3},        {ToviLoadMode::Update, 4},  {ToviLoadMode::RealTimeUpdate, 4},
        {ToviLoadMode::FetchConfig, 4}, {ToviLoadMode::Preload, 4},
    };
    // The lookup that checks the files and the plain read of the recorded item must agree on the
    // version in each mode.
    for (const Case& c : cases) {
        EXPECT_EQ(versionOf(manager->localResWithId("R", "", c.mode, true)), c.version) << c.mode.description();
        EXPECT_EQ(versionOf(manager->configForMode("R", "", c.mode)), c.version) << c.mode.description();
    }

    // A pin in place: locking again changes and logs nothing.
    logger->clear();
    manager->lockWithId("R");
    EXPECT_EQ(manager->configForMode("R", "", ToviLoadMode::Lock), v3);
    // Looks for the pin text instead of expecting an empty log, so unrelated lines do not matter.
    for (const std::string& line : logger->messages()) EXPECT_EQ(line.find("资源已锁定"), std::string::npos);

    // The line names the item that was pinned, version 3, although the latest is already 4.
    manager->unLockWithId("R");
    EXPECT_TRUE(logger->contains("资源已解锁, " + kApp + ":id=R_version=3_taskId=T3"));
    logger->clear();
    // With no pin left to release, a second unlock must not report one.
    manager->unLockWithId("R");
    for (const std::string& line : logger->messages()) EXPECT_EQ(line.find("资源已解锁"), std::string::npos);

    EXPECT_EQ(versionOf(manager->localResWithId("R", "", ToviLoadMode::Lock, true)), 4);
    EXPECT_TRUE(logger->contains("资源已锁定, " + kApp + ":id=R_version=4_taskId=T4"));

    // Task mode answers the task's item, whichever resource it belongs to; the configuration cache
    // does not see task items.
    auto other = world.fileItem("S", 1, "TS");
    manager->saveConfig(other, "TS", ToviLoadMode::Task);
    EXPECT_EQ(manager->configForMode("S", "", ToviLoadMode::Update), nullptr);
    // Asks for R but receives the item of S, because in Task mode the task id alone decides.
    EXPECT_EQ(manager->localResWithId("R", "TS", ToviLoadMode::Task, true), other);
    // An empty task id matches no task item, and Task mode does not fall back to the latest R.
    EXPECT_EQ(manager->localResWithId("R", "", ToviLoadMode::Task, true), nullptr);
}

// Locking an id without an item leaves no trace, neither a pin nor a log line, and does not hinder
// a later lock of the same id.
TEST(ToviLocalResManager, LockWithIdPinsTheLatestItemOnlyWhenThereIsOne) {
    LocalResWorld world;
    auto manager = makeManager(world);
    ScopedLogger logger;
    manager->lockWithId("R");
    EXPECT_EQ(manager->configForMode("R", "", ToviLoadMode::Lock), nullptr);
    EXPECT_TRUE(logger->messages().empty());

    auto v3 = world.fileItem("R", 3);
    manager->saveConfig(v3, "", ToviLoadMode::Update);
    manager->lockWithId("R");
    // Without a newer item the last expectation would prove nothing, because Lock mode answers the
    // latest item when there is no pin.
    manager->saveConfig(world.fileItem("R", 4), "", ToviLoadMode::Update);
    EXPECT_EQ(manager->configForMode("R", "", ToviLoadMode::Lock), v3);
}

// Between validating an item and pinning it, another item can become the latest. The pin must be
// the validated object and not a fresh read of the latest, or Lock mode would hold an item whose
// files were never checked.
TEST(ToviLocalResManager, ThePinIsTheItemThatWasValidated) {
    LocalResOptions options;
    options.enableMultiProcess = true;  // the lock's release line marks the step between validation and pin
    LocalResWorld world(options);
    auto manager = makeManager(world);
    auto v3 = world.fileItem("R", 3);
    manager->saveConfig(v3, "", ToviLoadMode::Update);

    // A newer item without any file arrives right after v3 was validated.
    ScopedHookLogger hooked;
    bool arrived = false;
    // Steps in at the release line of the lock for R. The flag is set before saveConfig, so lines
    // logged by that nested call cannot start it again. The manager is re-entered from within its
    // own lookup, so it must not log this line while holding a non-recursive mutex that saveConfig
    // also takes.
    hooked.logger->hook = [&](const std::string& message) {
        if (arrived || message != "MultiProcFileOptLock Unlock File: R") return;
        arrived = true;
        manager->saveConfig(LocalResWorld::item("R", 5), "", ToviLoadMode::Update);
    };
    EXPECT_EQ(manager->localResWithId("R", "", ToviLoadMode::Lock, true), v3);
    // Guards the test itself: if the wording of the release line changed, the hook would never
    // fire and the expectation on the pin would pass without the race having happened.
    ASSERT_TRUE(arrived);
    EXPECT_EQ(manager->configForMode("R", "", ToviLoadMode::Lock), v3);
    // The newer item is kept as the latest even though it was not pinned, so version 5 and the pin
    // on version 3 exist side by side.
    EXPECT_EQ(versionOf(manager->configForMode("R", "", ToviLoadMode::Update)), 5);
}

// When a lookup finds its copy damaged or gone, that version's files and items go together, while
// version 4 keeps its file and task item. In the pinned rows the first Lock lookup answers
// nothing; the pin on 3 is then gone, so the second one falls through to version 4.
TEST(ToviLocalResManager, ADamagedCopyGoesWithItsItemsOfThatVersion) {
    struct Case {
        const char* name;
        bool pinnedThenNewer;  // pin version 3, then record version 4 as the latest
        bool zip;
        bool corrupt;  // else missing
        ToviLoadMode mode;
        // The latest version after the damaged lookup, 0 for none. It is 0 where version 3 itself
        // was the latest, and 4 where only the pin pointed at 3.
        int latestAfter;
        int nextLookup;
    };
    const Case cases[] = {
        {"latest file deleted on disk", false, false, false, ToviLoadMode::Update, 0, 0},
        {"latest folder with a changed file", false, true, true, ToviLoadMode::Update, 0, 0},
        {"pinned 3 damaged, latest 4", true, true, true, ToviLoadMode::Lock, 4, 4},
        {"pinned 3 missing, latest 4", true, false, false, ToviLoadMode::Lock, 4, 4},
    };
    for (const Case& c : cases) {
        LocalResWorld world;
        auto manager = makeManager(world);
        auto v3 = c.zip ? world.zipItem("R", 3) : world.fileItem("R", 3);
        // The file is written in each row, but version 4 becomes the latest only in the pinned
        // ones. Elsewhere it exists as a file and a task item that must survive the removal of
        // version 3.
        auto v4 = world.fileItem("R", 4);
        manager->saveConfig(v3, "", ToviLoadMode::Update);
        if (c.pinnedThenNewer) {
            // The pin has to be taken before version 4 is saved, otherwise Lock would pin 4.
            ASSERT_EQ(manager->localResWithId("R", "", ToviLoadMode::Lock, true), v3) << c.name;
            manager->saveConfig(v4, "", ToviLoadMode::Update);
        }
        // These are separate objects of the same versions, so the later checks show that removal
        // reaches task items by version: T3 goes and T4 stays.
        manager->saveConfig(copyWithTask(v3, "T3"), "T3", ToviLoadMode::Task);
        manager->saveConfig(copyWithTask(v4, "T4"), "T4", ToviLoadMode::Task);
        if (c.corrupt) {
            // Overwrites a listed file of the unzipped folder, so its digest no longer equals the
            // one recorded in innerMd5 while the zip beside it stays intact.
            writeFileMakingFolders(c.zip ? v3->getLocalPath() + "/a.txt" : v3->getLocalPath(), "changed");
        } else {
            fs::remove_all(v3->getLocalPath());
        }

        EXPECT_EQ(manager->localResWithId("R", "", c.mode, true), nullptr) << c.name;
        EXPECT_FALSE(isPresent(v3->getLocalPath())) << c.name;
        // The source goes as well as the local copy: for a zip resource the intact archive is
        // removed together with the damaged folder.
        EXPECT_FALSE(isPresent(v3->getSourceLocalPath())) << c.name;
        EXPECT_TRUE(isPresent(v4->getLocalPath())) << c.name;
        EXPECT_EQ(versionOf(manager->configForMode("R", "", ToviLoadMode::Update)), c.latestAfter) << c.name;
        EXPECT_EQ(manager->configForMode("R", "T3", ToviLoadMode::Task), nullptr) << c.name;
        EXPECT_NE(manager->configForMode("R", "T4", ToviLoadMode::Task), nullptr) << c.name;
        EXPECT_EQ(versionOf(manager->localResWithId("R", "", c.mode, true)), c.nextLookup) << c.name;
    }
}

// An item that is refused for what it says, not for the state of its files, must not be treated as
// damaged: the lookup answers nothing, but the item and its file remain.
TEST(ToviLocalResManager, ClosedAndRejectedItemsAreAnsweredEmptyAndKept) {
    struct Case {
        const char* name;
        std::function<void(ToviConfigItem&)> change;
    };
    // The world's app version is 1.5, so a minimum of 9.0 puts it outside the range.
    const Case cases[] = {
        {"closed", [](ToviConfigItem& i) { i.close = 1; }},
        {"app version outside the range", [](ToviConfigItem& i) { i.app_min_ver = "9.0"; }},
        {"version below the minimum", [](ToviConfigItem& i) { i.version = -2; }},
    };
    for (const Case& c : cases) {
        LocalResWorld world;
        auto manager = makeManager(world);
        auto item = world.fileItem("R", 3);
        // Changed after the file was written, so path and digest still fit the content and only
        // the altered field can cause the refusal.
        c.change(*item);
        manager->saveConfig(item, "", ToviLoadMode::Update);
        // The lookups run in sequence on one manager, so a later one also shows that an earlier
        // refusal did not alter the outcome.
        for (ToviLoadMode mode : {ToviLoadMode::Lock, ToviLoadMode::Update, ToviLoadMode::Lock}) {
            EXPECT_EQ(manager->localResWithId("R", "", mode, true), nullptr) << c.name;
        }
        EXPECT_EQ(manager->configForMode("R", "", ToviLoadMode::Update), item) << c.name;
        EXPECT_EQ(manager->configForMode("R", "", ToviLoadMode::Lock), item) << c.name << ": nothing pinned";
        EXPECT_TRUE(fs::exists(item->getLocalPath())) << c.name;
    }
}

// Pinned R 3 (unzipped), latest R 4, task items of R 3, 4 and -1, and of another resource S.
struct DeleteScene {
    // The manager is built first, while the root holds no resources, so its cleaning cannot touch
    // the files written below. The lock comes between saving v3 and v4, which is what leaves 3
    // pinned and 4 the latest.
    explicit DeleteScene(LocalResWorld& world) : manager(makeManager(world)) {
        v3 = world.zipItem("R", 3);
        v4 = world.fileItem("R", 4);
        minus = world.fileItem("R", -1, "Tm");
        s1 = world.fileItem("S", 1, "TS");
        manager->saveConfig(v3, "", ToviLoadMode::Update);
        manager->lockWithId("R");
        manager->saveConfig(v4, "", ToviLoadMode::Update);
        manager->saveConfig(s1, "", ToviLoadMode::Update);
        manager->saveConfig(copyWithTask(v3, "T3"), "T3", ToviLoadMode::Task);
        manager->saveConfig(copyWithTask(v4, "T4"), "T4", ToviLoadMode::Task);
        manager->saveConfig(minus, "Tm", ToviLoadMode::Task);
        manager->saveConfig(s1, "TS", ToviLoadMode::Task);
    }
    // Passes R even for TS, which belongs to S, because Task mode goes by task id. Names are
    // joined in a fixed order, so after version 4 is deleted the result is "T3 Tm TS".
    std::string tasksLeft() {
        std::string left;
        for (const char* task : {"T3", "T4", "Tm", "TS"}) {
            if (manager->configForMode("R", task, ToviLoadMode::Task)) left += std::string(left.empty() ? "" : " ") + task;
        }
        return left;
    }
    // Probes a fixed list of names in the same joined form. Any other file in the root, such as an
    // R_5.zip, does not show up here and needs its own check.
    std::string filesLeft(LocalResWorld& world) {
        std::string left;
        for (const char* name : {"R_3.zip", "R_3", "R_4.zip", "R_-1.zip", "S_1.zip"}) {
            if (isPresent(world.rootFile(name))) left += std::string(left.empty() ? "" : " ") + name;
        }
        return left;
    }
    std::shared_ptr<ToviLocalResManager> manager;
    std::shared_ptr<ToviConfigItem> v3, v4, minus, s1;
};

// Each row starts from a fresh DeleteScene, applies one deletion and compares the pin, the latest
// item, the task items and the files. S must come through untouched in all of them.
TEST(ToviLocalResManager, DeletionsByIdVersionAndModel) {
    struct Case {
        const char* name;
        std::function<void(DeleteScene&, LocalResWorld&)> act;
        int lockLookup;  // pinned, else latest
        int latest;
        const char* tasks;
        const char* files;
    };
    // This number is a wildcard only as an argument of deleteWithIdAndVersion. On a model it is an
    // ordinary version, so deleting such a model leaves the other versions in place, as the last
    // row checks.
    const int all = ToviLocalResManager::kAllVersions;
    // Deleting version 3 drops the pin, so Lock falls through to 4. Deleting version 4 keeps the
    // pin on 3 but leaves no latest item, because 3 is not promoted in its place. Version -1 is a
    // normal version: it takes Tm and R_-1.zip and nothing else.
    const Case cases[] = {
        {"nothing", [](DeleteScene&, LocalResWorld&) {}, 3, 4, "T3 T4 Tm TS", "R_3.zip R_3 R_4.zip R_-1.zip S_1.zip"},
        {"deleteWithId", [](DeleteScene& s, LocalResWorld&) { s.manager->deleteWithId("R"); }, 0, 0, "TS", "S_1.zip"},
        {"wildcard version", [all](DeleteScene& s, LocalResWorld&) { s.manager->deleteWithIdAndVersion("R", all); }, 0,
         0, "TS", "S_1.zip"},
        {"version 3", [](DeleteScene& s, LocalResWorld&) { s.manager->deleteWithIdAndVersion("R", 3); }, 4, 4,
         "T4 Tm TS", "R_4.zip R_-1.zip S_1.zip"},
        {"version 4", [](DeleteScene& s, LocalResWorld&) { s.manager->deleteWithIdAndVersion("R", 4); }, 3, 0,
         "T3 Tm TS", "R_3.zip R_3 R_-1.zip S_1.zip"},
        {"version -1", [](DeleteScene& s, LocalResWorld&) { s.manager->deleteWithIdAndVersion("R", -1); }, 3, 4,
         "T3 T4 TS", "R_3.zip R_3 R_4.zip S_1.zip"},
        {"a version nobody has", [](DeleteScene& s, LocalResWorld&) { s.manager->deleteWithIdAndVersion("R", 7); }, 3,
         4, "T3 T4 Tm TS", "R_3.zip R_3 R_4.zip R_-1.zip S_1.zip"},
        {"model of version 5",
         [](DeleteScene& s, LocalResWorld& w) {
             // This version was never recorded. Its file is still removed through the paths the
             // model carries, while the recorded versions stay.
             auto model = w.fileItem("R", 5);
             s.manager->deleteWithModel(model);
             EXPECT_FALSE(fs::exists(model->getLocalPath()));
         },
         3, 4, "T3 T4 Tm TS", "R_3.zip R_3 R_4.zip R_-1.zip S_1.zip"},
        {"model of version 4",
         [](DeleteScene& s, LocalResWorld&) { s.manager->deleteWithModel(std::make_shared<ToviConfigItem>(*s.v4)); },
         3, 0, "T3 Tm TS", "R_3.zip R_3 R_-1.zip S_1.zip"},
        {"model whose version is the wildcard's number",
         [all](DeleteScene& s, LocalResWorld& w) { s.manager->deleteWithModel(w.fileItem("R", all)); }, 3, 4,
         "T3 T4 Tm TS", "R_3.zip R_3 R_4.zip R_-1.zip S_1.zip"},
    };
    for (const Case& c : cases) {
        LocalResWorld world;
        DeleteScene scene(world);
        c.act(scene, world);
        EXPECT_EQ(versionOf(scene.manager->configForMode("R", "", ToviLoadMode::Lock)), c.lockLookup) << c.name;
        EXPECT_EQ(versionOf(scene.manager->configForMode("R", "", ToviLoadMode::Update)), c.latest) << c.name;
        EXPECT_EQ(versionOf(scene.manager->configForMode("S", "", ToviLoadMode::Update)), 1) << c.name;
        EXPECT_EQ(scene.tasksLeft(), c.tasks) << c.name;
        EXPECT_EQ(scene.filesLeft(world), c.files) << c.name;
    }
}

TEST(ToviLocalResManager, DeleteAllEmptiesTheCacheAndRemovesTheRootOnly) {
    LocalResWorld world;
    DeleteScene scene(world);
    const std::string outside = world.dir.file("outside");
    writeFileMakingFolders(outside + "/keep.txt", "keep");
    // Removing the root must delete this link itself and not follow it, or keep.txt outside would
    // go too.
    fs::create_directory_symlink(outside, world.rootFile("link"));

    scene.manager->deleteAll();
    EXPECT_FALSE(isPresent(world.root()));
    EXPECT_EQ(tovi::test::readFile(outside + "/keep.txt"), "keep");
    // The removal stops at the root; its parent folder remains.
    EXPECT_TRUE(fs::exists(world.dir.file("res/tovi/A/app")));
    EXPECT_EQ(scene.manager->configForMode("R", "", ToviLoadMode::Lock), nullptr);
    EXPECT_EQ(scene.manager->configForMode("S", "", ToviLoadMode::Update), nullptr);
    // The backing store has to be emptied along with the memory cache, or the items would return
    // when a later manager reads it.
    EXPECT_TRUE(world.latestStore()->contents().empty());
    // Their files went with the root, so these items now name paths that no longer exist.
    EXPECT_EQ(scene.tasksLeft(), "T3 T4 Tm TS") << "task items stay";
}

// Runs each path through the three ways that lead to a removal. A path that is refused stays on
// disk and produces a warning, yet the items that named it disappear in either case.
TEST(ToviLocalResManager, RemovalsNeverLeaveTheRoot) {
    enum class Action { DeleteWithModel, DeleteWithId, DamagedLookup };
    struct Case {
        const char* name;
        // The path the item and the model name, given the root and the outside folder.
        std::function<std::string(const std::string& root, const std::string& outside)> path;
        // What must survive (the outside file, or the named path itself).
        bool outsideFileStays;
        bool pathStays;
    };
    // Paths are judged as spelled: one with a dot or dot-dot component is refused even if it
    // resolves inside the root. The five dot-dot steps climb from res/tovi/A/app/test to the
    // temporary folder that holds outside. A link in the middle of the path is refused, while a
    // link as the last component is removed as a link and its target stays.
    const Case cases[] = {
        {"inside the root", [](const std::string& r, const std::string&) { return r + "/R_9.zip"; }, true, false},
        {"outside the root", [](const std::string&, const std::string& o) { return o + "/x.zip"; }, true, true},
        {"through a linked folder", [](const std::string& r, const std::string&) { return r + "/folder-link/x.zip"; },
         true, true},
        {"dot-dot out of the root",
         [](const std::string& r, const std::string&) { return r + "/../../../../../outside/x.zip"; }, true, true},
        {"dot-dot that stays inside", [](const std::string& r, const std::string&) { return r + "/sub/../R_9.zip"; },
         true, true},
        {"dot component", [](const std::string& r, const std::string&) { return r + "/./R_9.zip"; }, true, true},
        {"the root itself", [](const std::string& r, const std::string&) { return r; }, true, true},
        {"a sibling sharing the root's name", [](const std::string& r, const std::string&) { return r + "x/R_9.zip"; },
         true, true},
        {"a link as the last component", [](const std::string& r, const std::string&) { return r + "/file-link"; },
         true, false},
    };
    for (Action action : {Action::DeleteWithModel, Action::DeleteWithId, Action::DamagedLookup}) {
        for (const Case& c : cases) {
            const std::string name = std::string(c.name) + " / action " + std::to_string(static_cast<int>(action));
            LocalResWorld world;
            auto manager = makeManager(world);
            const std::string outside = world.dir.file("outside");
            writeFileMakingFolders(outside + "/x.zip", "outside");
            writeFileMakingFolders(world.rootFile("R_9.zip"), "inside");
            // The sibling's path begins with the root's own text, so a plain prefix comparison
            // without the separator would wrongly count it as inside.
            writeFileMakingFolders(world.root() + "x/R_9.zip", "sibling");
            fs::create_directory_symlink(outside, world.rootFile("folder-link"));
            fs::create_symlink(outside + "/x.zip", world.rootFile("file-link"));
            // The folder must exist, since a path through sub/.. does not resolve on POSIX systems
            // without it and the file would look absent.
            fs::create_directories(world.rootFile("sub"));

            const std::string path = c.path(world.root(), outside);
            // Its digests match none of the files, nor any folder.
            auto item = LocalResWorld::item("R", 9);
            // The lookup removes something only after validation fails. Listing a file that does
            // not exist makes that certain for a folder too, which the row naming the root itself
            // needs.
            item->innerMd5["missing.txt"] = item->md5;
            item->relativeLocalPath = path;
            item->sourceRelativeLocalPath = path;
            manager->saveConfig(item, "", ToviLoadMode::Update);
            manager->saveConfig(copyWithTask(item, "T9"), "T9", ToviLoadMode::Task);

            ScopedLogger logger;
            switch (action) {
                // A copy is passed, so the recorded items have to be matched by id and version
                // instead of by object.
                case Action::DeleteWithModel: manager->deleteWithModel(std::make_shared<ToviConfigItem>(*item)); break;
                case Action::DeleteWithId: manager->deleteWithId("R"); break;
                case Action::DamagedLookup:
                    EXPECT_EQ(manager->localResWithId("R", "", ToviLoadMode::Update, true), nullptr) << name;
                    break;
            }
            EXPECT_EQ(isPresent(path), c.pathStays) << name;
            EXPECT_EQ(tovi::test::readFile(outside + "/x.zip"), "outside") << name;
            EXPECT_TRUE(fs::exists(world.root())) << name;
            EXPECT_EQ(tovi::test::readFile(world.root() + "x/R_9.zip"), "sibling") << name;
            // The cache entries go all the same.
            EXPECT_EQ(manager->configForMode("R", "", ToviLoadMode::Update), nullptr) << name;
            EXPECT_EQ(manager->configForMode("R", "T9", ToviLoadMode::Task), nullptr) << name;
            // A refused removal must leave a warning from the root's own remove function, since
            // the lookup or deletion otherwise ends the same way as a successful one.
            if (c.pathStays) {
                bool warned = false;
                for (const auto& line : logger->lines()) {
                    warned = warned || (line.level == VELKLogLevel::Warn && line.function == "ToviLocalResRoot::remove");
                }
                EXPECT_TRUE(warned) << name;
            }
        }
    }
}

// Ids become parts of file names, so an empty id, a dot name or one with a separator could lead to
// another place. Such ids must be turned away by each call below before a file, lock or store is
// touched.
TEST(ToviLocalResManager, UnsafeIdsAreRefusedEverywhere) {
    const std::string ids[] = {"", ".", "..", "../R", "a/b", "R/..", "/abs"};
    for (const std::string& id : ids) {
        LocalResOptions options;
        // Multi-process mode is on so that a lookup that let the id through would show itself by a
        // lock file or lock lines.
        options.enableMultiProcess = true;
        LocalResWorld world(options);
        auto stored = LocalResWorld::item(id, 3);
        const std::string victim = world.rootFile("victim.zip");
        stored->md5 = ToviUtil::md5String("victim");
        // The stored item names a file inside the root with the right digest, so apart from its id
        // nothing stands in the way of a successful lookup.
        stored->relativeLocalPath = victim;
        stored->sourceRelativeLocalPath = victim;
        // Goes into the store before the manager exists, so the entry is already there when the
        // manager starts.
        world.latestStore()->putFromOutside(id, stored->toJsonString());
        auto manager = makeManager(world);
        // Written after construction, because the cleaning there could remove it.
        writeFileMakingFolders(victim, "victim");
        // Taken after construction, so writes made while starting up do not count.
        const int writesBefore = world.latestStore()->setObjectCalls();

        ScopedLogger logger;
        for (ToviLoadMode mode : {ToviLoadMode::Lock, ToviLoadMode::Update, ToviLoadMode::Task}) {
            EXPECT_EQ(manager->localResWithId(id, "T3", mode, true), nullptr) << id;
            EXPECT_EQ(manager->getLocalRes(id, "T3", mode, false), nullptr) << id;
            EXPECT_EQ(manager->configForMode(id, "T3", mode), nullptr) << id;
        }
        manager->lockWithId(id);
        manager->unLockWithId(id);
        manager->saveConfig(LocalResWorld::item(id, 4), "", ToviLoadMode::Update);
        manager->saveConfig(LocalResWorld::item(id, 4), "T4", ToviLoadMode::Task);
        manager->deleteWithId(id);
        manager->deleteWithIdAndVersion(id, 3);
        manager->deleteWithModel(stored);

        EXPECT_EQ(tovi::test::readFile(victim), "victim") << id;
        EXPECT_FALSE(isPresent(victim + ".lock")) << id;
        EXPECT_EQ(world.latestStore()->setObjectCalls(), writesBefore) << id;
        // Asks with a valid id, because the unsafe one is refused by the read as well. Task mode
        // ignores which resource is named, so an item saved under T4 would show up here.
        EXPECT_EQ(manager->configForMode("R", "T4", ToviLoadMode::Task), nullptr) << id;
        for (const std::string& line : logger->messages()) {
            EXPECT_EQ(line.find("MultiProcFileOptLock"), std::string::npos) << id << ": " << line;
            // The opening characters that the pin and unpin lines have in common, so one search
            // covers both.
            EXPECT_EQ(line.find("资源已"), std::string::npos) << id << ": " << line;
        }
    }
}

// The lock file sits beside the item's source file, is taken around a lookup and stays on disk
// after its release. Failing to get the lock delays the lookup but does not make it fail.
TEST(ToviLocalResManager, MultiProcessModeTakesAndReleasesTheLockFile) {
    LocalResOptions options;
    options.enableMultiProcess = true;
    LocalResWorld world(options);
    auto manager = makeManager(world);
    auto v3 = world.fileItem("R", 3);
    manager->saveConfig(v3, "", ToviLoadMode::Update);

    ScopedLogger logger;
    // Without an item there is no source path to put a lock file beside.
    EXPECT_EQ(manager->getLocalRes("Q", "", ToviLoadMode::Update, true), nullptr);
    EXPECT_EQ(rootEntries(world), (std::vector<std::string>{"R_3.zip"})) << "no lock file for an id with no item";

    EXPECT_EQ(manager->getLocalRes("R", "", ToviLoadMode::Update, true), v3);
    const std::string lockFile = v3->getSourceLocalPath() + ".lock";
    ASSERT_TRUE(fs::exists(lockFile));
    std::vector<std::string> lockLines;
    for (const std::string& line : logger->messages()) {
        // A find result of 0 means the line starts with this text; other lock lines are left out
        // of the comparison.
        if (line.find("MultiProcFileOptLock Lock File Success") == 0 || line.find("MultiProcFileOptLock Unlock") == 0) {
            lockLines.push_back(line);
        }
    }
    EXPECT_EQ(lockLines, (std::vector<std::string>{"MultiProcFileOptLock Lock File Success: R",
                                                   "MultiProcFileOptLock Unlock File: R"}));

    // Released: another holder takes it at once. While it holds it, the lookup still answers once
    // the tries are spent.
    platform::FileHandle holder = platform::openLockFile(lockFile, nullptr);
    ASSERT_NE(holder, platform::kInvalidFile);
    ASSERT_EQ(platform::tryLockWholeFile(holder, nullptr), platform::LockResult::Locked);
    {
        // Limits the wait to two tries one millisecond apart, which is where the count of 2 in the
        // expected timeout line comes from.
        FastLockRetries fast;
        logger->clear();
        EXPECT_EQ(manager->getLocalRes("R", "", ToviLoadMode::Update, true), v3);
        EXPECT_TRUE(logger->contains("MultiProcFileOptLock Lock File: R, break for timeout sleepCount = 2"));
    }
    // Closing the handle also gives up the lock.
    platform::closeFile(holder, nullptr);

    // No lock file is made beside a source path outside the root; the copy is still validated.
    const std::string outside = world.dir.file("outside/S_1.zip");
    writeFileMakingFolders(outside, "outside");
    auto elsewhere = LocalResWorld::item("S", 1);
    elsewhere->md5 = ToviUtil::md5String("outside");
    elsewhere->relativeLocalPath = outside;
    elsewhere->sourceRelativeLocalPath = outside;
    manager->saveConfig(elsewhere, "", ToviLoadMode::Update);
    EXPECT_EQ(manager->getLocalRes("S", "", ToviLoadMode::Update, true), elsewhere);
    EXPECT_FALSE(isPresent(outside + ".lock"));
}

// Even a lookup that pins leaves nothing but the resource itself in the root when multi-process
// mode is off.
TEST(ToviLocalResManager, SingleProcessModeMakesNoLockFile) {
    LocalResWorld world;
    auto manager = makeManager(world);
    auto v3 = world.fileItem("R", 3);
    manager->saveConfig(v3, "", ToviLoadMode::Update);
    EXPECT_EQ(manager->localResWithId("R", "", ToviLoadMode::Lock, true), v3);
    EXPECT_EQ(rootEntries(world), (std::vector<std::string>{"R_3.zip"}));
}

// Counts what it hears.
class CountingListener : public ToviResRefreshListener {
public:
    // Both callbacks append to one list, so a comparison checks their order as well as their
    // content.
    void onResAdded(const std::string resId, const std::shared_ptr<ToviModel>&) override { heard.push_back("added " + resId); }
    void onResChanged(const std::string resId, const std::shared_ptr<ToviModel>& model) override {
        heard.push_back("changed " + resId + " " + std::to_string(model->version));
    }
    std::vector<std::string> heard;
};

// Traced through: saving R 3 adds R, and looking up that same item is silent. The task item adds
// S, and R 4 changes R. The lookup of Q finds nothing, and the last one meets R 4, which is
// already known.
TEST(ToviLocalResManager, RecordedAndAnsweredItemsReachTheListeners) {
    LocalResWorld world;
    auto manager = makeManager(world);
    auto listener = std::make_shared<CountingListener>();
    manager->addResRefreshListener(listener);

    auto v3 = world.fileItem("R", 3);
    manager->saveConfig(v3, "", ToviLoadMode::Update);
    manager->localResWithId("R", "", ToviLoadMode::Update, true);
    manager->saveConfig(world.fileItem("S", 1, "TS"), "TS", ToviLoadMode::Task);
    manager->saveConfig(world.fileItem("R", 4), "", ToviLoadMode::Update);
    // A lookup that finds nothing valid tells nobody.
    manager->localResWithId("Q", "", ToviLoadMode::Update, true);
    manager->getLocalRes("R", "", ToviLoadMode::Update, true);
    EXPECT_EQ(listener->heard, (std::vector<std::string>{"added R", "added S", "changed R 4"}));

    manager->removeResRefreshListener(listener);
    // Would be heard as a change to version 5 if the listener were still registered, so the count
    // staying at 3 proves the removal.
    manager->saveConfig(world.fileItem("R", 5), "", ToviLoadMode::Update);
    EXPECT_EQ(listener->heard.size(), 3u);
}

// Sets up a store and a root as an earlier run would leave them: an item for R 3 with its files,
// and an R_2.zip that no item refers to. Construction must load the first and remove the second.
TEST(ToviLocalResManager, ConstructionCleansOnceAndPathsComeFromTheLayout) {
    LocalResWorld world;
    auto v3 = world.zipItem("R", 3);
    world.latestStore()->putFromOutside("R", v3->toJsonString());
    writeFileMakingFolders(world.rootFile("R_2.zip"), "old");
    auto manager = makeManager(world);
    EXPECT_FALSE(fs::exists(world.rootFile("R_2.zip")));
    EXPECT_TRUE(fs::exists(v3->getLocalPath()));
    // The item was read back from its JSON and is a new object, so the version is compared and not
    // the pointer.
    EXPECT_EQ(manager->configForMode("R", "", ToviLoadMode::Update)->version, 3);

    auto layout = world.param->mediatorCenter->downloadStorageMediator;
    EXPECT_EQ(manager->downloadPath(v3), layout->downloadPath(world.appInfo, "R", "", 3, v3->downloadUrl));
    EXPECT_EQ(manager->downloadPath(v3), world.rootFile("R_3.zip"));
    EXPECT_EQ(manager->encryptedDownloadPath(v3), world.rootFile("R_3.resc"));
    EXPECT_EQ(manager->unzipPath(v3), world.rootFile("R_3"));
    EXPECT_EQ(manager->compressedDownloadPath(v3), world.rootFile("R_3.comp"));
    // A null item gives an empty path instead of a crash.
    EXPECT_EQ(manager->downloadPath(nullptr), "");

    EXPECT_TRUE(manager->isValidResFileWithModel(v3));
    EXPECT_FALSE(manager->isValidResFileWithModel(LocalResWorld::item("Q", 1)));
    EXPECT_TRUE(manager->checkResVersion(v3));
    // App version 1.5 now exceeds the maximum of 1.0. The item is altered last because the checks
    // above use the same object.
    v3->app_max_ver = "1.0";
    EXPECT_FALSE(manager->checkResVersion(v3));
}

TEST(ToviLocalResManager, NeedsParametersWithAMediatorCentre) {
    LocalResWorld world;
    // Resetting the centre on a copy of the parameters leaves the world's own intact, so the
    // second expectation can fail only because of the null app info.
    auto bare = std::make_shared<ToviParam>(*world.param);
    bare->mediatorCenter.reset();
    EXPECT_THROW(ToviLocalResManager(bare, world.appInfo), std::invalid_argument);
    EXPECT_THROW(ToviLocalResManager(world.param, nullptr), std::invalid_argument);
}

}  // namespace
