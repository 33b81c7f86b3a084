#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "reliability/FaultWorld.h"
#include "reliability/random/RoundSupport.h"
#include "support/LoadRecorder.h"
#include "support/TestSignal.h"
#include "support/ThreadWaits.h"
#include "tovi/ToviErrorCodes.h"

// A round of loads of every kind against a server whose faults change at random, with cancels,
// facade destruction and library restarts at random moments. The actions follow from one seed
// (TOVI_RANDOM_SEED, default below) and their number from TOVI_RANDOM_LOADS (default 40); the
// threads' interleaving is not fixed, so a seed names a round, not a schedule. Every failure
// message names the seed.

namespace tovi::test::faults {
namespace {

// A seed whose short round holds every kind of action.
constexpr uint64_t kDefaultSeed = 9;
constexpr int kDefaultLoads = 40;
const std::vector<std::string> kIds = {"r0", "r1", "r2", "r3", "r4"};
// Scenes 1 and 2 are published, scene 3 is empty and scene 9 does not exist.
const std::vector<int> kScenes = {1, 2, 3, 9};

FileSet filesOf(const std::string& id, int version) {
    return {{"main.txt", printableNoise(2500, static_cast<uint32_t>(std::hash<std::string>()(id) + version))},
            {"sub/info.txt", id + " version " + std::to_string(version)}};
}

class Round : public RoundBase {
public:
    Round(FaultWorld& world, uint64_t seed) : RoundBase(world, seed) {}

    void issue(int loads) override {
        tovi_ = world_.start();
        for (int issued = 0; issued < loads;) {
            const Action action = choose();
            note(kActionNames[static_cast<int>(action)]);
            switch (action) {
                case Action::Single: single(); ++issued; break;
                case Action::Batch: batch(); ++issued; break;
                case Action::Scene: scene(); ++issued; break;
                case Action::Cancel: tovi_->cancelDownloadWithId(kIds[pick(kIds.size())]); break;
                case Action::Fault: changeFault(); break;
                case Action::Publish: publishNextVersion(); break;
                case Action::Query: query(); break;
                case Action::Destroy:
                    tovi_->Destroy();
                    destroyed_ = true;
                    break;
                case Action::Restart: restart(); break;
                case Action::Pause: std::this_thread::sleep_for(std::chrono::milliseconds(pick(15))); break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(4)));
            joinBatches(false);
        }
    }

private:
    enum class Action { Single, Batch, Scene, Cancel, Fault, Publish, Query, Destroy, Restart, Pause };
    static constexpr const char* kActionNames[] = {"single", "batch",   "scene", "cancel",  "fault",
                                                   "publish", "query", "destroy", "restart", "pause"};

    // Out of 100: loads 57, cancels 9, faults 14, new versions 3, queries 3, Destroy 3, restarts 4
    // (and 5 more while the facade is destroyed), pauses the rest.
    Action choose() {
        const size_t n = pick(100);
        if (n < 40) return Action::Single;
        if (n < 50) return Action::Batch;
        if (n < 57) return Action::Scene;
        if (n < 66) return Action::Cancel;
        if (n < 80) return Action::Fault;
        if (n < 83) return Action::Publish;
        if (n < 86) return Action::Query;
        if (n < 89) return Action::Destroy;
        if (n < 93 || (destroyed_ && n < 98)) return Action::Restart;
        return Action::Pause;
    }

    // destorySDK, then initSDK again, now and then with the batches' downloads held in order. The
    // next start gets a parameter object of its own unless TOVI_RANDOM_REUSE_PARAM is set; a reused
    // one keeps its setting, since work of the stopped library may still read it and a host does not
    // change the object once the library has it.
    void restart() {
        world_.stop();
        const bool inOrder = pick(2) == 0;
        if (!reuseParam_) {
            world_.renewParam();
            world_.param().batchDownloadInOrder = inOrder;
        }
        tovi_ = world_.start();
        destroyed_ = false;
    }

    // A single load of a random mode; now and then its completion starts another load of the same
    // facade, as a host callback may.
    void single() {
        const std::string id = pick(25) == 0 ? "" : kIds[pick(kIds.size())];
        const size_t mode = pick(4);
        const bool chain = pick(6) == 0;
        const std::string next = kIds[pick(kIds.size())];
        const size_t index = ledger_->open(singleName(mode) + "(" + id + ")");
        std::shared_ptr<Ledger> ledger = ledger_;
        const std::string appRoot = world_.appRoot();
        std::weak_ptr<Tovi> facade = tovi_;
        Tovi::CompletedBlock completion = [ledger, index, id, appRoot, chain, next, facade](
                                              bool success, std::shared_ptr<ToviError> error,
                                              std::shared_ptr<ToviModel> model) {
            if (success == static_cast<bool>(error)) ledger->broken("single " + id + ": success and error disagree");
            if (model && model->getLocalPath().rfind(appRoot + "/", 0) != 0) {
                ledger->broken("single " + id + ": model outside the root: " + model->getLocalPath());
            }
            ledger->ended(index, outcomeOf(error));
            if (!chain) return;
            if (std::shared_ptr<Tovi> tovi = facade.lock()) {
                const size_t chained = ledger->open("loadLatestWithId(" + next + ") from a callback");
                tovi->loadLatestWithId(
                    next, nullptr, [ledger, chained](bool, std::shared_ptr<ToviError> e, std::shared_ptr<ToviModel>) {
                        ledger->ended(chained, outcomeOf(e));
                    });
            }
        };
        singleLoad(mode, id, [](float) {}, completion);
    }

    Tovi::BatchCompletedBlock batchCompletion(size_t index, const std::vector<std::string>& ids) {
        std::shared_ptr<Ledger> ledger = ledger_;
        return [ledger, index, ids](bool success, std::map<std::string, std::shared_ptr<ToviError>> errors,
                                    std::map<std::string, std::shared_ptr<ToviModel>> models) {
            if (success != errors.empty()) ledger->broken("batch: success and errors disagree");
            for (const auto& entry : errors) {
                if (std::find(ids.begin(), ids.end(), entry.first) == ids.end() && !entry.first.empty()) {
                    ledger->broken("batch: error for an id not asked for: " + entry.first);
                }
            }
            for (const auto& entry : models) {
                if (std::find(ids.begin(), ids.end(), entry.first) == ids.end()) {
                    ledger->broken("batch: model for an id not asked for: " + entry.first);
                }
            }
            ledger->ended(index, errors.empty() ? "batch ok" : "batch failed " + std::to_string(errors.size()));
        };
    }

    void batch() {
        std::vector<std::string> ids;
        for (size_t n = 1 + pick(3); n > 0; --n) ids.push_back(kIds[pick(kIds.size())]);
        const size_t mode = pick(3);
        const size_t index = ledger_->open(batchName(mode, ids));
        batchLoad(mode, ids, [](uint32_t, uint32_t, float) {}, batchCompletion(index, ids));
    }

    void scene() {
        const int sceneId = kScenes[pick(kScenes.size())];
        const bool latest = pick(2) == 0;
        const size_t index = ledger_->open(sceneName(sceneId, latest));
        sceneLoad(sceneId, latest, [](uint32_t, uint32_t, float) {}, batchCompletion(index, kIds));
    }

    void changeFault() {
        const std::string id = kIds[pick(kIds.size())];
        const size_t where = pick(20);
        const std::string path = where < 12   ? world_.packagePath(id)
                                 : where < 17 ? world_.itemPath(id)
                                 : where < 19 ? world_.scenePath(kScenes[pick(2)])
                                              : world_.allPath();
        const Fault faults[] = {Fault::None,     Fault::None,         Fault::None,    Fault::NotFound,
                                Fault::ResetMidBody, Fault::Trickle, Fault::Trickle, Fault::Truncate,
                                Fault::CorruptBody,  Fault::Redirect};
        const Fault fault = faults[pick(sizeof(faults) / sizeof(faults[0]))];
        // Whatever the fault sends may come slowly too, and now and then every slow body breaks off.
        world_.server().setTrickled(path, pick(3) == 0);
        if (pick(8) == 0) world_.server().cutTrickles();
        if (fault == Fault::Redirect) {
            world_.redirectInALoop(path);
        } else {
            world_.server().setFault(path, fault);
        }
    }

    void publishNextVersion() {
        const std::string id = kIds[pick(kIds.size())];
        const int version = world_.versionOf(id) + 1;
        world_.publishZip(id, version, filesOf(id, version));
    }

    // A verified local copy is always whole: its folder holds exactly its version's files.
    void query() {
        const std::string id = kIds[pick(kIds.size())];
        std::shared_ptr<ToviModel> model = pick(2) == 0 ? tovi_->resWithId(id, true) : tovi_->latestResWithId(id, true);
        if (!model) return;
        if (!world_.wasPublished(id, model->version)) {
            ledger_->broken("query " + id + ": a version never published: " + std::to_string(model->version));
            return;
        }
        if (filesBelow(model->getLocalPath()) != world_.packageFiles(id, model->version)) {
            ledger_->broken("query " + id + ": verified copy " + model->getLocalPath() + " is not its package's files");
        }
    }

    const bool reuseParam_ = environmentNumber("TOVI_RANDOM_REUSE_PARAM", 0) != 0;
    bool destroyed_ = false;  // tovi_ was destroyed and still answers every load with 1102
};

// What the app root may hold once everything has stopped: packages that are bodies the server sent
// whole, and folders that hold exactly their version's files (or nothing). Returns what breaks that.
std::vector<std::string> halfWrittenFiles(FaultWorld& world) {
    std::vector<std::string> found;
    std::map<std::string, FileSet> folders;
    for (const auto& file : filesBelow(world.resRoot())) {
        const std::string prefix = "tovi/A/app/test/";
        if (file.first.rfind(prefix, 0) != 0) {
            found.push_back("outside the app root: " + file.first);
            continue;
        }
        const std::string relative = file.first.substr(prefix.size());
        const size_t slash = relative.find('/');
        const std::string top = relative.substr(0, slash);
        const size_t underscore = top.rfind('_');
        const std::string id = top.substr(0, underscore);
        const std::string rest = underscore == std::string::npos ? "" : top.substr(underscore + 1);
        const bool isPackage = slash == std::string::npos && rest.size() > 4 && rest.substr(rest.size() - 4) == ".zip";
        const std::string versionText = isPackage ? rest.substr(0, rest.size() - 4) : rest;
        const int version = versionText.empty() ? -1 : std::atoi(versionText.c_str());
        if (underscore == std::string::npos || !world.wasPublished(id, version) ||
            std::to_string(version) != versionText) {
            found.push_back("not a resource's file: " + relative);
        } else if (isPackage) {
            if (!world.server().completeBodiesFor(world.packagePath(id, version)).count(file.second)) {
                found.push_back("a package that is no body the server sent whole: " + relative);
            }
        } else if (slash == std::string::npos) {
            found.push_back("a file where a resource folder belongs: " + relative);
        } else {
            folders[top][relative.substr(slash + 1)] = file.second;
        }
    }
    for (const auto& folder : folders) {
        const size_t underscore = folder.first.rfind('_');
        const std::string id = folder.first.substr(0, underscore);
        const int version = std::atoi(folder.first.substr(underscore + 1).c_str());
        if (folder.second != world.packageFiles(id, version)) {
            found.push_back("a folder that is not its package's files: " + folder.first);
        }
    }
    return found;
}

TEST(RandomRound, EveryLoadEndsOnceNothingHangsAndNothingIsLeftBehind) {
    const uint64_t seed = environmentNumber("TOVI_RANDOM_SEED", kDefaultSeed);
    const int loads = static_cast<int>(environmentNumber("TOVI_RANDOM_LOADS", kDefaultLoads));
    const std::string replay = replayText(seed, loads);
    SCOPED_TRACE(replay);
    std::printf("random round: %s\n", replay.c_str());
    const size_t threadsBefore = threadCountBeforeRound();

    auto world = std::make_unique<FaultWorld>();
    ASSERT_TRUE(world->started());
    world->server().setTrickle(32, std::chrono::milliseconds(1));
    for (const std::string& id : kIds) world->publishZip(id, 1, filesOf(id, 1));
    world->publishScene(1, {"r0", "r1", "r2"});
    world->publishScene(2, {"r2", "r3", "r4"});
    world->publishScene(3, {});

    auto round = std::make_unique<Round>(*world, seed);
    playRound(*round, *world, loads, "random round", replay);
    const std::shared_ptr<Ledger> ledger = round->sharedLedger();
    const std::vector<std::string> doubledInRound = expectEveryLoadEndedOnce(*ledger);

    // The server is right again: every resource loads at its latest version and verifies. The
    // transfers that cancels left running end first, so they cannot meet the new downloads at the
    // same paths (the cancelled transfer's own test shows what happens then).
    world->server().clearFaults();
    world->server().cutTrickles();
    EXPECT_TRUE(tovi::test::downloadThreadsEnded(kHangGuard));
    ASSERT_NO_FATAL_FAILURE(expectEachLoadsItsLatest(*world, kIds));

    // Nothing half-written, nothing outside the roots.
    for (const std::string& problem : halfWrittenFiles(*world)) ADD_FAILURE() << problem;
    expectNoTemporaryOrOutsideFiles(*world);

    expectNothingLeftRunning(std::move(round), std::move(world), threadsBefore, *ledger, doubledInRound.size());
}

}  // namespace
}  // namespace tovi::test::faults
