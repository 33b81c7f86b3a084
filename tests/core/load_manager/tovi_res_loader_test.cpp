/*
 * Drives the resource loader with its remote chain replaced by a script: a test plays the remote
 * side by calling the progress and completion of a captured step, then checks what the caller's
 * callbacks received. The local manager is a real one over a temporary directory, so a load's
 * final model comes from files and records the test wrote. Unless a test installs another handler,
 * a started step is kept until the test ends it, which lets the test decide when a load is
 * running, joined, cancelled or done. Apart from the answer to an empty id, tests wait on
 * recorders, gates or counters before reading results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <utility>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ToviThreadPool.h"
#include "core/config_fetch/ToviConfigFetchManager.h"
#include "core/load_manager/BatchLoadWorld.h"
#include "core/load_manager/ToviResLoader.h"
#include "core/local/ToviLocalResManager.h"
#include "core/mediator/ToviMediatorCenter.h"
#include "support/FakeDownloadProtocols.h"
#include "support/LoadRecorder.h"
#include "support/TestParam.h"
#include "support/TestSignal.h"
#include "support/TestSupport.h"
#include "tovi/ToviErrorCodes.h"
#include "tovi/ToviExtraParam.h"
#include "tovi/ToviUtil.h"

namespace tovi::test {
namespace {

using namespace std::chrono_literals;

// Puts the values into JSON text as they are, so id and md5 must hold no quotes or backslashes.
// itemOf("a", 2) gives id "a", version 2, the default md5 and a URL ending in "a.bin". Pass a real
// md5 when the item has to match a file on disk, as recordLocal does.
std::shared_ptr<ToviConfigItem> itemOf(const std::string& id, int version, const std::string& md5 = "0123456789abcdef0123456789abcdef") {
    return std::make_shared<ToviConfigItem>("{\"id\":\"" + id + "\",\"version\":" + std::to_string(version) +
                                            ",\"md5\":\"" + md5 + "\",\"downloadUrl\":\"http://127.0.0.1:1/" + id +
                                            ".bin\"}");
}

// Each test picks its own code, such as 7 or 2001, so that finding it in the caller's error shows
// the step's error was passed on unchanged.
std::shared_ptr<ToviError> failure(int code) {
    return std::make_shared<ToviError>(kToviLocalResErrorDomain, code,
                                       ToviError::UserInfo{{kToviLocalizedDescriptionKey, "failed"}});
}

// Threads a scripted step starts, joined at the end of the test.
class Threads {
public:
    // Destroying a std::thread that is still joinable ends the process, so the threads must be
    // joined even when an assertion leaves the test early.
    ~Threads() { joinAll(); }
    // Script handlers call this from whatever thread runs the step, hence the lock around the
    // vector.
    void start(std::function<void()> body) {
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.emplace_back(std::move(body));
    }
    // The list is swapped out under the lock and joined outside it, so a running body can still
    // call start without a deadlock. A thread added during the join lands in the emptied list and
    // is left for the next call or the destructor. A second call finds nothing to join and
    // returns. It must not be called from one of these threads, since a thread cannot join itself.
    void joinAll() {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            threads.swap(threads_);
        }
        for (std::thread& thread : threads) thread.join();
    }

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;  // guarded by mutex_
};

// Members are destroyed in reverse order of declaration, and the fixture relies on it: threads
// goes first, while all that its bodies use still exists, and dir goes last, after the objects
// that refer to its files.
class ToviResLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        param = makeTestParam(dir.path());
        param->initMediatorCenter();
        // The mediator centre has to exist before it can be given a pool, and the pool is set
        // before any manager is built from param.
        param->mediatorCenter->threadPool = pool;
        appInfo = std::make_shared<ToviAppInfo>("A", "key", 1, "test", std::make_shared<ToviExtraParam>(""));
        // Offline configuration client: nothing remote is asked here, the chains are scripted.
        fetchManager = std::make_shared<ToviConfigFetchManager>(param, appInfo);
        localManager = std::make_shared<ToviLocalResManager>(param, appInfo);
        loader = std::make_shared<ToviResLoader>(param, appInfo, localManager, fetchManager);
        remote = std::make_shared<ScriptedRemoteResManager>(param, appInfo, localManager, fetchManager, script);
        // The scripted manager takes the place of the remote one before any test can start a load.
        loader->setRemoteResManagerForTesting(remote);
        // Every step waits for the test to end it, unless a test says otherwise.
        script->onEvery([this](const StepCall& call) { script->keep(call); });
    }
    // Scripted threads are joined first because their bodies call into steps of the loader. The
    // loader and the remote manager are released next, then the client is ended, and the pool is
    // shut down last. Some tests have already shut the pool down by then, so shutdown must accept
    // a second call.
    void TearDown() override {
        threads.joinAll();
        loader.reset();
        remote.reset();
        fetchManager->Destroy();
        pool->shutdown();
    }

    // A valid local copy of the id at the version, recorded as the latest item.
    std::shared_ptr<ToviConfigItem> recordLocal(const std::string& id, int version) {
        // Id and version are part of the content, so two copies differ in their md5: "a v2" and "a
        // v3" are different files with different sums.
        const std::string content = id + " v" + std::to_string(version);
        const std::string path = dir.file(id + "_" + std::to_string(version) + ".bin");
        writeFile(path, content);
        // The md5 is taken from the very bytes written above. With the default md5 of itemOf the
        // record would not match its file.
        auto item = itemOf(id, version, ToviUtil::md5String(content));
        item->sourceRelativeLocalPath = path;
        item->relativeLocalPath = path;
        localManager->saveConfig(item, "", ToviLoadMode::Update);
        return item;
    }

    TempDir dir;
    std::shared_ptr<ToviCenterImpl::ToviThreadPool> pool = std::make_shared<ToviCenterImpl::ToviThreadPool>(4);
    std::shared_ptr<ToviParam> param;
    std::shared_ptr<ToviAppInfo> appInfo;
    std::shared_ptr<ToviConfigFetchManager> fetchManager;
    std::shared_ptr<ToviLocalResManager> localManager;
    std::shared_ptr<ToviResLoader> loader;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<ScriptedRemoteResManager> remote;
    Threads threads;
};

// Requests with equal keys share one running chain, so the key decides what may be joined. Task
// mode puts the task id in the key, a configuration fetch has a prefix of its own, and the other
// modes tried here drop the task id and share one key per resource: mode 1 with task "17" gives
// "load_res_banner".
TEST(ToviRemoteResManagerKeys, KeysAndModeNames) {
    EXPECT_EQ(ToviRemoteResManager::loadTaskKey("banner", "17", ToviLoadMode::Task), "Task_banner_17");
    EXPECT_EQ(ToviRemoteResManager::loadTaskKey("banner", "", ToviLoadMode::Task), "Task_banner_");
    for (int32_t mode : {0, 1, 2, 5, 9, -1}) {
        EXPECT_EQ(ToviRemoteResManager::loadTaskKey("banner", "17", ToviLoadMode(mode)), "load_res_banner") << mode;
    }
    // A configuration-only fetch runs a chain that loads nothing, so no load may share its key.
    EXPECT_EQ(ToviRemoteResManager::loadTaskKey("banner", "17", ToviLoadMode::FetchConfig), "FetchConfig_banner");
    EXPECT_EQ(ToviLoadMode(9).description(), "Lock");
    EXPECT_EQ(ToviLoadMode(ToviLoadMode::RealTimeUpdate).description(), "RealTimeUpdate");
}

// The recorders are read without any wait, so the test passes only if both calls answer before
// they return. The count of zero starts shows that neither request reached the chain.
TEST_F(ToviResLoaderTest, AnEmptyIdIsAnsweredBeforeTheCallReturns) {
    LoadRecorder load;
    loader->loadWithResId("", "", nullptr, ToviLoadMode::Update, load.progress(), load.completion());
    ASSERT_EQ(load.completions(), 1);
    EXPECT_TRUE(load.progressValues().empty());
    EXPECT_FALSE(load.success());
    ASSERT_NE(load.error(), nullptr);
    EXPECT_EQ(load.error()->code(), 1009);
    EXPECT_EQ(load.error()->userInfo().at("message"), "Invalid res id");
    LoadRecorder fetch;
    loader->fetchConfigWithId("", fetch.completion());
    ASSERT_EQ(fetch.completions(), 1);
    EXPECT_EQ(fetch.error()->code(), 1009);
    EXPECT_EQ(script->starts(), 0);
}

TEST_F(ToviResLoaderTest, ConcurrentRequestsOfOneKeyShareOneLoad) {
    LoadRecorder first;
    LoadRecorder second;
    loader->loadWithResId("a", "", nullptr, ToviLoadMode::Update, first.progress(), first.completion());
    // Calls are numbered from 1 in the order the steps started. Taking the first one here also
    // makes sure that the chain is running before the second request tries to join it.
    StepCall run = script->keptCall(1);
    run.progress(0.3f);
    // Joins the running load: its latest value at once, then the rest and the same completion.
    loader->loadWithResId("a", "", nullptr, ToviLoadMode::RealTimeUpdate, second.progress(), second.completion());
    // Waits up to 2000 rounds of at least 1 ms for the joined request to receive 0.3. If 0.6 were
    // sent earlier, it could already be the latest value at the join, and the second recorder
    // would miss 0.3.
    for (int i = 0; i < 2000 && second.progressValues().empty(); ++i) std::this_thread::sleep_for(1ms);
    run.progress(0.6f);
    // The copy must be on record before the chain ends, because the loader looks up the model at
    // that point. Without it the load would fail for want of a model.
    recordLocal("a", 2);
    run.param->configItem = itemOf("a", 2);
    run.completion(true, nullptr, run.param);
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    EXPECT_EQ(script->starts(), 1);
    // The script sent 0.3 and 0.6 only; the closing 1.0 is added by the loader when the chain
    // ends.
    EXPECT_EQ(first.progressValues(), (std::vector<float>{0.3f, 0.6f, 1.0f}));
    EXPECT_EQ(second.progressValues(), (std::vector<float>{0.3f, 0.6f, 1.0f}));
    for (LoadRecorder* r : {&first, &second}) {
        EXPECT_TRUE(r->success());
        ASSERT_NE(r->model(), nullptr);
        EXPECT_EQ(r->model()->version, 2);  // the fresh local lookup, not the fetched item
        EXPECT_EQ(r->completions(), 1);
    }

    // The key is free again: the next request starts a new load.
    LoadRecorder third;
    loader->loadWithResId("a", "", nullptr, ToviLoadMode::Update, third.progress(), third.completion());
    // A failing step may pass a null param along with its error.
    script->keptCall(2).completion(false, failure(7), nullptr);
    ASSERT_TRUE(third.wait());
    EXPECT_EQ(script->starts(), 2);
    EXPECT_FALSE(third.success());
    EXPECT_EQ(third.error()->code(), 7);
}

// A configuration-only chain downloads nothing, so a load is never answered by one: each runs its
// own chain, whichever came first.
TEST_F(ToviResLoaderTest, LoadsAndConfigurationFetchesOfOneIdRunTheirOwnChains) {
    struct Case {
        const char* name;
        bool fetchFirst;
    };
    const Case cases[] = {{"a load while a fetch runs", true}, {"a fetch while a load runs", false}};
    // The script numbers calls across the whole test, so this holds how many belong to earlier
    // cases: the first case uses calls 1 and 2, the second 3 and 4.
    int starts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate id for each case keeps the copy recorded in the first one out of the second.
        const std::string id = c.fetchFirst ? "a" : "b";
        LoadRecorder fetch;
        LoadRecorder load;
        if (c.fetchFirst) {
            loader->fetchConfigWithId(id, fetch.completion());
            // Waits until the first request's chain has started. Without this the two chains could
            // start in either order, and first and second below could be mixed up.
            script->keptCall(starts + 1);
            loader->loadWithResId(id, "", nullptr, ToviLoadMode::Update, load.progress(), load.completion());
        } else {
            loader->loadWithResId(id, "", nullptr, ToviLoadMode::Update, load.progress(), load.completion());
            script->keptCall(starts + 1);
            loader->fetchConfigWithId(id, fetch.completion());
        }
        StepCall first = script->keptCall(starts + 1);
        StepCall second = script->keptCall(starts + 2);
        // A null param means that no second step arrived, which is what joining would look like.
        ASSERT_NE(second.param, nullptr) << "the second request joined the first one's chain";
        starts += 2;
        StepCall fetchRun = c.fetchFirst ? first : second;
        StepCall loadRun = c.fetchFirst ? second : first;
        EXPECT_EQ(static_cast<int32_t>(fetchRun.param->loadMode), static_cast<int32_t>(ToviLoadMode::FetchConfig));
        EXPECT_EQ(static_cast<int32_t>(loadRun.param->loadMode), static_cast<int32_t>(ToviLoadMode::Update));

        // The fetch ends first, while the load is still open. Its model comes straight from this
        // item, as no local copy of the id exists yet.
        fetchRun.param->configItem = itemOf(id, 4);
        fetchRun.completion(true, nullptr, fetchRun.param);
        ASSERT_TRUE(fetch.wait());
        ASSERT_NE(fetch.model(), nullptr);
        EXPECT_EQ(fetch.model()->version, 4);  // the configuration item itself
        EXPECT_EQ(load.completions(), 0);      // the load's own chain still runs

        recordLocal(id, 4);
        loadRun.param->configItem = itemOf(id, 4);
        loadRun.completion(true, nullptr, loadRun.param);
        ASSERT_TRUE(load.wait());
        EXPECT_TRUE(load.success());
        ASSERT_NE(load.model(), nullptr);
        EXPECT_EQ(load.model()->version, 4);
        EXPECT_EQ(fetch.completions(), 1);
        EXPECT_EQ(load.completions(), 1);
    }
}

// Success always comes with a model: a chain that ends without an error while no valid local copy
// is there (an answer with neither item nor error ends it early) fails with a code of the library's.
TEST_F(ToviResLoaderTest, NoLoadSucceedsWithoutAModel) {
    struct Case {
        const char* name;
        bool stepOk;  // false: the step ends the chain early, as a success
        bool fetch;   // a configuration-only fetch instead of a load
    };
    const Case cases[] = {
        {"chain ends normally, nothing recorded", true, false},
        {"chain ends early without error", false, false},
        {"fetch ends without an item", true, true},
    };
    // The cases reuse the id "a", which works because each chain has ended, and freed its key,
    // before the next case begins.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoadRecorder load;
        if (c.fetch) {
            loader->fetchConfigWithId("a", load.completion());
        } else {
            loader->loadWithResId("a", "", nullptr, ToviLoadMode::Update, load.progress(), load.completion());
        }
        StepCall run = script->keptCall(++n);
        ASSERT_NE(run.param, nullptr);
        // No case records a local copy or sets param->configItem, so neither the local lookup of a
        // load nor the item of a fetch can supply a model.
        run.completion(c.stepOk, nullptr, run.param);
        ASSERT_TRUE(load.wait());
        EXPECT_FALSE(load.success());
        EXPECT_EQ(load.model(), nullptr);
        ASSERT_NE(load.error(), nullptr);
        EXPECT_EQ(load.error()->domain(), kToviErrorDomain);
        EXPECT_EQ(load.error()->code(), kToviErrorCodeLoadWithoutModel);
        EXPECT_EQ(load.error()->userInfo().at(kToviMessageKey), kToviLoadWithoutModelText);
        EXPECT_EQ(load.completions(), 1);
    }
}

// In Lock mode a valid local copy completes the load at once, and the remote chain then runs with
// no one listening. The load is done here while the scripted step is still kept, which shows that
// it did not wait for the chain.
TEST_F(ToviResLoaderTest, LockModeAnswersLocallyThenRefreshesSilently) {
    recordLocal("a", 3);
    LoadRecorder load;
    loader->loadWithResId("a", "", nullptr, ToviLoadMode::Lock, load.progress(), load.completion());
    ASSERT_TRUE(load.wait());
    EXPECT_EQ(load.progressValues(), std::vector<float>{1.0f});
    ASSERT_NE(load.model(), nullptr);
    EXPECT_EQ(load.model()->version, 3);
    // The refresh runs, and whatever it reports reaches nobody.
    StepCall run = script->keptCall(1);
    // 0.5 would appear after 1.0 in the recorder if the refresh were still tied to the caller.
    run.progress(0.5f);
    run.completion(true, nullptr, run.param);
    pool->shutdown();  // what the refresh queued has run
    EXPECT_EQ(load.progressValues(), std::vector<float>{1.0f});
    EXPECT_EQ(load.completions(), 1);
    EXPECT_EQ(script->starts(), 1);
}

// A copy recorded for the same task id answers a Task load fully, without a refresh. The load must
// still leave its batch's ordering, or the downloads queued behind it would wait for good.
TEST_F(ToviResLoaderTest, TaskModeWithALocalCopyStartsNothingRemote) {
    auto item = itemOf("a", 3);
    const std::string path = dir.file("task.bin");
    writeFile(path, "task copy");
    item->md5 = ToviUtil::md5String("task copy");
    item->sourceRelativeLocalPath = path;
    item->relativeLocalPath = path;
    // The copy is filed under task "t1" in Task mode, the pair the load below asks for.
    // recordLocal cannot be used, as it files under an empty task id in Update mode.
    localManager->saveConfig(item, "t1", ToviLoadMode::Task);
    auto context = std::make_shared<ToviBatchLoadContext>();
    // a comes before b in the order of waiting downloads, so the block given for b is held back
    // until a is out of the way.
    context->addWaitDownloadTasks({"a", "b"});
    std::atomic<bool> bStarted{false};
    context->addDownloadBlock("b", static_cast<VELKDownloadPriority>(0), [&bStarted] { bStarted = true; });
    LoadRecorder load;
    loader->loadWithResId("a", "t1", context, ToviLoadMode::Task, load.progress(), load.completion());
    ASSERT_TRUE(load.wait());
    EXPECT_TRUE(load.success());
    // a left the batch's ordering, so b's download may start.
    for (int i = 0; i < 2000 && !bStarted.load(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(bStarted.load());
    EXPECT_EQ(script->starts(), 0);
}

// A failed load can carry an error and a model together: here success is false, the code is 2001
// and the model is the recorded version 2. Callers must therefore judge by the success flag and
// not by the presence of a model.
TEST_F(ToviResLoaderTest, AnUpdateThatFailsStillHandsOverTheOlderCopy) {
    recordLocal("a", 2);
    LoadRecorder load;
    loader->loadWithResId("a", "", nullptr, ToviLoadMode::Update, load.progress(), load.completion());
    script->keptCall(1).completion(false, failure(2001), nullptr);
    ASSERT_TRUE(load.wait());
    EXPECT_FALSE(load.success());
    EXPECT_EQ(load.error()->code(), 2001);
    ASSERT_NE(load.model(), nullptr);
    EXPECT_EQ(load.model()->version, 2);
}

TEST_F(ToviResLoaderTest, CallbacksMayStartLoadsOfTheSameLoader) {
    // Each step fails as soon as it starts, so the outer load and the retry both end without help
    // from the test.
    script->onEvery([](const StepCall& run) { run.completion(false, failure(5), nullptr); });
    LoadRecorder retried;
    std::atomic<bool> nestedAnsweredInside{false};
    std::promise<void> outerDone;
    loader->loadWithResId("a", "", nullptr, ToviLoadMode::Update, nullptr,
                          [&](bool, std::shared_ptr<ToviError>, std::shared_ptr<ToviModel>) {
                              // A retry, and a synchronous answer delivered nested in this callback.
                              loader->loadWithResId("a", "", nullptr, ToviLoadMode::Update, retried.progress(),
                                                    retried.completion());
                              // The flag is read directly after the nested call, so it is true
                              // only if the answer came inside that call and was not queued behind
                              // the callback now running.
                              bool answered = false;
                              loader->loadWithResId("", "", nullptr, ToviLoadMode::Update, nullptr,
                                                    [&answered](bool, std::shared_ptr<ToviError>,
                                                                std::shared_ptr<ToviModel>) { answered = true; });
                              nestedAnsweredInside = answered;
                              // Set last, so the waiting test thread sees the stored flag. The
                              // callback holds references to locals of the test, which must
                              // therefore stay alive until this point.
                              outerDone.set_value();
                          });
    // The time limit turns a deadlock between the callback and the nested loads into a failed
    // assertion here.
    ASSERT_EQ(outerDone.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(nestedAnsweredInside.load());
    ASSERT_TRUE(retried.wait());
    EXPECT_EQ(retried.error()->code(), 5);
}

TEST_F(ToviResLoaderTest, CallbacksArriveOneAtATimeAndFinishedTasksArePruned) {
    script->onEvery([](const StepCall& run) {
        run.progress(0.5f);
        run.completion(true, nullptr, run.param);
    });
    constexpr int kLoads = 64;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    Counter done;
    // fetch_add returns the value before the addition, so anything but 0 means that another
    // callback is inside at the same moment. The short sleep widens the window in which an overlap
    // would be caught.
    auto enter = [&] {
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        std::this_thread::sleep_for(100us);
        inside.fetch_sub(1);
    };
    for (int i = 0; i < kLoads; ++i) {
        loader->loadWithResId("r" + std::to_string(i), "", nullptr, ToviLoadMode::Update,
                              [&](float) { enter(); },
                              [&](bool, std::shared_ptr<ToviError>, std::shared_ptr<ToviModel>) {
                                  enter();
                                  done.add();
                              });
    }
    ASSERT_TRUE(done.waitFor(kLoads));
    EXPECT_EQ(overlaps.load(), 0);
    // Every task has ended; the next load prunes their handles.
    pool->shutdown();
    std::this_thread::sleep_for(50ms);
    // Both callbacks may be null. The pool is already shut down, so what counts here is the
    // pruning done within the call itself.
    loader->loadWithResId("last", "", nullptr, ToviLoadMode::Update, nullptr, nullptr);
    // The limit is loose on purpose: had no handle been dropped, the 64 finished loads would still
    // be counted.
    EXPECT_LT(loader->loadFutureCountForTesting(), static_cast<size_t>(kLoads));
}

// A download thread reports progress while holding its own lock, as the default downloader does;
// meanwhile a host callback of the same facade, on another thread, cancels that download, which
// takes the same lock. Neither may wait for the other.
TEST_F(ToviResLoaderTest, ProgressUnderADownloadLockAndACancelFromACallbackDoNotDeadlock) {
    // Stands for the downloader's own lock: the progress report below is made while holding it,
    // and the callback of the other load takes it as a cancel would.
    std::mutex downloadLock;
    Gate callbackRunning;
    Gate progressReported;
    LoadRecorder downloading;
    LoadRecorder other;
    script->onEvery([&](const StepCall& run) {
        if (run.param->resId == "downloading") {
            // The step waits on a gate, so it gets its own thread and does not block the one that
            // started it.
            threads.start([&, run] {
                callbackRunning.wait();
                {
                    std::lock_guard<std::mutex> lock(downloadLock);
                    // The other load's callback is running by now and soon wants downloadLock. If
                    // this call waited for that callback to finish, each side would hold what the
                    // other needs.
                    run.progress(0.6f);
                }
                progressReported.open();
                // Sent after the lock is released and the gate opened, so progressReported speaks
                // for the progress call alone.
                run.completion(true, nullptr, run.param);
            });
        } else {
            run.completion(true, nullptr, run.param);
        }
    });
    loader->loadWithResId("other", "", nullptr, ToviLoadMode::Update, nullptr,
                          [&](bool, std::shared_ptr<ToviError>, std::shared_ptr<ToviModel>) {
                              callbackRunning.open();
                              std::this_thread::sleep_for(20ms);  // the progress arrives meanwhile
                              std::lock_guard<std::mutex> lock(downloadLock);  // the cancel
                              // Called by hand with fixed values, only to record that the callback
                              // got past the lock.
                              other.completion()(true, nullptr, nullptr);
                          });
    loader->loadWithResId("downloading", "", nullptr, ToviLoadMode::Update, downloading.progress(),
                          downloading.completion());
    ASSERT_TRUE(progressReported.wait());
    ASSERT_TRUE(other.wait());
    ASSERT_TRUE(downloading.wait());
    // The step reported 0.6 only. No local copy was recorded either, so the final 1.0 follows from
    // the chain's end and does not prove that a model was found.
    EXPECT_EQ(downloading.progressValues(), (std::vector<float>{0.6f, 1.0f}));
}

TEST_F(ToviResLoaderTest, CancelAllAnswersEveryWaitingRequestOnce) {
    LoadRecorder waiting;
    LoadRecorder fetching;
    loader->loadWithResId("a", "", nullptr, ToviLoadMode::Update, waiting.progress(), waiting.completion());
    loader->fetchConfigWithId("b", fetching.completion());
    // Both chains must be running before cancelAll, so that there are real answers left to arrive
    // too late.
    StepCall a = script->keptCall(1);
    StepCall b = script->keptCall(2);
    loader->cancelAll();
    ASSERT_TRUE(waiting.wait());
    ASSERT_TRUE(fetching.wait());
    for (LoadRecorder* r : {&waiting, &fetching}) {
        EXPECT_FALSE(r->success());
        ASSERT_NE(r->error(), nullptr);
        EXPECT_EQ(r->error()->code(), kToviErrorCodeFacadeDestroyed);
        EXPECT_EQ(r->error()->userInfo().at("message"), "facade destroyed");
    }
    // The real answers come later and are dropped, with their progress.
    a.progress(0.9f);
    a.completion(true, nullptr, a.param);
    b.completion(true, nullptr, b.param);
    // Lets anything the late answers queued run first, so the counts below are final.
    pool->shutdown();
    EXPECT_EQ(waiting.completions(), 1);
    EXPECT_EQ(fetching.completions(), 1);
    EXPECT_EQ(waiting.lateProgress(), 0);
}

// With 64 callers on one key, some join a running chain and others may find it ended and start a
// new one. Either way each caller must get exactly one completion and no progress after it.
TEST_F(ToviResLoaderTest, ManyThreadsLoadingOneKeyEachGetOneCompletion) {
    constexpr int kThreads = 64;
    std::atomic<int> completions{0};
    std::atomic<int> lateProgress{0};
    Counter done;
    script->onEvery([this](const StepCall& run) {
        // Answering from a separate thread lets progress and completion race with callers that are
        // still joining.
        threads.start([run] {
            for (int i = 1; i <= 10; ++i) run.progress(i / 10.0f);
            run.completion(true, nullptr, run.param);
        });
    });
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&] {
            // One flag per caller, shared by its two callbacks. It lives on the heap because the
            // callbacks can run after the calling thread has ended.
            auto completed = std::make_shared<std::atomic<bool>>(false);
            loader->loadWithResId(
                "shared", "", nullptr, ToviLoadMode::Update,
                [completed, &lateProgress](float) {
                    if (completed->load()) lateProgress.fetch_add(1);
                },
                [completed, &completions, &done](bool, std::shared_ptr<ToviError>, std::shared_ptr<ToviModel>) {
                    // Set before the completion is counted, so any progress delivered after this
                    // point is seen as late.
                    completed->store(true);
                    completions.fetch_add(1);
                    done.add();
                });
        });
    }
    for (std::thread& caller : callers) caller.join();
    ASSERT_TRUE(done.waitFor(kThreads));
    // The scripted threads are joined before the pool is drained, since their last calls may still
    // queue work on it. Only then would a surplus completion show up as a count above 64.
    threads.joinAll();
    pool->shutdown();
    EXPECT_EQ(completions.load(), kThreads);
    EXPECT_EQ(lateProgress.load(), 0);
}

TEST_F(ToviResLoaderTest, CancelReachesTheDownloadsOfEveryLoadOfTheId) {
    EXPECT_FALSE(loader->cancelDownloadWithId("a"));  // no load of the id
    loader->loadWithResId("a", "", nullptr, ToviLoadMode::Update, nullptr, nullptr);
    loader->loadWithResId("a", "t1", nullptr, ToviLoadMode::Task, nullptr, nullptr);
    // The two loads start on tasks of their own, in either order.
    StepCall first = script->keptCall(1);
    StepCall second = script->keptCall(2);
    // Puts the Update load in first and the Task load in second, whichever started earlier.
    if (first.param->loadMode == ToviLoadMode::Task) std::swap(first, second);
    ASSERT_EQ(static_cast<int32_t>(second.param->loadMode), static_cast<int32_t>(ToviLoadMode::Task));
    EXPECT_TRUE(loader->cancelDownloadWithId("a"));  // loads, but no download yet: nothing to cancel

    std::atomic<int> cancelled{0};
    // The flag is the answer the fake gives to a cancel: this one refuses, the next one accepts.
    auto refuses = std::make_shared<FakeDownloadTask>(false, [&cancelled] { cancelled.fetch_add(1); });
    auto accepts = std::make_shared<FakeDownloadTask>(true, [&cancelled] { cancelled.fetch_add(1); });
    // Keys in order: Task_a_t1 before load_res_a. A refused cancel stops the walk.
    second.param->loadTask->setDownloadToken(refuses);
    first.param->loadTask->setDownloadToken(accepts);
    EXPECT_FALSE(loader->cancelDownloadWithId("a"));
    EXPECT_EQ(refuses->cancelCalls(), 1);
    EXPECT_EQ(accepts->cancelCalls(), 0);
    // With its token cleared, the Task load has nothing to cancel, so the walk goes on to
    // load_res_a and the accepting download gives the result.
    second.param->loadTask->clearDownloadToken(refuses);
    EXPECT_TRUE(loader->cancelDownloadWithId("a"));
    EXPECT_EQ(accepts->cancelCalls(), 1);
    EXPECT_FALSE(loader->cancelDownloadWithId("b"));
    // Ends both chains so that no load is still open at teardown.
    first.completion(true, nullptr, first.param);
    second.completion(true, nullptr, second.param);
}

}  // namespace
}  // namespace tovi::test
