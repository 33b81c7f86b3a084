// Eight host processes over one storage root (the same downloadStorageRoot and kvStorageRoot, in
// multi-process mode) load the same twenty packages at the same moment.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "reliability/processes/ProcessHost.h"
#include "reliability/processes/ProcessWorld.h"
#include "tovi/ToviLocalResStatus.h"

namespace tovi::test {
namespace {

constexpr int kHosts = 8;
constexpr int kResources = 20;

std::vector<std::string> resourceIds() {
    std::vector<std::string> ids;
    for (int i = 0; i < kResources; ++i) ids.push_back("res" + std::to_string(100 + i).substr(1));
    return ids;
}

// A few small files, one of them in a subfolder; every version has its own contents.
FileSet packageFiles(const std::string& id, int version) {
    const uint32_t seed = static_cast<uint32_t>(std::hash<std::string>{}(id)) + static_cast<uint32_t>(version);
    return {{"index.json", "{\"id\":\"" + id + "\",\"version\":" + std::to_string(version) + "}"},
            {"img/logo.bin", noise(700, seed)},
            {"text/readme.txt", "resource " + id + " version " + std::to_string(version) + "\n"}};
}

// How host i loads: single latest loads, one batch, or single loads in lock mode (local copy first).
std::string loadCommand(int host, const std::vector<std::string>& ids) {
    switch (host % 4) {
        case 1:
            return withIds("batch", ids);
        case 3:
            return withIds("load lock", ids);
        default:
            return withIds("load latest", ids);
    }
}

void expectOneVerifiedCopyEach(ProcessWorld& world, const std::vector<std::string>& ids) {
    EXPECT_EQ(joined(world.appRootEntries()), joined(world.expectedEntries(ids, true)));
    for (const std::string& id : ids) {
        const int version = world.publishedVersion(id);
        EXPECT_EQ(checkFolder(world.folderOf(id, version), world.publishedFiles(id)), "") << id;
    }
    EXPECT_EQ(joined(temporaryFiles(world.resRoot())), "");
    EXPECT_EQ(joined(temporaryFiles(world.kvRoot())), "");
}

TEST(ProcessesSharingOneRoot, EightHostsLoadTheSamePackagesAtOnceAndSeeEachOthersChanges) {
    ProcessWorld world;
    ASSERT_TRUE(world.started());
    const std::vector<std::string> ids = resourceIds();
    for (const std::string& id : ids) world.publishZip(id, 1, packageFiles(id, 1));

    std::vector<std::unique_ptr<ProcessHost>> hosts;
    for (int i = 0; i < kHosts; ++i) {
        hosts.push_back(std::make_unique<ProcessHost>(world.hostCommand("host" + std::to_string(i), true, false)));
    }
    // Every host has its facade (caches loaded, nothing to clean) before any of them loads.
    for (auto& host : hosts) host->send("start");
    for (auto& host : hosts) ASSERT_EQ(host->expect("start"), "started") << host->transcript();

    ProcessGate gate(world.scratchPath("gate"));
    ASSERT_TRUE(gate.valid());
    for (int i = 0; i < kHosts; ++i) {
        hosts[i]->send("gate " + gate.path());
        hosts[i]->send(loadCommand(i, ids));
    }
    for (auto& host : hosts) ASSERT_EQ(host->expect("armed"), "armed") << host->transcript();
    gate.release();

    for (int i = 0; i < kHosts; ++i) {
        SCOPED_TRACE("host " + std::to_string(i));
        std::map<std::string, ProcessHost::Load> loads;
        ASSERT_TRUE(hosts[i]->collectLoads(&loads)) << hosts[i]->transcript();
        ASSERT_EQ(loads.size(), ids.size());
        for (const std::string& id : ids) {
            const ProcessHost::Load& load = loads[id];
            EXPECT_TRUE(load.ok) << id << ": " << load.error;
            EXPECT_EQ(load.version, 1) << id;
            EXPECT_EQ(load.path, world.folderOf(id, 1)) << id;
        }
    }
    {
        SCOPED_TRACE("after the loads");
        expectOneVerifiedCopyEach(world, ids);
    }

    // One host loads a new version; every other, running with its caches loaded, answers it locally
    // once the change signal has made its caches reload, and no longer answers its pin of version 1.
    const std::string changed = ids.front();
    world.publishZip(changed, 2, packageFiles(changed, 2));
    hosts[0]->send("load realtime " + changed);
    std::map<std::string, ProcessHost::Load> update;
    ASSERT_TRUE(hosts[0]->collectLoads(&update)) << hosts[0]->transcript();
    ASSERT_TRUE(update[changed].ok) << update[changed].error;
    EXPECT_EQ(update[changed].version, 2);
    for (int i = 1; i < kHosts; ++i) hosts[i]->send("await " + changed + " 2");
    for (int i = 1; i < kHosts; ++i) {
        EXPECT_EQ(hosts[i]->expect("await"), "await " + changed + " ok") << "host " << i;
    }
    for (int i = 1; i < kHosts; ++i) {
        EXPECT_EQ(ProcessHost::versionIn(hosts[i]->ask("res " + changed, "res")), 2) << "host " << i;
    }
    for (int i = 0; i < kHosts; ++i) EXPECT_EQ(hosts[i]->exit(), 0) << "host " << i;

    // A fresh process finds every resource valid, and its cleaner (allowed here) removes the copy of
    // version 1 that nothing refers to any more.
    ProcessHost fresh(world.hostCommand("fresh", true, true));
    ASSERT_EQ(fresh.ask("start", "start"), "started") << fresh.transcript();
    ASSERT_EQ(fresh.ask("update", "update").rfind("updated ", 0), 0u) << fresh.transcript();
    fresh.send(withIds("status", ids));
    for (const std::string& id : ids) {
        EXPECT_EQ(ProcessHost::statusIn(fresh.expect("status " + id)), ToviLocalResStatus::Current)
            << id;
    }
    fresh.send(withIds("res", ids));
    for (const std::string& id : ids) {
        const std::string reply = fresh.expect("res " + id);
        EXPECT_EQ(ProcessHost::versionIn(reply), world.publishedVersion(id)) << reply;
        EXPECT_EQ(ProcessHost::pathIn(reply), world.folderOf(id, world.publishedVersion(id))) << reply;
    }
    EXPECT_EQ(fresh.exit(), 0);
    SCOPED_TRACE("after the fresh start");
    expectOneVerifiedCopyEach(world, ids);
}

}  // namespace
}  // namespace tovi::test
