// A host whose main returns while a load still runs, so the library's exit-time teardown has to end
// it. It starts the whole library as a host does (the default downloader, zip extractor and
// key-value storage, our configuration client reading the endpoint file under the key-value root):
//
//   tovi_unload_host --res ROOT --kv ROOT single|batch|scene
//
// loads resource "a" of app A, env test, as one single load, a batch of "a", or scene 7, waits for
// the first progress of its transfer and returns from main. Standard output carries only these
// lines: "progress" at that first progress, "returning" just before main returns, and
// "after main: progress" / "after main: completion" for any callback that comes after that. The
// library's own output goes elsewhere.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TestEnvironment.h"
#include "support/TestParam.h"
#include "tovi/Tovi.h"
#include "tovi/ToviCenter.h"

namespace {

constexpr std::chrono::seconds kProgressGuard{60};

FILE* gOut = nullptr;
std::mutex gMutex;
std::condition_variable gChanged;
bool gProgressed = false;             // guarded by gMutex
std::atomic<bool> gReturned{false};  // main has returned (or is about to)
std::atomic<bool> gLateProgress{false};

void print(const std::string& line) {
    std::lock_guard<std::mutex> lock(gMutex);
    std::fputs((line + "\n").c_str(), gOut);
    std::fflush(gOut);
}

void progressed(bool fromTransfer) {
    if (gReturned.load()) {
        if (!gLateProgress.exchange(true)) print("after main: progress");
        return;
    }
    if (!fromTransfer) return;
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        first = !gProgressed;
        gProgressed = true;
    }
    if (first) print("progress");
    gChanged.notify_all();
}

void completed() { print(gReturned.load() ? "after main: completion" : "completion"); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 || std::string(argv[1]) != "--res" || std::string(argv[3]) != "--kv") {
        std::fprintf(stderr, "usage: tovi_unload_host --res ROOT --kv ROOT single|batch|scene\n");
        return 2;
    }
    const std::string kind = argv[5];
    // Only the lines above on standard output; the key-value store prints its own there.
    gOut = tovi::test::takeStandardOutput("/dev/null");
    if (!gOut) return 2;

    std::shared_ptr<ToviParam> param = tovi::test::makeDefaultPartsParam(argv[2], argv[4]);
    param->vorim = "device-" + std::to_string(::getpid());
    ToviCenter::initSDK(param);
    std::shared_ptr<Tovi> tovi = ToviCenter::getInstance()->instanceWithAppId("A", "key", "test");
    if (!tovi) return 3;

    Tovi::BatchProgressBlock batchProgress = [](uint32_t, uint32_t, float overall) { progressed(overall > 0.5f); };
    Tovi::BatchCompletedBlock batchCompletion = [](bool, std::map<std::string, std::shared_ptr<ToviError>>,
                                                   std::map<std::string, std::shared_ptr<ToviModel>>) { completed(); };
    if (kind == "single") {
        tovi->loadLatestWithId(
            "a", [](float value) { progressed(value > 0.5f && value < 0.8f); },
            [](bool, std::shared_ptr<ToviError>, std::shared_ptr<ToviModel>) { completed(); });
    } else if (kind == "batch") {
        // The batch blocks its thread, which is still inside the library when main returns.
        std::thread([tovi, batchProgress, batchCompletion] {
            tovi->batchLoadLatestWithIds({"a"}, batchProgress, batchCompletion);
        }).detach();
    } else if (kind == "scene") {
        tovi->batchLoadLatestWithSceneId("7", batchProgress, batchCompletion);
    } else {
        return 2;
    }
    {
        std::unique_lock<std::mutex> lock(gMutex);
        if (!gChanged.wait_for(lock, kProgressGuard, [] { return gProgressed; })) return 4;
    }
    print("returning");
    gReturned = true;
    return 0;  // the load still runs: its transfer waits for the rest of the body
}
