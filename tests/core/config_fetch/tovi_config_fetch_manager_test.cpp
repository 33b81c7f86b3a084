/*
 * Drives ToviConfigFetchManager against a local HTTP server that serves a tree of JSON files, and
 * checks how ToviDataChangeListener redacts values for the log. The fixture writes the server's
 * address into the key-value storage folder and publishes a two-entry all.json, so a manager built
 * from the same param finds both when it sends its first request. The helpers fetch and scene turn
 * the callback calls into blocking ones through promises, and many tests begin with
 * startedManager, past the initial full update. Where a call must send nothing, a test compares
 * the server's request count before and after it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/config_fetch/ConfigTreeServer.h"
#include "core/config_fetch/ToviConfigFetchManager.h"
#include "core/config_fetch/ToviDataChangeListener.h"
#include "support/TestParam.h"
#include "support/TestSupport.h"
#include "tovi/ToviExtraParam.h"

namespace tovi::test {
namespace {

using namespace std::chrono_literals;

// Upper bound for the waits, not a delay: each wait ends as soon as its condition holds, so only a
// failing test spends the full time.
constexpr auto kWait = 20s;

// What one fetchConfigWithResId callback delivered, with the thread it ran on, which lets a test
// tell an answer given inside the call from one given by another thread.
struct ItemAnswer {
    std::shared_ptr<ToviConfigItem> item;
    std::shared_ptr<ToviError> error;
    std::thread::id thread;
};

// Unlike an item fetched from the service, whose success comes with an error object of code 0, a
// successful scene answer has a null error.
struct SceneAnswer {
    std::vector<std::string> ids;
    std::shared_ptr<ToviError> error;
};

// Counts full-update notifications and keeps the last map.
class CountingRefreshListener : public ToviResRefreshListener {
public:
    // Count and map change under one lock, so a waiter woken by the count also finds the map of
    // that notification.
    void onResRefreshed(const std::map<std::string, std::shared_ptr<ToviModel>>& models) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        last_ = models;
        changed_.notify_all();
    }
    // Returns false on timeout. The predicate is tested before sleeping, so a notification that
    // came before the call is not missed. Surplus notifications pass here too; a test that wants
    // an exact number must read count() as well.
    bool waitForCount(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] { return count_ >= count; });
    }
    int count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    // Returns a copy, so the caller can read or index it without the lock while further
    // notifications arrive.
    std::map<std::string, std::shared_ptr<ToviModel>> last() {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_;
    }

private:
    // Guards count_ and last_, which are written by whichever thread notifies and read by the
    // test's thread.
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
    std::map<std::string, std::shared_ptr<ToviModel>> last_;
};

std::shared_ptr<ToviParam> makeParam(const TempDir& dir) { return makeTestParam(dir.path()); }

// The defaults matter to the tests: app id "A" with environment "test" leads to the folder
// /cfg/A/app/test that the held answers below spell out.
std::shared_ptr<ToviAppInfo> appInfoFor(const std::string& env, uint32_t target = 1, const std::string& appId = "A") {
    return std::make_shared<ToviAppInfo>(appId, "key-1", target, env, std::make_shared<ToviExtraParam>(""));
}

class ConfigFetchManagerTest : public ::testing::Test {
protected:
    // A fatal failure here makes googletest skip the test body, so no test runs against a server
    // that did not start.
    void SetUp() override {
        ASSERT_TRUE(server.started());
        server.writeEndpoint(param->kvStorageRoot);
        // The two entries differ in form: the value of r1 is a nested JSON object, that of r2 is a
        // string which itself holds JSON. Both must be read, as versions 3 and 5.
        server.put("all.json", R"({"entries":[{"key":"r1","value":)" + itemJson("r1", 3) + R"(},
                                               {"key":"r2","value":)" + jsonString(itemJson("r2", 5)) + "}]}");
    }

    // Escapes only quotes and backslashes, so the text must hold no line breaks or other control
    // characters. For example {"a":1} becomes "{\"a\":1}", quotes included.
    static std::string jsonString(const std::string& text) {
        std::string out = "\"";
        for (char c : text) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    }

    // A manager whose initial full update has arrived.
    std::shared_ptr<ToviConfigFetchManager> startedManager() {
        bool started = false;
        auto manager = startedFetchManager(param, appInfoFor("test"), &started);
        // An EXPECT, because googletest's ASSERT macros return without a value and cannot be used
        // in a function that returns one.
        EXPECT_TRUE(started);
        return manager;
    }

    // Blocks until the manager answers. The promise and the counter are shared with the callback,
    // so they stay valid for a second answer that comes after this function has returned.
    static ItemAnswer fetch(ToviConfigFetchManager& manager, const std::string& resId, ToviLoadMode mode,
                            bool* answeredAtOnce = nullptr) {
        auto promise = std::make_shared<std::promise<ItemAnswer>>();
        auto calls = std::make_shared<std::atomic<int>>(0);
        manager.fetchConfigWithResId(resId, "task-9", mode,
                                     [promise, calls](std::shared_ptr<ToviConfigItem> item, std::shared_ptr<ToviError> error) {
                                         // A second set_value would throw on the manager's thread;
                                         // the counter turns a repeated answer into an ordinary
                                         // test failure instead.
                                         if (calls->fetch_add(1) == 0) {
                                             promise->set_value({item, error, std::this_thread::get_id()});
                                         } else {
                                             ADD_FAILURE() << "answered twice";
                                         }
                                     });
        std::future<ItemAnswer> future = promise->get_future();
        // A zero wait only samples the state. It has to come before the long wait, after which the
        // future is ready whether the answer was immediate or not.
        if (answeredAtOnce) *answeredAtOnce = future.wait_for(0s) == std::future_status::ready;
        EXPECT_EQ(future.wait_for(kWait), std::future_status::ready);
        return future.get();
    }

    // Blocks like fetch, but has no guard against a second answer. An id that does not parse
    // throws out of the manager's call and so out of this helper, which is why the refused ids are
    // tested without it.
    static SceneAnswer scene(ToviConfigFetchManager& manager, const std::string& sceneId) {
        auto promise = std::make_shared<std::promise<SceneAnswer>>();
        manager.fetchConfigWithSceneId(sceneId, [promise](std::vector<std::string> ids, std::shared_ptr<ToviError> error) {
            promise->set_value({std::move(ids), std::move(error)});
        });
        std::future<SceneAnswer> future = promise->get_future();
        EXPECT_EQ(future.wait_for(kWait), std::future_status::ready);
        return future.get();
    }

    // Declaration order counts: server is built from tree and param from dir, so both folders must
    // come first. Destruction runs in reverse, which ends the server before its folder object
    // goes.
    TempDir dir;
    TempDir tree;
    ConfigTreeServer server{tree.path()};
    std::shared_ptr<ToviParam> param = makeParam(dir);
};

TEST(ConfigFetchManagerConfig, FieldsHandedToTheClient) {
    struct Case {
        std::string env;
        uint32_t target;
        int32_t configMode;
        std::string expectedEnvironment;
        int32_t expectedTargetFlag;
        int32_t expectedConfigMode;
    };
    // The rows fix three mappings. Environment names match exactly: "test" becomes "1" and
    // "online" becomes empty, while "Test" and "ONLINE" pass unchanged. A target of 1 or 2 gives
    // flag 1, and 0 gives 0. Modes 1 and 2 are kept, while 3 and -1 fall to 0.
    const Case cases[] = {
        {"test", 1, 1, "1", 1, 1},        {"online", 0, 2, "", 0, 2},   {"Test", 2, 3, "Test", 1, 0},
        {"staging", 1, -1, "staging", 1, 0}, {"ONLINE", 0, 0, "ONLINE", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env + " target " + std::to_string(c.target));
        TempDir dir;
        auto param = makeParam(dir);
        param->dalvaConfigMode = c.configMode;
        param->dalvaConfigNumber = 77;
        param->dalvaConfigFlag = true;
        auto manager = std::make_shared<ToviConfigFetchManager>(param, appInfoFor(c.env, c.target));
        const dalva::DalvaConfig& config = manager->dalvaConfigForTesting();
        EXPECT_EQ(config.appKey, "key-1");
        EXPECT_EQ(config.presetNumber, 10010);
        EXPECT_EQ(config.targetFlag, c.expectedTargetFlag);
        EXPECT_EQ(config.appId, "A");
        EXPECT_EQ(config.environment, c.expectedEnvironment);
        EXPECT_EQ(config.configNumber, 77);
        EXPECT_EQ(config.primaryDeviceId, "device-42");
        EXPECT_EQ(config.secondaryDeviceId, "device-42");
        EXPECT_EQ(config.appVersion, "2.4.0");
        EXPECT_EQ(config.systemVersion, "10.0");
        EXPECT_EQ(config.configMode, c.expectedConfigMode);
        EXPECT_TRUE(config.configFlag);
        EXPECT_EQ(manager->sampling(), 30);
        manager->Destroy();
    }
}

TEST_F(ConfigFetchManagerTest, LocalReadsWaitForTheClientsLocalData) {
    auto manager = std::make_shared<ToviConfigFetchManager>(param, appInfoFor("test"));
    // Not registered as the client's init listener yet: nothing is read locally.
    EXPECT_EQ(manager->localConfigForResId("r1"), nullptr);
    // Installed before SendInitRequest, so the line logged when the local data is ready is caught.
    ScopedLogger logger;
    auto listener = std::make_shared<CountingRefreshListener>();
    // The listener must be added before SendInitRequest: only the first full update notifies, and
    // one added later could miss it.
    manager->addResRefreshListener(listener);
    manager->addResRefreshListener(listener);
    manager->SendInitRequest();
    ASSERT_TRUE(listener->waitForCount(1));
    std::shared_ptr<ToviConfigItem> item = manager->localConfigForResId("r1");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->version, 3);
    EXPECT_EQ(manager->localConfigForResId("r2")->version, 5);  // a value sent as JSON text
    EXPECT_EQ(manager->localConfigForResId("missing"), nullptr);
    EXPECT_TRUE(logger->contains("OnLocalDataInitComplete error_code: 0"));

    std::map<std::string, std::shared_ptr<ToviModel>> models = listener->last();
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models["r2"]->version, 5);
    EXPECT_EQ(manager->allConfigItems().size(), 2u);

    // Registered twice, heard once; a second full update notifies nobody (only the first one does).
    std::promise<std::map<std::string, std::shared_ptr<ToviModel>>> again;
    // The callback holds a reference to the promise on this stack, so the test must wait for the
    // completion, as the get() below does, before it leaves.
    manager->updateAllConfigsWithCompleted([&again](std::map<std::string, std::shared_ptr<ToviModel>> m) { again.set_value(m); });
    EXPECT_EQ(again.get_future().get().size(), 2u);
    // Read only after the second update has completed; before that, a count of 1 would prove
    // nothing about it.
    EXPECT_EQ(listener->count(), 1);
    manager->Destroy();
}

// A caller cannot take a non-null error for a failure: the local answer has a null error, while a
// successful answer from the service carries an error whose code is 0.
TEST_F(ConfigFetchManagerTest, LocalItemAnswersAtOnceExceptInRealTimeMode) {
    auto manager = startedManager();
    // The start may already have made requests, so the check below compares with this count rather
    // than with zero.
    const int before = server.requestsFor("items/");
    bool atOnce = false;
    ItemAnswer local = fetch(*manager, "r1", ToviLoadMode::Update, &atOnce);
    EXPECT_TRUE(atOnce);
    EXPECT_EQ(local.thread, std::this_thread::get_id());
    ASSERT_NE(local.item, nullptr);
    EXPECT_EQ(local.item->version, 3);
    EXPECT_EQ(local.error, nullptr);
    EXPECT_EQ(server.requestsFor("items/"), before);

    // The service holds a newer version now; a real-time load asks for it, and the answer is applied
    // before the reply reads it back.
    server.put("items/r1.json", itemJson("r1", 4));
    ItemAnswer remote = fetch(*manager, "r1", ToviLoadMode::RealTimeUpdate);
    EXPECT_NE(remote.thread, std::this_thread::get_id());
    ASSERT_NE(remote.item, nullptr);
    EXPECT_EQ(remote.item->version, 4);
    ASSERT_NE(remote.error, nullptr);
    EXPECT_EQ(remote.error->code(), 0);
    EXPECT_EQ(remote.error->domain(), kToviErrorDomain);
    EXPECT_EQ(remote.error->userInfo().at("message"), "fetchConfigWithResId");
    EXPECT_EQ(server.requestsFor("items/r1.json"), 1);
    manager->Destroy();
}

TEST_F(ConfigFetchManagerTest, RepliesCarryTheirCodeAndTaskModeAsksNothing) {
    auto manager = startedManager();
    // "absent" is in neither all.json nor items/, so the request reaches the server and its 404
    // becomes the error code.
    ItemAnswer missing = fetch(*manager, "absent", ToviLoadMode::Update);
    EXPECT_EQ(missing.item, nullptr);
    ASSERT_NE(missing.error, nullptr);
    EXPECT_EQ(missing.error->code(), 404);
    EXPECT_EQ(missing.error->userInfo().at("message"), "fetchConfigWithResId");

    // Taken after the fetch above has ended, as that one did send a request.
    const size_t before = server.requests().size();
    bool atOnce = false;
    // r1 is held locally at version 3, yet Task mode does not hand it out: the answer comes at
    // once with no item and code 1004, and no request is sent.
    ItemAnswer task = fetch(*manager, "r1", ToviLoadMode::Task, &atOnce);
    EXPECT_TRUE(atOnce);
    EXPECT_EQ(task.item, nullptr);
    ASSERT_NE(task.error, nullptr);
    EXPECT_EQ(task.error->code(), 1004);
    EXPECT_EQ(task.error->userInfo().at("message"), "接口返回数据为空");
    EXPECT_EQ(server.requests().size(), before);
    manager->Destroy();
}

// An item is kept under a key; one whose "id" names another resource is refused wherever it is
// taken by its key: the local reads answer nothing for it, the full data leaves it out, and a fetch
// that ends with only such an item fails as an item that does not pass its checks (1005).
TEST_F(ConfigFetchManagerTest, AnItemWhoseIdIsNotItsKeyIsRefused) {
    const std::string wrong = itemJson("r1", 7);  // sent under the key "big"
    struct Case {
        const char* name;
        bool inFullData;
        bool inScene;
        std::string itemAnswer;  // items/big.json; empty: none (404)
        ToviLoadMode mode;
        int expectedCode;
        int expectedVersion;  // of the item answered; 0: none
    };
    // In the first row the full data files the r1 item under "big", so the local read refuses it
    // and even an Update load goes to the server, where version 4 with the right id is accepted.
    // In the other rows the single answer is wrong too, so no source is left and the code is 1005.
    const Case cases[] = {
        {"full data only, the single answer is right", true, false, itemJson("big", 4), ToviLoadMode::Update, 0, 4},
        {"single answer", false, false, wrong, ToviLoadMode::RealTimeUpdate, 1005, 0},
        {"full data and single answer", true, false, wrong, ToviLoadMode::Update, 1005, 0},
        {"scene and single answer", false, true, wrong, ToviLoadMode::Update, 1005, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own folders, server and manager, so an item stored by one row cannot
        // answer for the next.
        TempDir caseDir;
        TempDir caseTree;
        ConfigTreeServer caseServer{caseTree.path()};
        ASSERT_TRUE(caseServer.started());
        auto caseParam = makeParam(caseDir);
        caseServer.writeEndpoint(caseParam->kvStorageRoot);
        std::vector<std::pair<std::string, std::string>> all = {{"r1", itemJson("r1", 3)}};
        if (c.inFullData) all.push_back({"big", wrong});
        caseServer.put("all.json", configEntriesJson(all));
        // Published in every row, but without effect unless the row asks for scene 42 below.
        caseServer.put("scenes/42.json", configEntriesJson({{"big", wrong}}));
        if (!c.itemAnswer.empty()) caseServer.put("items/big.json", c.itemAnswer);

        bool started = false;
        auto manager = startedFetchManager(caseParam, appInfoFor("test"), &started);
        ASSERT_TRUE(started);
        if (c.inScene) {
            SceneAnswer answer = scene(*manager, "42");
            // The scene still names "big": its ids come from the entry keys, even where the item
            // under that key is refused.
            EXPECT_EQ(answer.ids, std::vector<std::string>{"big"});
        }
        // Checked before the fetch, because a successful single answer, as in the first row,
        // brings a valid "big".
        EXPECT_EQ(manager->localConfigForResId("big"), nullptr);
        EXPECT_EQ(manager->allConfigItems().count("big"), 0u);

        ItemAnswer answer = fetch(*manager, "big", c.mode);
        ASSERT_NE(answer.error, nullptr);
        EXPECT_EQ(answer.error->code(), c.expectedCode);
        EXPECT_EQ(answer.error->domain(), kToviErrorDomain);
        if (c.expectedVersion == 0) {
            EXPECT_EQ(answer.item, nullptr);
            EXPECT_EQ(answer.error->userInfo().at("message"), "接口返回数据校验失败");
            EXPECT_EQ(manager->localConfigForResId("big"), nullptr);
        } else {
            ASSERT_NE(answer.item, nullptr);
            EXPECT_EQ(answer.item->id, "big");
            EXPECT_EQ(answer.item->version, c.expectedVersion);
        }
        // The resource the wrong item names keeps its own.
        ASSERT_NE(manager->localConfigForResId("r1"), nullptr);
        // Version 7 here would mean that the wrong item had been filed under its own id instead of
        // being refused.
        EXPECT_EQ(manager->localConfigForResId("r1")->version, 3);
        manager->Destroy();
    }
}

// No endpoint file is written to this folder, so the manager does not know the fixture's server.
// The fetch follows SendInitRequest without a wait and must still end, with code 1 and no item.
TEST_F(ConfigFetchManagerTest, OfflineClientStillAnswersEveryRequest) {
    TempDir offlineDir;
    auto offline = std::make_shared<ToviConfigFetchManager>(makeParam(offlineDir), appInfoFor("test"));
    offline->SendInitRequest();
    ItemAnswer answer = fetch(*offline, "r1", ToviLoadMode::Update);
    EXPECT_EQ(answer.item, nullptr);
    ASSERT_NE(answer.error, nullptr);
    EXPECT_EQ(answer.error->code(), 1);
    offline->Destroy();
}

TEST_F(ConfigFetchManagerTest, SceneIdsAreParsedAsTheStandardConversionDoes) {
    auto manager = startedManager();
    // The ids must come back in the order of the entries, b before a, and not sorted. The entry
    // with the empty key is left out of them.
    server.put("scenes/42.json", R"({"entries":[{"key":"b","value":)" + itemJson("b", 1) + R"(},{"key":"","value":{}},
                                               {"key":"a","value":)" + itemJson("a", 2) + "}]}");
    server.put("scenes/-7.json", R"({"entries":[]})");
    struct Case {
        std::string sceneId;
        std::string path;
    };
    // The rules are those of std::stoll: leading blanks and a sign are accepted, and reading stops
    // at the first character that is no digit. So " 42", "42abc" and "+42" all ask for scene 42,
    // and "-7" keeps its sign in the path.
    const Case cases[] = {{" 42", "scenes/42.json"}, {"42abc", "scenes/42.json"}, {"+42", "scenes/42.json"},
                          {"-7", "scenes/-7.json"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sceneId);
        // Three rows share one path, so the count is compared with its value before the call. It
        // must grow by one each time: a repeated scene is asked for again.
        const int before = server.requestsFor(c.path);
        SceneAnswer answer = scene(*manager, c.sceneId);
        EXPECT_EQ(server.requestsFor(c.path), before + 1);
        EXPECT_EQ(answer.error, nullptr);
        if (c.path == "scenes/42.json") {
            EXPECT_EQ(answer.ids, (std::vector<std::string>{"b", "a"}));
        }
    }

    struct Refused {
        std::string sceneId;
        bool outOfRange;
        std::string text;
    };
    // These ids throw on the caller's thread, before any callback or request. The last one is
    // above 9223372036854775807, the largest signed 64-bit value. The C++ standard leaves the text
    // of what() to the library, but this test pins it word for word.
    const Refused refused[] = {{"abc", false, "invalid stoll argument"},
                               {"", false, "invalid stoll argument"},
                               {"99999999999999999999", true, "stoll argument out of range"}};
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.sceneId);
        const size_t before = server.requests().size();
        bool called = false;
        auto callback = [&called](std::vector<std::string>, std::shared_ptr<ToviError>) { called = true; };
        // Each branch catches only the type it expects; the other type would leave the try block
        // and fail the test.
        if (r.outOfRange) {
            try {
                manager->fetchConfigWithSceneId(r.sceneId, callback);
                ADD_FAILURE() << "no exception";
            } catch (const std::out_of_range& e) {
                EXPECT_STREQ(e.what(), r.text.c_str());
            }
        } else {
            try {
                manager->fetchConfigWithSceneId(r.sceneId, callback);
                ADD_FAILURE() << "no exception";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), r.text.c_str());
            }
        }
        EXPECT_FALSE(called);
        EXPECT_EQ(server.requests().size(), before);
    }

    // A failed scene answer still passes the ids it has (none here) with the error.
    SceneAnswer missing = scene(*manager, "5");
    EXPECT_TRUE(missing.ids.empty());
    ASSERT_NE(missing.error, nullptr);
    EXPECT_EQ(missing.error->domain(), kToviLocalResErrorDomain);
    EXPECT_EQ(missing.error->code(), 404);
    EXPECT_EQ(missing.error->localizedDescription(), "RequestBatchRemoteDataByScene fail");
    manager->Destroy();
}

TEST_F(ConfigFetchManagerTest, CustomPropertiesGoWithEveryRequestInKeyOrder) {
    auto manager = std::make_shared<ToviConfigFetchManager>(param, appInfoFor("test"));
    // The value comes first and the key second. "v 2" later replaces "v1" under "zeta", and a call
    // with an empty key or an empty value leaves nothing behind. Sorted by key and with the blank
    // encoded, the query is alpha=first&zeta=v%202, although alpha was set after zeta.
    manager->setCustomPropertyValue("v1", "zeta");
    manager->setCustomPropertyValue("", "ignored");
    manager->setCustomPropertyValue("ignored", "");
    manager->setCustomPropertyValue("first", "alpha");
    manager->setCustomPropertyValue("v 2", "zeta");
    auto listener = std::make_shared<CountingRefreshListener>();
    manager->addResRefreshListener(listener);
    // The properties must be set by now, because this call leads to the all.json request whose
    // query is checked.
    manager->SendInitRequest();
    ASSERT_TRUE(listener->waitForCount(1));
    std::vector<std::string> requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back(), std::string("/cfg/") + ConfigTreeServer::kAppPath + "/all.json?alpha=first&zeta=v%202");
    manager->Destroy();
}

TEST_F(ConfigFetchManagerTest, ListenerRegistration) {
    // The one full update that notifies has already passed, so the zero counts below show that
    // adding, removing and Destroy do not call a listener themselves.
    auto manager = startedManager();
    auto first = std::make_shared<CountingRefreshListener>();
    auto second = std::make_shared<CountingRefreshListener>();
    manager->removeResRefreshListener(first);  // not registered: nothing changes
    // A null listener must be tolerated; the calls after it go on as usual.
    manager->addResRefreshListener(nullptr);
    manager->addResRefreshListener(first);
    manager->addResRefreshListener(second);
    manager->removeResRefreshListener(second);
    manager->Destroy();
    // Destroy empties the list; nothing registered is called afterwards.
    EXPECT_EQ(first->count(), 0);
    EXPECT_EQ(second->count(), 0);
}

// A listener whose last reference is the manager's runs its destructor when Destroy lets it go,
// outside the list's lock: a destructor that calls the manager back does not find it held.
TEST_F(ConfigFetchManagerTest, ADestroyedListenerMayCallTheManagerFromItsDestructor) {
    // Holds the manager weakly: a shared pointer would form a cycle, with the manager keeping the
    // listener and the listener keeping the manager.
    class CallingBack : public ToviResRefreshListener {
    public:
        CallingBack(std::weak_ptr<ToviConfigFetchManager> manager, std::shared_ptr<std::promise<void>> gone)
            : manager_(std::move(manager)), gone_(std::move(gone)) {}
        ~CallingBack() override {
            if (auto manager = manager_.lock()) {
                // The listener passed was never registered, so the call changes nothing and serves
                // only to enter the manager again. The promise below is set after it returns, so a
                // call that gets stuck leaves the future unready.
                manager->removeResRefreshListener(std::make_shared<CountingRefreshListener>());
            }
            if (gone_) gone_->set_value();
        }

    private:
        std::weak_ptr<ToviConfigFetchManager> manager_;
        std::shared_ptr<std::promise<void>> gone_;
    };
    auto manager = startedManager();
    auto gone = std::make_shared<std::promise<void>>();
    std::future<void> destructed = gone->get_future();
    // Passed as a temporary: a named pointer in the test would keep the listener alive past
    // Destroy, and its destructor would not run there.
    manager->addResRefreshListener(std::make_shared<CallingBack>(manager, gone));
    // On a thread of its own, so a Destroy stuck on its own lock fails the test instead of hanging it.
    std::thread destroying([manager] { manager->Destroy(); });
    if (destructed.wait_for(kWait) == std::future_status::ready) {
        destroying.join();
    } else {
        ADD_FAILURE() << "Destroy held its lock while the listener's destructor ran";
        destroying.detach();  // stuck for good on the manager it holds
    }
}

TEST_F(ConfigFetchManagerTest, AfterDestroyNothingReachesTheClient) {
    auto manager = startedManager();
    manager->Destroy();
    // A second Destroy must do no harm.
    manager->Destroy();
    const size_t before = server.requests().size();
    EXPECT_EQ(manager->localConfigForResId("r1"), nullptr);
    EXPECT_TRUE(manager->allConfigItems().empty());

    bool atOnce = false;
    // r1 was held locally before Destroy, but it is no longer handed out: the answer is code 3,
    // given within the call.
    ItemAnswer answer = fetch(*manager, "r1", ToviLoadMode::Update, &atOnce);
    EXPECT_TRUE(atOnce);
    EXPECT_EQ(answer.item, nullptr);
    ASSERT_NE(answer.error, nullptr);
    EXPECT_EQ(answer.error->code(), 3);

    SceneAnswer sceneAnswer = scene(*manager, "42");
    ASSERT_NE(sceneAnswer.error, nullptr);
    EXPECT_EQ(sceneAnswer.error->code(), 3);

    bool completed = false;
    // The flag is read right after the call with no wait, so the completion has to run inside it.
    // It turns true only if the callback both ran and got an empty map.
    manager->updateAllConfigsWithCompleted([&completed](std::map<std::string, std::shared_ptr<ToviModel>> models) {
        completed = models.empty();
    });
    EXPECT_TRUE(completed);
    EXPECT_EQ(server.requests().size(), before);
}

// The host's completion ends its chain also when the manager is released while the full update is
// still on the wire: it gets an empty map, as the facade gives after its Destroy.
TEST_F(ConfigFetchManagerTest, AFullUpdateStillOnTheWireCompletesAfterTheManagerIsReleased) {
    auto manager = startedManager();
    // The next full update is no file of the tree but an answer held back.
    std::filesystem::remove(tree.file(std::string(ConfigTreeServer::kAppPath) + "/all.json"));
    auto held = server.holdAnswer("/cfg/A/app/test/all.json", "{\"entries\":[]}");
    auto promise = std::make_shared<std::promise<size_t>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    manager->updateAllConfigsWithCompleted([promise, calls](std::map<std::string, std::shared_ptr<ToviModel>> models) {
        // Only the first call sets the promise, as a second set_value would throw; the counter
        // still shows whether there were more.
        if (calls->fetch_add(1) == 0) promise->set_value(models.size());
    });
    ASSERT_TRUE(held->waitUntilAsked());
    // Drops the test's reference without calling Destroy. It happens once the server has the
    // request and before the answer is released, so the update is in flight at that moment.
    manager.reset();
    held->release();
    std::future<size_t> future = promise->get_future();
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(future.get(), 0u);
    EXPECT_EQ(calls->load(), 1);
}

TEST_F(ConfigFetchManagerTest, DestroyAnswersARequestInFlight) {
    // The held answer is a valid item, so code 3 with no item below can only be the doing of
    // Destroy. "slow" is not in all.json, and the start does not depend on it.
    auto held = server.holdAnswer("/cfg/A/app/test/items/slow.json", itemJson("slow", 1));
    auto manager = startedManager();
    auto promise = std::make_shared<std::promise<ItemAnswer>>();
    manager->fetchConfigWithResId("slow", "", ToviLoadMode::RealTimeUpdate,
                                  [promise](std::shared_ptr<ToviConfigItem> item, std::shared_ptr<ToviError> error) {
                                      promise->set_value({item, error, std::this_thread::get_id()});
                                  });
    ASSERT_TRUE(held->waitUntilAsked());
    manager->Destroy();
    std::future<ItemAnswer> future = promise->get_future();
    // The wait comes before release(), so the answer has to arrive while the server still holds
    // the request. The result is kept and asserted after the release, so a failure does not leave
    // the held request waiting.
    const bool answered = future.wait_for(kWait) == std::future_status::ready;
    held->release();
    ASSERT_TRUE(answered);
    ItemAnswer answer = future.get();
    EXPECT_EQ(answer.item, nullptr);
    ASSERT_NE(answer.error, nullptr);
    EXPECT_EQ(answer.error->code(), 3);
}

TEST_F(ConfigFetchManagerTest, ChangeLogLinesNeverCarryASecretKey) {
    ScopedLogger logger;
    server.put("all.json", R"({"entries":[{"key":"r1","value":)" + itemJson("r1", 3, "0123456789abcdef0123456789abcdef",
                                                                             R"(,"secretKey":"s3cr3t-k3y")") + "}]}");
    auto manager = startedManager();
    bool logged = false;
    for (const std::string& message : logger->messages(VELKLogLevel::Info)) {
        EXPECT_EQ(message.find("s3cr3t-k3y"), std::string::npos) << message;
        // rfind with position 0 tests for a prefix. The flag keeps the loop from passing for lack
        // of messages: the line about r1 must be there, without the secret.
        if (message.rfind("ToviDataChangeListener OnDataAdd key: r1, value: ", 0) == 0) logged = true;
    }
    EXPECT_TRUE(logged);
    manager->Destroy();
}

// The client's reason for a request without a response reaches the library's log at Error, with
// the URL up to its path: the query, which carries the custom properties, stays out. The error the
// caller gets is the one it always got.
TEST_F(ConfigFetchManagerTest, WhyARequestGotNoResponseIsLoggedAtErrorWithoutTheQuery) {
    ScopedLogger logger;
    const std::string path = std::string("/cfg/") + ConfigTreeServer::kAppPath + "/items/loop.json";
    // The path redirects to itself, so the client gives up at its redirect limit and ends without
    // a usable response.
    server.onGet(path, [path](const httplib::Request&, httplib::Response& response) { response.set_redirect(path); });
    auto manager = startedManager();
    // The value comes first, so the item request carries token=s3cret-property in its query. Set
    // after the start, it is in force for the fetch below.
    manager->setCustomPropertyValue("s3cret-property", "token");
    ItemAnswer answer = fetch(*manager, "loop", ToviLoadMode::RealTimeUpdate);
    EXPECT_EQ(answer.item, nullptr);
    ASSERT_NE(answer.error, nullptr);
    EXPECT_EQ(answer.error->code(), 1);
    EXPECT_EQ(answer.error->userInfo(), (ToviError::UserInfo{{"message", "fetchConfigWithResId"}}));
    // Compares the whole list, so exactly one Error line is allowed. The search below then covers
    // the messages of all levels.
    EXPECT_EQ(logger->messages(VELKLogLevel::Error),
              std::vector<std::string>{"dalva: no response for " + server.baseUrl() + "/" + ConfigTreeServer::kAppPath +
                                       "/items/loop.json: too many redirects"});
    for (const std::string& message : logger->messages()) {
        EXPECT_EQ(message.find("s3cret-property"), std::string::npos) << message;
    }
    manager->Destroy();
}

TEST(ToviDataChangeListenerRedaction, ValuesAsTheyMayBeLogged) {
    struct Case {
        std::string value;
        std::string logged;
    };
    // A secretKey is replaced at any depth, inside arrays too, and also when its value is a
    // number. The fourth text lacks its closing brace: it cannot be parsed to find the key, so it
    // is replaced as a whole. An empty value stays empty.
    const Case cases[] = {
        {R"({"id":"r","secretKey":"k"})", R"({"id":"r","secretKey":"<redacted>"})"},
        {R"({"a":{"secretKey":"k"},"b":[{"secretKey":1}]})", R"({"a":{"secretKey":"<redacted>"},"b":[{"secretKey":"<redacted>"}]})"},
        {R"({"id":"r"})", R"({"id":"r"})"},
        {R"({"secretKey":"k")", "<unreadable value>"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        auto data = std::make_shared<dalva::DalvaData>();
        data->key = "r";
        data->value = c.value;
        EXPECT_EQ(ToviDataChangeListener::redactedValue(data), c.logged);
    }
    // Null data must give an empty text, the same as an empty value.
    EXPECT_EQ(ToviDataChangeListener::redactedValue(nullptr), "");
}

}  // namespace
}  // namespace tovi::test
