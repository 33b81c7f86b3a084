#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

// A round of loads against a server whose answers lie at random, beside its transport faults: items
// (another resource's id, closed, wrong or missing digests, no address, versions the library cannot
// use, another resource's package, bodies that are no item) in the single answers, the full data and
// the scenes; packages (an entry that does not inflate, with or without its digest listed, no zip at
// all, a zip cut short, entries that climb out of their folder, an entry nobody listed, no entries).
// The invariants: every load ends exactly once; a success always hands over a model of the id asked
// for whose files match its own digests; nothing is made outside the storage roots; and once the
// server is honest again every resource loads and verifies. Seed and number of loads as for the
// random round (TOVI_RANDOM_SEED, TOVI_RANDOM_LOADS); a seed names a round, not a schedule.

namespace tovi::test::faults {
namespace {

// A seed whose short round tells every lie and holds every kind of action.
constexpr uint64_t kDefaultSeed = 3;
constexpr int kDefaultLoads = 60;
const std::vector<std::string> kIds = {"h0", "h1", "h2", "h3"};
// Scenes 1 and 2 are published; scene 9 does not exist.
const std::vector<int> kScenes = {1, 2, 9};

FileSet filesOf(const std::string& id, int version) {
    return {{"main.txt", printableNoise(3000, static_cast<uint32_t>(std::hash<std::string>()(id) + version))},
            {"sub/info.txt", id + " version " + std::to_string(version)}};
}

// What an item may be made to say.
enum class ItemLie {
    WrongId,
    Closed,
    ClosedOtherDigest,
    WrongDigest,
    WrongInnerDigest,
    NoInnerDigests,
    NoUrl,
    VersionAsText,
    OlderVersion,
    BelowMinimumVersion,
    AppRangeExcludes,
    OtherPackage,
    Unreadable,
    NotAnObject,
    Empty,
    Count
};
const char* const kItemLieNames[] = {"wrong id",     "closed",         "closed, other digest", "wrong digest",
                                     "wrong inner",  "no inner",       "no url",               "version as text",
                                     "older version", "below minimum", "app range excludes",   "other package",
                                     "unreadable",   "not an object",  "empty"};

// What a published package may be.
enum class PackageLie { DamagedListed, DamagedUnlisted, NotAZip, CutShort, ClimbingEntries, UnlistedEntry, NoEntries, Count };
const char* const kPackageLieNames[] = {"damaged entry, listed", "damaged entry, unlisted", "not a zip", "cut short",
                                        "climbing entries",      "unlisted entry",          "no entries"};

std::string replacedOnce(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The member's text in an item as the world writes it ("name":value up to the next member).
std::string memberOf(const std::string& item, const std::string& name) {
    const size_t at = item.find("\"" + name + "\":");
    if (at == std::string::npos) return "";
    size_t end = item.find(",\"", at + 1);
    if (name == "innerMd5") end = item.find('}', at) + 1;
    return item.substr(at, end - at);
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Whether the model is of the id and its files match its own digests, right now.
bool verifies(const std::shared_ptr<ToviModel>& model, const std::string& id, const std::string& appRoot,
              std::string* why) {
    if (!model) {
        *why = "no model";
        return false;
    }
    if (model->id != id) {
        *why = "a model of " + model->id;
        return false;
    }
    const std::string path = model->getLocalPath();
    if (path.rfind(appRoot + "/", 0) != 0) {
        *why = "outside the root: " + path;
        return false;
    }
    if (!ToviUtil::checkMD5ForFileStrict(model->getSourceLocalPath(), model->md5)) {
        *why = "its package does not match its digest: " + model->getSourceLocalPath();
        return false;
    }
    if (path != model->getSourceLocalPath() && !ToviUtil::checkInnerMD5ForFolder(path, model->innerMd5)) {
        *why = "its folder does not match its inner digests: " + path;
        return false;
    }
    return true;
}

class HostileRound : public RoundBase {
public:
    HostileRound(FaultWorld& world, const TempDir& scratch, uint64_t seed) : RoundBase(world, seed), scratch_(scratch) {}

    void issue(int loads) override {
        tovi_ = world_.start();
        for (int issued = 0; issued < loads;) {
            const size_t n = pick(100);
            if (n < 30) {
                single(kIds[pick(kIds.size())], pick(4));
                ++issued;
            } else if (n < 35) {
                fetch(kIds[pick(kIds.size())]);
                ++issued;
            } else if (n < 44) {
                batch();
                ++issued;
            } else if (n < 50) {
                scene(kScenes[pick(kScenes.size())], pick(2) == 0);
                ++issued;
            } else if (n < 66) {
                // Mostly a load comes that meets the lie where it was told.
                const std::pair<std::string, Place> told = lieInItem();
                if (pick(4) != 0) {
                    meet(told.first, told.second);
                    ++issued;
                }
            } else if (n < 73) {
                const std::string id = lieInPackage();
                if (pick(4) != 0) {
                    single(id, kRealTime);
                    ++issued;
                }
            } else if (n < 78) {
                beHonest();
            } else if (n < 91) {
                transportFault();
            } else if (n < 94) {
                publishHonestly(kIds[pick(kIds.size())]);
            } else if (n < 97) {
                note("cancel");
                tovi_->cancelDownloadWithId(kIds[pick(kIds.size())]);
            } else {
                note("restart");
                world_.stop();
                world_.renewParam();
                tovi_ = world_.start();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(4)));
            joinBatches(false);
        }
    }

private:
    // Where a lie is told: the single answer, the full data, or a scene's entries.
    enum class Place { Item, All, Scene };

    // The next of the kinds 0 to count - 1 from a shuffled deck, dealt anew once empty: every kind
    // comes once before any comes twice, so a short round still tells every lie.
    int deal(std::vector<int>& deck, int count) {
        if (deck.empty()) {
            for (int kind = 0; kind < count; ++kind) deck.push_back(kind);
            std::shuffle(deck.begin(), deck.end(), random_);
        }
        const int kind = deck.back();
        deck.pop_back();
        return kind;
    }

    Tovi::CompletedBlock singleCompletion(size_t index, const std::string& id, const std::string& what, bool fetch) {
        std::shared_ptr<Ledger> ledger = ledger_;
        const std::string appRoot = world_.appRoot();
        return [ledger, index, id, what, fetch, appRoot](bool success, std::shared_ptr<ToviError> error,
                                                         std::shared_ptr<ToviModel> model) {
            if (success == static_cast<bool>(error)) ledger->broken(what + ": success and error disagree");
            std::string why;
            if (fetch) {
                if (success && (!model || model->id != id)) ledger->broken(what + ": succeeded without its id's item");
            } else if ((success || model) && !verifies(model, id, appRoot, &why)) {
                // Also an older copy handed over with a failure is one the host may use.
                ledger->broken(what + (success ? ": succeeded with " : ": failed, handing over ") + why);
            }
            ledger->ended(index, outcomeOf(error));
        };
    }

    // A load that reaches the server's lie: the single answer is asked for by a realtime load or a
    // fetch; the full data reaches the client when the host asks for it; a scene by its load.
    void meet(const std::string& id, Place place) {
        switch (place) {
            case Place::Item:
                if (pick(4) == 0) {
                    fetch(id);
                } else {
                    single(id, kRealTime);
                }
                break;
            case Place::All: {
                note("full update");
                auto answered = std::make_shared<Counter>();
                tovi_->updateAllConfigsWithCompleted(
                    [answered](std::map<std::string, std::shared_ptr<ToviModel>>) { answered->add(); });
                if (!answered->waitFor(1)) ledger_->broken("a full update did not answer");
                single(id, pick(2) == 0 ? kLatest : kPreload);
                break;
            }
            case Place::Scene:
                scene(std::find(scene1_.begin(), scene1_.end(), id) != scene1_.end() ? 1 : 2, pick(2) == 0);
                break;
        }
    }

    // mode: 0 Lock, kLatest, kRealTime, kPreload.
    void single(const std::string& id, size_t mode) {
        const std::string what = singleName(mode) + "(" + id + ")";
        note("single");
        singleLoad(mode, id, [](float) {}, singleCompletion(ledger_->open(what), id, what, false));
    }

    void fetch(const std::string& id) {
        const std::string what = "fetchResConfigWithId(" + id + ")";
        note("fetch");
        tovi_->fetchResConfigWithId(id, singleCompletion(ledger_->open(what), id, what, true));
    }

    // asked: the ids the batch asked for, each of which must fail or load; for a scene, whose ids
    // come from the server, the ids that may come back (the empty key is the scene's own failure).
    std::pair<Tovi::BatchProgressBlock, Tovi::BatchCompletedBlock> batchBlocks(size_t index,
                                                                                const std::vector<std::string>& asked,
                                                                                bool scene, const std::string& what) {
        std::shared_ptr<Ledger> ledger = ledger_;
        const std::string appRoot = world_.appRoot();
        Tovi::BatchProgressBlock progress = [ledger, what](uint32_t done, uint32_t total, float) {
            if (done > total) ledger->broken(what + ": done " + std::to_string(done) + " of " + std::to_string(total));
        };
        Tovi::BatchCompletedBlock completion = [ledger, index, asked, scene, what, appRoot](
                                                   bool success, std::map<std::string, std::shared_ptr<ToviError>> errors,
                                                   std::map<std::string, std::shared_ptr<ToviModel>> models) {
            if (success != errors.empty()) ledger->broken(what + ": success and errors disagree");
            auto known = [&asked](const std::string& id) {
                return std::find(asked.begin(), asked.end(), id) != asked.end();
            };
            for (const auto& entry : errors) {
                if (!known(entry.first)) ledger->broken(what + ": error for an id not asked for: " + entry.first);
            }
            for (const auto& entry : models) {
                std::string why;
                if (!known(entry.first)) {
                    ledger->broken(what + ": model for an id not asked for: " + entry.first);
                } else if (!verifies(entry.second, entry.first, appRoot, &why)) {
                    ledger->broken(what + ": " + entry.first + " handed over with " + why);
                }
            }
            if (!scene) {
                for (const std::string& id : asked) {
                    if (!errors.count(id) && !models.count(id)) ledger->broken(what + ": " + id + " neither failed nor loaded");
                }
            }
            ledger->ended(index, errors.empty() ? "batch ok" : "batch failed " + std::to_string(errors.size()));
        };
        return {progress, completion};
    }

    void batch() {
        std::vector<std::string> ids;
        for (size_t n = 1 + pick(3); n > 0; --n) ids.push_back(kIds[pick(kIds.size())]);
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        const size_t mode = pick(3);
        const std::string what = batchName(mode, ids);
        note("batch");
        auto blocks = batchBlocks(ledger_->open(what), ids, false, what);
        batchLoad(mode, ids, blocks.first, blocks.second);
    }

    void scene(int sceneId, bool latest) {
        const std::string what = sceneName(sceneId, latest);
        note("scene");
        std::vector<std::string> ids = kIds;
        ids.push_back("");
        auto blocks = batchBlocks(ledger_->open(what), ids, true, what);
        sceneLoad(sceneId, latest, blocks.first, blocks.second);
    }

    // The item text the lie makes of the id's published item; entryValue: as the value of an entry
    // (which must be an object or a string) rather than as a whole body.
    std::string lieText(const std::string& id, ItemLie lie, bool entryValue) {
        const std::string item = world_.itemText(id);
        const std::string other = kIds[(std::find(kIds.begin(), kIds.end(), id) - kIds.begin() + 1) % kIds.size()];
        const std::string md5 = memberOf(item, "md5");
        const std::string version = memberOf(item, "version");
        const std::string head = item.substr(0, item.rfind('}'));
        const std::string otherDigest = "\"md5\":\"" + ToviUtil::md5String("other bytes") + "\"";
        auto raw = [entryValue](const std::string& text) { return entryValue ? jsonString(text) : text; };
        switch (lie) {
            case ItemLie::WrongId: return replacedOnce(item, "\"id\":\"" + id + "\"", "\"id\":\"" + other + "\"");
            case ItemLie::Closed: return head + ",\"close\":1}";
            case ItemLie::ClosedOtherDigest: return replacedOnce(head, md5, otherDigest) + ",\"close\":1}";
            case ItemLie::WrongDigest: return replacedOnce(item, md5, otherDigest);
            case ItemLie::WrongInnerDigest:
                return replacedOnce(item, memberOf(item, "innerMd5"),
                                    "\"innerMd5\":{\"main.txt\":\"" + ToviUtil::md5String("other") + "\"}");
            case ItemLie::NoInnerDigests: return replacedOnce(item, memberOf(item, "innerMd5"), "\"innerMd5\":{}");
            case ItemLie::NoUrl: return replacedOnce(item, "\"downloadUrl\":", "\"downloadUrlNot\":");
            case ItemLie::VersionAsText:
                return replacedOnce(item, version, "\"version\":\"" + version.substr(version.find(':') + 1) + "\"");
            case ItemLie::OlderVersion: return replacedOnce(item, version, "\"version\":0");
            case ItemLie::BelowMinimumVersion: return replacedOnce(item, version, "\"version\":-2");
            case ItemLie::AppRangeExcludes: return head + ",\"app_min_ver\":\"99.0\"}";
            case ItemLie::OtherPackage: {
                const std::string theirs = world_.itemText(other);
                return replacedOnce(theirs, "\"id\":\"" + other + "\"", "\"id\":\"" + id + "\"");
            }
            case ItemLie::Unreadable: return raw("{\"id\":\"" + id + "\",\"version\":");
            case ItemLie::NotAnObject: return raw("[1,2,3]");
            case ItemLie::Empty: return "{}";
            case ItemLie::Count: break;
        }
        return item;
    }

    std::pair<std::string, Place> lieInItem() {
        const std::string id = kIds[pick(kIds.size())];
        const auto lie = static_cast<ItemLie>(deal(itemDeck_, static_cast<int>(ItemLie::Count)));
        const auto place = static_cast<Place>(pick(3));
        note(std::string("item lie: ") + kItemLieNames[static_cast<int>(lie)]);
        lies_[{place, id}] = lie;
        applyLies();
        return {id, place};
    }

    void beHonest() {
        note("honest again");
        if (lies_.empty()) return;
        auto it = lies_.begin();
        std::advance(it, static_cast<long>(pick(lies_.size())));
        lies_.erase(it);
        applyLies();
    }

    // Every lie as the tree's overrides; the rest of the tree is what the world publishes.
    void applyLies() {
        std::map<std::string, std::string> overrides;
        auto entries = [this](Place place, const std::vector<std::string>& ids) {
            std::vector<std::pair<std::string, std::string>> listed;
            for (const std::string& id : ids) {
                auto lie = lies_.find({place, id});
                listed.push_back({id, lie == lies_.end() ? world_.itemText(id) : lieText(id, lie->second, true)});
            }
            return configEntriesJson(listed);
        };
        for (const auto& lie : lies_) {
            const std::string& id = lie.first.second;
            switch (lie.first.first) {
                case Place::Item: overrides[world_.itemPath(id)] = lieText(id, lie.second, false); break;
                case Place::All: overrides[world_.allPath()] = entries(Place::All, kIds); break;
                case Place::Scene:
                    overrides[world_.scenePath(1)] = entries(Place::Scene, scene1_);
                    overrides[world_.scenePath(2)] = entries(Place::Scene, scene2_);
                    break;
            }
        }
        world_.setTreeOverrides(overrides);
    }

    // A new version of the id whose package lies; its item is right about the package's bytes, and
    // lists the inner digests of what the package should have held (or none).
    std::string lieInPackage() {
        const std::string id = kIds[pick(kIds.size())];
        const auto lie = static_cast<PackageLie>(deal(packageDeck_, static_cast<int>(PackageLie::Count)));
        note(std::string("package lie: ") + kPackageLieNames[static_cast<int>(lie)]);
        const int version = world_.versionOf(id) + 1;
        FileSet files = filesOf(id, version);
        const std::string path = scratch_.file(id + "_" + std::to_string(version) + ".zip");
        std::vector<ZipEntry> entries;
        for (const auto& file : files) entries.emplace_back(file.first, file.second);
        std::string bytes;
        switch (lie) {
            case PackageLie::DamagedListed:
                bytes = damagedZip(path, files, "main.txt");
                break;
            case PackageLie::DamagedUnlisted:
                bytes = damagedZip(path, files, "main.txt");
                files.clear();
                break;
            case PackageLie::NotAZip:
                bytes = "no zip, though its digest is right";
                break;
            case PackageLie::CutShort:
                writeZip(path, entries);
                bytes = readFile(path);
                bytes.resize(bytes.size() / 2);
                break;
            case PackageLie::ClimbingEntries:
                entries.emplace_back("../climbed.txt", "out of the folder");
                entries.emplace_back("sub/../../climbed-too.txt", "out of the folder");
                writeZip(path, entries);
                bytes = readFile(path);
                break;
            case PackageLie::UnlistedEntry:
                entries.emplace_back("unlisted.txt", "nobody listed me");
                writeZip(path, entries);
                bytes = readFile(path);
                break;
            case PackageLie::NoEntries:
                writeZip(path, {});
                bytes = readFile(path);
                files.clear();
                break;
            case PackageLie::Count:
                break;
        }
        world_.publishPackage(id, version, bytes, files);
        applyLies();
        return id;
    }

    void publishHonestly(const std::string& id) {
        note("publish");
        const int version = world_.versionOf(id) + 1;
        world_.publishZip(id, version, filesOf(id, version));
        applyLies();
    }

    void transportFault() {
        note("transport fault");
        const std::string id = kIds[pick(kIds.size())];
        const size_t where = pick(10);
        const std::string path = where < 5   ? world_.packagePath(id)
                                 : where < 8 ? world_.itemPath(id)
                                 : where < 9 ? world_.scenePath(1 + static_cast<int>(pick(2)))
                                             : world_.allPath();
        const Fault faults[] = {Fault::None,     Fault::NotFound, Fault::ResetMidBody, Fault::Trickle,
                                Fault::Truncate, Fault::CorruptBody, Fault::Redirect};
        const Fault fault = faults[pick(sizeof(faults) / sizeof(faults[0]))];
        if (fault == Fault::Redirect) {
            world_.redirectInALoop(path);
        } else {
            world_.server().setFault(path, fault);
        }
    }

    const TempDir& scratch_;
    std::map<std::pair<Place, std::string>, ItemLie> lies_;
    std::vector<int> itemDeck_;
    std::vector<int> packageDeck_;
    const std::vector<std::string> scene1_ = {"h0", "h1", "h2"};
    const std::vector<std::string> scene2_ = {"h2", "h3"};
};

TEST(HostileRound, EveryLoadEndsOnceNoSuccessWithoutAVerifiedModelAndAnHonestServerLoadsAgain) {
    const uint64_t seed = environmentNumber("TOVI_RANDOM_SEED", kDefaultSeed);
    const int loads = static_cast<int>(environmentNumber("TOVI_RANDOM_LOADS", kDefaultLoads));
    const std::string replay = replayText(seed, loads);
    SCOPED_TRACE(replay);
    std::printf("hostile round: %s\n", replay.c_str());
    const size_t threadsBefore = threadCountBeforeRound();

    auto scratch = std::make_unique<TempDir>();  // before the world, so it lies outside the world's temporary folder
    auto world = std::make_unique<FaultWorld>();
    ASSERT_TRUE(world->started());
    world->server().setTrickle(32, std::chrono::milliseconds(1));
    for (const std::string& id : kIds) world->publishZip(id, 1, filesOf(id, 1));
    world->publishScene(1, {"h0", "h1", "h2"});
    world->publishScene(2, {"h2", "h3"});

    auto round = std::make_unique<HostileRound>(*world, *scratch, seed);
    playRound(*round, *world, loads, "hostile round", replay);
    const std::shared_ptr<Ledger> ledger = round->sharedLedger();
    const std::vector<std::string> doubledInRound = expectEveryLoadEndedOnce(*ledger);

    // The server is honest again, with a new version of everything: each resource loads at it and
    // verifies against what was published.
    world->server().clearFaults();
    world->server().cutTrickles();
    world->clearTreeOverrides();
    EXPECT_TRUE(tovi::test::downloadThreadsEnded(kHangGuard));
    // Above every version the round may have recorded (a lie may lend one resource another's).
    int top = 0;
    for (const std::string& id : kIds) top = std::max(top, world->versionOf(id));
    for (const std::string& id : kIds) world->publishZip(id, top + 1, filesOf(id, top + 1));
    ASSERT_NO_FATAL_FAILURE(expectEachLoadsItsLatest(*world, kIds));

    // Nothing outside the roots, nothing half-written, and no entry that climbed out of its folder.
    expectNoTemporaryOrOutsideFiles(*world);
    for (const auto& file : filesBelow(world->box())) {
        if (file.first.find("climbed") != std::string::npos) ADD_FAILURE() << "an entry climbed out: " << file.first;
    }

    expectNothingLeftRunning(std::move(round), std::move(world), threadsBefore, *ledger, doubledInRound.size());
}

}  // namespace
}  // namespace tovi::test::faults
