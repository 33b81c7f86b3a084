// A host killed with SIGKILL in the middle of its downloads and unzips, and the next start over the
// same roots: nothing is reported valid unless its files verify, the cleaner removes what the killed
// host left half done, and loading again succeeds.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reliability/processes/ProcessHost.h"
#include "reliability/processes/ProcessWorld.h"
#include "tovi/ToviLocalResStatus.h"

namespace tovi::test {
namespace {

// Completes at once; its download is small.
const char* const kFast = "fast";
// Many files, so its unzip takes a moment.
const char* const kBig = "big";
// Served a byte at a time after their first piece while trickling is on.
const char* const kSlow1 = "slow1";
const char* const kSlow2 = "slow2";
constexpr size_t kBigFiles = 500;

const std::vector<std::string>& allIds() {
    static const std::vector<std::string> ids = {kFast, kBig, kSlow1, kSlow2};
    return ids;
}

void publishAll(ProcessWorld& world) {
    world.publishZip(kFast, 1, {{"a.txt", "fast a"}, {"sub/b.txt", "fast b"}});
    FileSet big;
    for (size_t i = 0; i < kBigFiles; ++i) {
        big["part" + std::to_string(i % 10) + "/file" + std::to_string(i) + ".bin"] =
            noise(4096, static_cast<uint32_t>(i));
    }
    world.publishZip(kBig, 1, big);
    for (const char* id : {kSlow1, kSlow2}) {
        world.publishZip(id, 1, {{"data.bin", noise(64 * 1024, id[4])}, {"meta.txt", std::string("meta ") + id}},
                         true);
    }
}

enum class Moment {
    TransfersInFlight,  // at the first progress of a slow transfer
    UnzipInFlight,      // once the big package's first files are on disk
    FirstCompletion,    // right after the first load has completed
};

struct Case {
    const char* name;
    Moment moment;
    bool multiProcess;
    bool cleanInMultiProcess;
};

// Waits for the moment and kills the host; what the host reported before is in its transcript.
void killAt(ProcessWorld& world, ProcessHost& host, Moment moment) {
    switch (moment) {
        case Moment::TransfersInFlight:
            ASSERT_NE(host.expect("downloading slow"), "") << host.transcript();
            break;
        case Moment::UnzipInFlight: {
            ASSERT_NE(host.expect("unzipping big"), "") << host.transcript();
            // The unzip starts right after it is reported; its first file marks it under way. A
            // finished unzip only makes this row a kill after the unzip.
            const std::string folder = world.folderOf(kBig, 1);
            for (int i = 0; i < 100000 && fileCount(folder) == 0; ++i) std::this_thread::yield();
            break;
        }
        case Moment::FirstCompletion:
            ASSERT_NE(host.expect("loaded "), "") << host.transcript();
            break;
    }
    host.kill();
}

// The ids the killed host reported as loaded.
std::set<std::string> reportedLoaded(const std::string& transcript) {
    std::set<std::string> ids;
    for (const std::string& id : allIds()) {
        if (transcript.find("@loaded " + id + " ok") != std::string::npos) ids.insert(id);
    }
    return ids;
}

const Case kCases[] = {
    {"transfers in flight, one process", Moment::TransfersInFlight, false, false},
    {"unzip in flight, one process", Moment::UnzipInFlight, false, false},
    {"first completion, shared root with cleaning", Moment::FirstCompletion, true, true},
    {"unzip in flight, shared root without cleaning", Moment::UnzipInFlight, true, false},
};

// The resources whose folder holds some files but not the package's.
std::set<std::string> halfUnzipped(ProcessWorld& world) {
    std::set<std::string> ids;
    for (const std::string& id : allIds()) {
        const std::string folder = world.folderOf(id, 1);
        if (fileCount(folder) > 0 && !checkFolder(folder, world.publishedFiles(id)).empty()) ids.insert(id);
    }
    return ids;
}

// Every id loaded. Without a cleaner, a folder that a killed host left half unzipped is still there:
// the unzip step reuses a filled folder and leaves its contents to the inner-file check, which fails
// that one load (3002) and removes the folder, so the next load unzips afresh. That one failure is
// allowed for such a folder, and only with the retry succeeding.
void expectAllLoaded(ProcessHost& host, std::map<std::string, ProcessHost::Load> loads,
                     const std::set<std::string>& leftHalfUnzipped) {
    for (const std::string& id : allIds()) {
        SCOPED_TRACE(id);
        ProcessHost::Load load = loads[id];
        if (!load.ok && leftHalfUnzipped.count(id)) {
            EXPECT_EQ(load.error.substr(0, 5), "3002 ") << load.error;
            std::map<std::string, ProcessHost::Load> retry;
            host.send("load latest " + id);
            ASSERT_TRUE(host.collectLoads(&retry)) << host.transcript();
            load = retry[id];
        }
        EXPECT_TRUE(load.ok) << load.error;
        EXPECT_EQ(load.version, 1);
    }
}

void expectOneVerifiedCopyEach(ProcessWorld& world, bool withLockFiles) {
    EXPECT_EQ(joined(world.appRootEntries()), joined(world.expectedEntries(allIds(), withLockFiles)));
    for (const std::string& id : allIds()) {
        EXPECT_EQ(checkFolder(world.folderOf(id, 1), world.publishedFiles(id)), "") << id;
    }
}

TEST(ProcessesAfterACrash, TheNextStartReachesASoundStateAndLoadsAgain) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ProcessWorld world;
        ASSERT_TRUE(world.started());
        publishAll(world);
        const std::vector<std::string>& ids = allIds();
        const bool cleans = !c.multiProcess || c.cleanInMultiProcess;

        std::set<std::string> loadedBeforeKill;
        {
            ProcessHost victim(world.hostCommand("victim", c.multiProcess, c.cleanInMultiProcess));
            ASSERT_EQ(victim.ask("start", "start"), "started") << victim.transcript();
            victim.send(withIds("load latest", ids));
            killAt(world, victim, c.moment);
            if (HasFatalFailure()) return;
            loadedBeforeKill = reportedLoaded(victim.transcript());
        }
        // The slow transfers were still open when the host died, one at least with its file begun.
        for (const char* id : {kSlow1, kSlow2}) {
            EXPECT_EQ(loadedBeforeKill.count(id), 0u) << id;
        }
        if (c.moment == Moment::TransfersInFlight) {
            const std::set<std::string> left = world.appRootEntries();
            EXPECT_TRUE(left.count("slow1_1.zip") || left.count("slow2_1.zip")) << joined(left);
        }
        if (c.moment == Moment::FirstCompletion) {
            EXPECT_FALSE(loadedBeforeKill.empty());
        }
        std::set<std::string> leftHalfUnzipped = halfUnzipped(world);
        world.setTrickling(false);

        ProcessHost next(world.hostCommand("next", c.multiProcess, c.cleanInMultiProcess));
        ASSERT_EQ(next.ask("start", "start"), "started") << next.transcript();
        // The cleaner has run inside the start; nothing else has touched the root yet.
        const std::set<std::string> afterStart = world.appRootEntries();
        ASSERT_EQ(next.ask("update", "update").rfind("updated ", 0), 0u) << next.transcript();

        // The status first: it only reads, while a lookup removes a copy that fails its check.
        std::map<std::string, int> status;
        next.send(withIds("status", ids));
        for (const std::string& id : ids) status[id] = ProcessHost::statusIn(next.expect("status " + id));
        std::vector<std::string> valid;
        next.send(withIds("res", ids));
        for (const std::string& id : ids) {
            const std::string reply = next.expect("res " + id);
            ASSERT_NE(reply, "") << next.transcript();
            if (ProcessHost::versionIn(reply) < 0) {
                EXPECT_EQ(status[id], ToviLocalResStatus::NotDownloaded) << id;
                EXPECT_EQ(loadedBeforeKill.count(id), 0u) << id << " was loaded before the kill";
                continue;
            }
            // Reported valid: its files verify.
            valid.push_back(id);
            EXPECT_EQ(ProcessHost::versionIn(reply), 1) << reply;
            EXPECT_EQ(checkFolder(ProcessHost::pathIn(reply), world.publishedFiles(id)), "") << id;
            EXPECT_EQ(status[id], ToviLocalResStatus::Current) << id;
        }
        // Only the copies of recorded resources outlive the cleaner.
        if (cleans) {
            EXPECT_EQ(joined(afterStart), joined(world.expectedEntries(valid, c.multiProcess)));
            leftHalfUnzipped.clear();
        }

        next.send(withIds("load latest", ids));
        std::map<std::string, ProcessHost::Load> loads;
        ASSERT_TRUE(next.collectLoads(&loads)) << next.transcript();
        expectAllLoaded(next, loads, leftHalfUnzipped);
        EXPECT_EQ(next.exit(), 0);
        expectOneVerifiedCopyEach(world, c.multiProcess);
    }
}

// Two hosts load the same resources from one root; one dies while it unzips (holding that
// package's cross-process lock, with transfers open). The other finishes every load.
TEST(ProcessesAfterACrash, AHostSharingTheRootFinishesItsLoadsWhenTheOtherIsKilled) {
    ProcessWorld world;
    ASSERT_TRUE(world.started());
    publishAll(world);
    ProcessHost victim(world.hostCommand("victim", true, false));
    ProcessHost survivor(world.hostCommand("survivor", true, false));
    ASSERT_EQ(victim.ask("start", "start"), "started") << victim.transcript();
    ASSERT_EQ(survivor.ask("start", "start"), "started") << survivor.transcript();
    ProcessGate gate(world.scratchPath("gate"));
    ASSERT_TRUE(gate.valid());
    for (ProcessHost* host : {&victim, &survivor}) {
        host->send("gate " + gate.path());
        host->send(withIds("load latest", allIds()));
    }
    ASSERT_EQ(victim.expect("armed"), "armed") << victim.transcript();
    ASSERT_EQ(survivor.expect("armed"), "armed") << survivor.transcript();
    gate.release();

    killAt(world, victim, Moment::UnzipInFlight);
    if (HasFatalFailure()) return;
    // Sampled while the survivor may be unzipping the same folder: a wider allowance, never a
    // narrower one.
    const std::set<std::string> leftHalfUnzipped = halfUnzipped(world);
    world.setTrickling(false);

    std::map<std::string, ProcessHost::Load> loads;
    ASSERT_TRUE(survivor.collectLoads(&loads)) << survivor.transcript();
    expectAllLoaded(survivor, loads, leftHalfUnzipped);
    EXPECT_EQ(survivor.exit(), 0);
    expectOneVerifiedCopyEach(world, true);
}

}  // namespace
}  // namespace tovi::test
