/*
 * Checks the service over a fake transport that hands out prepared answers, can hold a transfer
 * and counts its calls, so no network is used. A test prepares answers by path, starts the
 * service, sends requests and waits for the named replies. Listeners and replies write to one
 * shared timeline, whose order the tests compare together with the stored values. An answer has to
 * be prepared before the request that fetches it. Once a service has been destroyed its transport
 * is aborted, so a new one is needed before a later service can fetch anything.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dalva/AnswerReader.h"
#include "dalva/DalvaService.h"
#include "dalva/DalvaTestSupport.h"
#include "dalva/LocalDataFile.h"
#include "platform/Platform.h"
#include "support/TestEnvironment.h"
#include "threads/LibraryThreads.h"

namespace {

using dalva::DalvaConfig;
using dalva::DalvaData;
using dalva::DalvaService;
using dalva::DependencyInjector;
using dalva::test::FakeEnvironment;
using dalva::test::FakeTransport;
using dalva::test::appConfig;
using dalva::test::keysOf;
using dalva::test::RecordingLog;
using dalva::test::Replies;
using dalva::test::Timeline;
using dalva::test::TimelineChangeListener;
using dalva::test::TimelineInitListener;
using tovi::test::TempDir;

// Paths below the base URL, without a leading slash. The fake transport looks its answers up by
// them, and the three folders come from appConfig().
const std::string kAll = "app1/app/online/all.json";
const std::string kItems = "app1/app/online/items/";
const std::string kScenes = "app1/app/online/scenes/";

// Copies the texts out, so the result stays as it was when the service changes later. Being sorted
// by key, it compares equal whatever order the entries arrived in.
std::map<std::string, std::string> valuesOf(DalvaService& service) {
    std::map<std::string, std::string> out;
    for (const auto& [key, data] : service.SyncGetDalvaAllDataMap()) out[key] = data->value;
    return out;
}

// A service over the fake transport, with DALVA_BASE_URL pointing at it through the fake environment.
class Service : public ::testing::Test {
protected:
    void TearDown() override {
        // Several tests have dropped the service already; resetting an empty pointer does nothing.
        service.reset();
        EXPECT_TRUE(dalva::test::waitForClientThreads());
    }

    // Built anew from the current members on each call, so a test that replaces the transport or
    // the environment must do so before it calls start().
    DependencyInjector injector() {
        DependencyInjector out;
        out.log = log;
        out.transport = transport;
        out.environment = environment;
        return out;
    }

    // Starts the service and waits until its local data is loaded.
    void start(const std::string& root, const DalvaConfig& config = appConfig()) {
        service = std::make_unique<DalvaService>();
        service->AddLocalDataInitListener(loadListener);
        ASSERT_TRUE(service->Init(root, config, injector()));
        // Any load code will do, as tests of damaged files expect 1 or 2. An event left from an
        // earlier start would satisfy this at once, so tests that start repeatedly with the same
        // listener clear the timeline first.
        ASSERT_TRUE(timeline.waitFor([](const std::vector<std::string>& events) {
            for (const std::string& e : events) {
                // "init:load:" is 10 characters long. An event shorter than that is compared as it
                // is and simply does not match.
                if (e.compare(0, 10, "init:load:") == 0) return true;
            }
            return false;
        }));
    }
    void start() { start(dir.path()); }

    // Returns after the reply has come, and by then the answer is applied and the change listeners
    // have been told, so callers can check values and events straight away.
    void fullUpdate(const std::string& name, const std::string& body) {
        transport->answer(kAll, 200, body);
        service->RequestFullRemoteData({}, replies.make(name));
        ASSERT_TRUE(replies.wait(name));
    }

    // Shared between the test and the service, so its calls can still be counted after the service
    // is gone.
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<FakeEnvironment> environment =
        std::make_shared<FakeEnvironment>(std::map<std::string, std::string>{{"DALVA_BASE_URL", dalva::test::kFakeBase}});
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    Timeline timeline;
    Replies replies{timeline};
    std::shared_ptr<TimelineInitListener> loadListener = std::make_shared<TimelineInitListener>(timeline, "load");
    TempDir dir;
    std::unique_ptr<DalvaService> service;
};

// ---- Replies ------------------------------------------------------------------------------------

TEST_F(Service, AnswersEveryRequestOnceWithItsCodeStatusAndEntries) {
    start();
    transport->answer(kAll, 200, R"({"entries":[{"key":"a","value":{"id":"a"}},{"key":"b","value":"{\"id\":\"b\"}"}]})");
    transport->answer(kItems + "k.json", 200, R"({"id":"k"})");
    transport->answer(kItems + "bad.json", 200, "not json");
    transport->answer(kItems + "gone.json", 410, "");
    transport->noResponse(kScenes + "8.json");
    transport->answer(kScenes + "7.json", 200, R"({"entries":[{"key":"s2","value":{}},{"key":"s1","value":{}}]})");
    // The codes in the table are 0 for an answer that was applied, the HTTP status itself when it
    // is not 200, 1 when no response came and 2 when the body could not be read. httpStatus is 0
    // only for the missing response.
    struct Case {
        std::string name;
        std::function<bool(DalvaService&, DalvaService::Reply)> send;
        int32_t code;
        int32_t httpStatus;
        std::vector<std::string> keys;
    };
    // No answer is prepared for "nope": the fake transport replies 404 to such paths, and other
    // tests count on that too.
    const std::vector<Case> cases = {
        {"full", [](DalvaService& s, DalvaService::Reply r) { return s.RequestFullRemoteData({}, r); }, 0, 200,
         {"a", "b"}},
        {"key", [](DalvaService& s, DalvaService::Reply r) { return s.RequestSingleRemoteDataByKey("k", {}, r); }, 0,
         200, {"k"}},
        {"missing key",
         [](DalvaService& s, DalvaService::Reply r) { return s.RequestSingleRemoteDataByKey("nope", {}, r); }, 404,
         404, {}},
        {"other status",
         [](DalvaService& s, DalvaService::Reply r) { return s.RequestSingleRemoteDataByKey("gone", {}, r); }, 410,
         410, {}},
        {"unreadable",
         [](DalvaService& s, DalvaService::Reply r) { return s.RequestSingleRemoteDataByKey("bad", {}, r); }, 2, 200,
         {}},
        {"scene", [](DalvaService& s, DalvaService::Reply r) { return s.RequestBatchRemoteDataByScene(7, {}, r); }, 0,
         200, {"s2", "s1"}},
        {"no response",
         [](DalvaService& s, DalvaService::Reply r) { return s.RequestBatchRemoteDataByScene(8, {}, r); }, 1, 0, {}},
    };
    // All requests go out before the first wait, so they also have to pass through the queue
    // without getting mixed up.
    for (const Case& c : cases) EXPECT_TRUE(c.send(*service, replies.make(c.name))) << c.name;
    for (const Case& c : cases) ASSERT_TRUE(replies.wait(c.name)) << c.name;
    // The counts are read only after the client's threads have ended, so a second call of a reply,
    // however late, would be seen.
    service.reset();
    ASSERT_TRUE(dalva::test::waitForClientThreads());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const dalva::test::ReplyRecord record = replies.get(c.name);
        EXPECT_EQ(record.calls, 1);
        EXPECT_EQ(record.code, c.code);
        EXPECT_EQ(record.httpStatus, c.httpStatus);
        EXPECT_EQ(keysOf(record.entries), c.keys);
        EXPECT_NE(record.thread, std::this_thread::get_id());
    }
    // One transfer for each of the seven requests, so none was repeated, not even after a 404 or a
    // missing response.
    EXPECT_EQ(transport->calls(), cases.size());
}

TEST_F(Service, RequestsBeforeInitAndAfterDestroyAreAnsweredAtOnce) {
    service = std::make_unique<DalvaService>();
    // A refused request returns false but its reply is still called. The code tells the two cases
    // apart: transport failure before Init, destroyed after Destroy.
    EXPECT_FALSE(service->RequestFullRemoteData({}, replies.make("before")));
    ASSERT_TRUE(replies.wait("before"));
    EXPECT_EQ(replies.get("before").code, dalva::kReplyTransportFailure);
    EXPECT_EQ(replies.get("before").httpStatus, 0);

    ASSERT_TRUE(service->Init(dir.path(), appConfig(), injector()));
    // A second Init is refused while the service runs, and the one after Destroy is refused too: a
    // service cannot be started again. The second Destroy changes nothing.
    EXPECT_FALSE(service->Init(dir.path(), appConfig(), injector()));
    service->Destroy();
    service->Destroy();
    EXPECT_FALSE(service->Init(dir.path(), appConfig(), injector()));
    EXPECT_FALSE(service->RequestSingleRemoteDataByKey("k", {}, replies.make("after")));
    ASSERT_TRUE(replies.wait("after"));
    EXPECT_EQ(replies.get("after").code, dalva::kReplyDestroyed);

    // Destroy without Init, and a request without a reply, are fine too.
    DalvaService never;
    never.Destroy();
    EXPECT_FALSE(never.RequestFullRemoteData({}, nullptr));
    // Waited for before the counts are read, so that they are final.
    ASSERT_TRUE(dalva::test::waitForClientThreads());
    EXPECT_EQ(replies.get("before").calls, 1);
    EXPECT_EQ(replies.get("after").calls, 1);
    EXPECT_EQ(transport->calls(), 0u);
}

// A transfer held by the transport is aborted, and it and the queued ones are answered at once.
TEST_F(Service, DestroyAnswersQueuedAndInFlightRequestsWithDestroyed) {
    start();
    // A good answer is prepared, so the data would not be empty at the end if the aborted transfer
    // were applied after all.
    transport->answer(kAll, 200, R"({"entries":[{"key":"a","value":{}}]})");
    transport->hold(true);
    ASSERT_TRUE(service->RequestFullRemoteData({}, replies.make("in flight")));
    ASSERT_TRUE(service->RequestSingleRemoteDataByKey("k", {}, replies.make("queued 1")));
    ASSERT_TRUE(service->RequestBatchRemoteDataByScene(3, {}, replies.make("queued 2")));
    // Without this wait Destroy could run while all three requests are still queued, and no
    // transfer would be there to abort.
    ASSERT_TRUE(transport->waitUntilInside());
    service->Destroy();
    for (const char* name : {"in flight", "queued 1", "queued 2"}) {
        ASSERT_TRUE(replies.wait(name)) << name;
        EXPECT_EQ(replies.get(name).code, dalva::kReplyDestroyed) << name;
        // The status is 0 even for the transfer in flight, although a 200 was prepared for it.
        EXPECT_EQ(replies.get(name).httpStatus, 0) << name;
    }
    ASSERT_TRUE(dalva::test::waitForClientThreads());
    for (const char* name : {"in flight", "queued 1", "queued 2"}) EXPECT_EQ(replies.get(name).calls, 1) << name;
    EXPECT_EQ(transport->aborts(), 1);
    // The one call is the transfer that was held; the queued requests were answered without
    // reaching the transport.
    EXPECT_EQ(transport->calls(), 1u);
    EXPECT_TRUE(service->SyncGetDalvaAllDataMap().empty());  // the aborted answer applied nothing
}

// Each reply has a thread of its own: one that blocks until a later one has run does not stop it.
TEST_F(Service, ABlockingReplyDoesNotHoldUpTheOthers) {
    start();
    // The first reply does not return until the second has run. If both shared a thread, the
    // second could not start and this wait would fail.
    ASSERT_TRUE(service->RequestSingleRemoteDataByKey("k1", {}, replies.make("first", [this] {
        EXPECT_TRUE(replies.wait("second"));
    })));
    ASSERT_TRUE(service->RequestSingleRemoteDataByKey("k2", {}, replies.make("second")));
    ASSERT_TRUE(replies.wait("first"));
    // The first reply's event is written after its callback returns, so it follows the second
    // one's. Both codes are 404, as no answer was prepared for k1 or k2.
    EXPECT_LT(timeline.indexOf("reply:second:404"), timeline.indexOf("reply:first:404"));
    EXPECT_NE(replies.get("first").thread, replies.get("second").thread);
}

TEST_F(Service, AThrowingReplyOrListenerChangesNothingForTheRest) {
    auto throwing = std::make_shared<TimelineChangeListener>(timeline, [](const std::string&) {
        throw std::runtime_error("listener");
    });
    auto recording = std::make_shared<TimelineChangeListener>(timeline);
    start();
    // Both listeners hear the same change, so an exception from one must not keep it from the
    // other.
    service->AddDataChangeListener(throwing);
    service->AddDataChangeListener(recording);
    transport->answer(kItems + "k.json", 200, R"({"v":1})");
    // An exception that left a thread's function would end the whole process, so the client has to
    // catch it. The next request shows that the work goes on.
    service->RequestSingleRemoteDataByKey("k", {}, [](int32_t, int32_t, const std::vector<std::shared_ptr<DalvaData>>&) {
        throw std::runtime_error("reply");
    });
    service->RequestSingleRemoteDataByKey("k", {}, replies.make("next"));
    ASSERT_TRUE(replies.wait("next"));
    // One event in all: the recording listener writes it, the throwing one does not get that far,
    // and the second request brings an equal value, which is not announced.
    EXPECT_EQ(timeline.count(R"(add:k={"v":1})"), 1u);
    EXPECT_EQ(replies.get("next").code, 0);
}

// ---- Init listeners -----------------------------------------------------------------------------

TEST_F(Service, InitListenersHearOnceAndBeforeLaterReplies) {
    auto early = std::make_shared<TimelineInitListener>(timeline, "early");
    service = std::make_unique<DalvaService>();
    service->AddLocalDataInitListener(early);
    service->AddLocalDataInitListener(early);  // the same object again: still once
    service->AddLocalDataInitListener(loadListener);
    ASSERT_TRUE(service->Init(dir.path(), appConfig(), injector()));
    // Sent without waiting for the load. The order checked below therefore has to come from the
    // service itself and not from the test's timing.
    service->RequestFullRemoteData({}, replies.make("first"));
    ASSERT_TRUE(replies.wait("first"));
    EXPECT_LT(timeline.indexOf("init:early:0"), timeline.indexOf("reply:first:404"));

    // One that comes after the load hears it too, before the reply of a request made after it.
    auto late = std::make_shared<TimelineInitListener>(timeline, "late");
    service->AddLocalDataInitListener(late);
    // early has been told already, and adding it after the load does not tell it again: its count
    // below stays 1.
    service->AddLocalDataInitListener(early);
    service->RequestFullRemoteData({}, replies.make("second"));
    ASSERT_TRUE(replies.wait("second"));
    EXPECT_LT(timeline.indexOf("init:late:0"), timeline.indexOf("reply:second:404"));
    EXPECT_EQ(timeline.count("init:early:0"), 1u);
    EXPECT_EQ(timeline.count("init:late:0"), 1u);
}

// Init listeners are held weakly, data-change listeners are owned until Destroy.
TEST_F(Service, HoldsInitListenersWeaklyAndOwnsDataChangeListeners) {
    // One object that can serve as either kind of listener. Its destructor writes an event, which
    // shows the moment the last reference to it goes.
    struct Tracked : TimelineInitListener, TimelineChangeListener {
        Tracked(Timeline& t, std::string name) : TimelineInitListener(t, name), TimelineChangeListener(t), t_(t), name_(name) {}
        ~Tracked() override { t_.add("gone:" + name_); }
        Timeline& t_;
        std::string name_;
    };
    service = std::make_unique<DalvaService>();
    auto init = std::make_shared<Tracked>(timeline, "init");
    auto change = std::make_shared<Tracked>(timeline, "change");
    service->AddLocalDataInitListener(init);
    service->AddDataChangeListener(change);
    // With the test's own references gone, only what the service holds counts. The init listener
    // ends at once, the change listener lives on.
    init.reset();
    change.reset();
    EXPECT_EQ(timeline.count("gone:init"), 1u);
    EXPECT_EQ(timeline.count("gone:change"), 0u);
    service->AddLocalDataInitListener(loadListener);
    ASSERT_TRUE(service->Init(dir.path(), appConfig(), injector()));
    fullUpdate("full", R"({"entries":[{"key":"a","value":"1"}]})");
    EXPECT_EQ(timeline.count("add:a=1"), 1u);
    // The init listener was gone before Init, so the load passes it over without an event.
    EXPECT_EQ(timeline.count("init:init:0"), 0u);
    service->Destroy();
    // Read right after Destroy with no wait in between: the listener is released before Destroy
    // returns.
    EXPECT_EQ(timeline.count("gone:change"), 1u);
}

// ---- What answers change ------------------------------------------------------------------------

TEST_F(Service, AFullUpdateIsAuthoritative) {
    auto listener = std::make_shared<TimelineChangeListener>(timeline);
    start();
    service->AddDataChangeListener(listener);
    fullUpdate("first", R"({"entries":[{"key":"a","value":"1"},{"key":"b","value":"2"},{"key":"c","value":"3"}]})");
    EXPECT_EQ(dalva::test::eventsStartingWith(timeline, {"add:", "change:", "delete:", "biz:"}),
              (std::vector<std::string>{"add:a=1", "add:b=2", "add:c=3"}));

    // The reply sees what its answer brought, also through the local reads.
    std::map<std::string, std::string> seen;
    // Against the first answer, d is new, a is equal, b differs, c is missing and one key is
    // empty. A full answer is the whole truth, so c has to be deleted, while the entry with the
    // empty key is skipped and the rest still applied.
    transport->answer(kAll, 200,
                      R"({"entries":[{"key":"d","value":{"n":4}},{"key":"a","value":"1"},{"key":"b","value":"22"},
                          {"key":"","value":"skipped"}],"biz":"campaign"})");
    // The callback reads the service while the reply runs, which shows that the data is in place
    // before the reply is called.
    service->RequestFullRemoteData({}, replies.make("second", [&] { seen = valuesOf(*service); }));
    ASSERT_TRUE(replies.wait("second"));
    const std::map<std::string, std::string> expected = {{"a", "1"}, {"b", "22"}, {"d", R"({"n":4})"}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(valuesOf(*service), expected);
    // The reply lists the entries in the order of the answer. The unchanged a is among them, the
    // one with the empty key is not.
    EXPECT_EQ(keysOf(replies.get("second").entries), (std::vector<std::string>{"d", "a", "b"}));
    // Here b's change comes before d's addition, although the answer lists d first. Then follow
    // the deletion, the biz event and, last, the reply. The equal value of a gives no event.
    EXPECT_EQ(dalva::test::eventsStartingWith(timeline, {"add:", "change:", "delete:", "biz:", "reply:second"}),
              (std::vector<std::string>{"add:a=1", "add:b=2", "add:c=3", "change:b=2>22", R"(add:d={"n":4})",
                                        "delete:c", "biz:campaign", "reply:second:0"}));
    ASSERT_NE(service->SyncGetDalvaDataByKey("d"), nullptr);
    EXPECT_EQ(service->SyncGetDalvaDataByKey("d")->key, "d");
    EXPECT_EQ(service->SyncGetDalvaDataByKey("c"), nullptr);

    // An empty full answer empties the data.
    fullUpdate("third", R"({"entries":[]})");
    EXPECT_TRUE(service->SyncGetDalvaAllDataMap().empty());
}

TEST_F(Service, ASceneMergesItsEntriesInSceneOrder) {
    auto listener = std::make_shared<TimelineChangeListener>(timeline);
    start();
    service->AddDataChangeListener(listener);
    fullUpdate("full", R"({"entries":[{"key":"a","value":"1"},{"key":"b","value":"2"}]})");
    // Against the stored data, z and m are new, a changes from 1 to 2 and b is equal. Keys the
    // scene does not name would stay, as it only merges.
    transport->answer(kScenes + "-4.json", 200,
                      R"({"entries":[{"key":"z","value":"9"},{"key":"a","value":"2"},{"key":"m","value":"5"},
                          {"key":"b","value":"2"}],"biz":"ignored here"})");
    service->RequestBatchRemoteDataByScene(-4, {}, replies.make("scene"));
    ASSERT_TRUE(replies.wait("scene"));
    // b is handed to the reply although its value did not change; only the events leave it out.
    EXPECT_EQ(keysOf(replies.get("scene").entries), (std::vector<std::string>{"z", "a", "m", "b"}));
    EXPECT_EQ(valuesOf(*service),
              (std::map<std::string, std::string>{{"a", "2"}, {"b", "2"}, {"m", "5"}, {"z", "9"}}));
    // The events follow the order of the scene: z, a, m. No biz event appears, although the answer
    // has that member.
    EXPECT_EQ(dalva::test::eventsStartingWith(timeline, {"add:", "change:", "delete:", "biz:"}),
              (std::vector<std::string>{"add:a=1", "add:b=2", "add:z=9", "change:a=1>2", "add:m=5"}));
}

TEST_F(Service, ASingleKeySetsThatKeyAndOtherStatusesChangeNothing) {
    auto listener = std::make_shared<TimelineChangeListener>(timeline);
    start();
    service->AddDataChangeListener(listener);
    fullUpdate("full", R"({"entries":[{"key":"k","value":"old"},{"key":"x","value":"1"}]})");
    struct Case {
        std::string name;
        int32_t status;
        std::string body;
        int32_t code;
        // The cases build on one another, so their order matters: what "text" stores is what the
        // three failing cases must leave in place.
        std::string value;  // of k afterwards
        std::vector<std::string> keys;
    };
    // An object is stored in compact form: { "id" : "k", "v" : [1, 2] } becomes
    // {"id":"k","v":[1,2]}. A text is stored just as it is, so the space after its colon stays.
    const std::vector<Case> cases = {
        {"object", 200, R"({ "id" : "k", "v" : [1, 2] })", 0, R"({"id":"k","v":[1,2]})", {"k"}},
        {"text", 200, R"("{\"id\": \"k\"}")", 0, R"({"id": "k"})", {"k"}},
        {"404", 404, "", 404, R"({"id": "k"})", {}},
        {"500", 500, R"({"id":"other"})", 500, R"({"id": "k"})", {}},
        {"unreadable", 200, "[1]", 2, R"({"id": "k"})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        transport->answer(kItems + "k.json", c.status, c.body);
        std::string inReply;
        service->RequestSingleRemoteDataByKey("k", {}, replies.make(c.name, [&] {
            // The pointer can be used unchecked because the first update stored k and none of the
            // cases removes it.
            inReply = service->SyncGetDalvaDataByKey("k")->value;
        }));
        ASSERT_TRUE(replies.wait(c.name));
        EXPECT_EQ(replies.get(c.name).code, c.code);
        EXPECT_EQ(keysOf(replies.get(c.name).entries), c.keys);
        EXPECT_EQ(inReply, c.value);
        EXPECT_EQ(service->SyncGetDalvaDataByKey("k")->value, c.value);
        EXPECT_EQ(service->SyncGetDalvaDataByKey("x")->value, "1");
    }
    // Only the two answers that were applied left events; the 404, the 500 and the unreadable body
    // left none.
    EXPECT_EQ(dalva::test::eventsStartingWith(timeline, {"change:", "delete:"}),
              (std::vector<std::string>{R"(change:k=old>{"id":"k","v":[1,2]})",
                                        R"(change:k={"id":"k","v":[1,2]}>{"id": "k"})"}));
}

// Bodies that are not what their request needs: code 2 with status 200, nothing applied.
TEST_F(Service, UnreadableBodiesChangeNothing) {
    auto listener = std::make_shared<TimelineChangeListener>(timeline);
    start();
    service->AddDataChangeListener(listener);
    fullUpdate("seed", R"({"entries":[{"key":"a","value":"1"}]})");
    // 100000 nested lists. A parser that recurses with no limit on depth could run out of stack
    // here, so the body has to be refused early.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    std::string deepObject;
    // Builds 200 nested objects around the number 1. The JSON is well formed, so only its depth is
    // a reason to refuse it.
    for (int i = 0; i < 200; ++i) deepObject += R"({"x":)";
    deepObject += "1" + std::string(200, '}');
    struct Case {
        std::string name;
        std::string path;
        std::string body;
    };
    // The case with NUL bytes passes the length 16, which is 14 characters and two NULs, because a
    // string built without a length would stop at the first NUL. In "too long" the value alone has
    // kMaxBodySize characters, so the text around it takes the body over the limit.
    const std::vector<Case> cases = {
        {"not JSON", kAll, "<html>hello</html>"},
        {"empty", kAll, ""},
        {"cut short", kAll, R"({"entries":[{"key":"a","value":"2"})"},
        {"array", kAll, R"([{"key":"a","value":"2"}])"},
        {"no entries", kAll, R"({"biz":"x"})"},
        {"entries not a list", kAll, R"({"entries":{"a":"2"}})"},
        {"entry not an object", kAll, R"({"entries":["a"]})"},
        {"key not text", kAll, R"({"entries":[{"key":1,"value":"2"}]})"},
        {"no value", kAll, R"({"entries":[{"key":"a"}]})"},
        {"value a number", kAll, R"({"entries":[{"key":"a","value":2}]})"},
        {"value a list", kAll, R"({"entries":[{"key":"a","value":[2]}]})"},
        {"value null", kAll, R"({"entries":[{"key":"a","value":null}]})"},
        {"biz not text", kAll, R"({"entries":[],"biz":{"x":1}})"},
        {"bad UTF-8", kAll, "{\"entries\":[{\"key\":\"a\",\"value\":\"\xff\xfe\"}]}"},
        {"NUL bytes", kAll, std::string("{\"entries\":[]}\0\0", 16)},
        {"trailing garbage", kAll, R"({"entries":[]} x)"},
        {"deep nesting", kAll, deep},
        {"deep value", kAll, R"({"entries":[{"key":"a","value":)" + deepObject + "}]}"},
        {"too long", kAll,
         R"({"entries":[{"key":"a","value":")" + std::string(dalva::AnswerReader::kMaxBodySize, 'x') + R"("}]})"},
        {"item a number", kItems + "a.json", "3"},
        {"item null", kItems + "a.json", "null"},
        {"item a list", kItems + "a.json", R"(["a"])"},
        {"item not JSON", kItems + "a.json", "{id: a}"},
        {"scene entries text", kScenes + "1.json", R"({"entries":"a"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        transport->answer(c.path, 200, c.body);
        DalvaService::Reply reply = replies.make(c.name);
        // The path decides which of the three requests is sent, as each kind expects a body of its
        // own shape.
        if (c.path == kAll) {
            service->RequestFullRemoteData({}, reply);
        } else if (c.path == kScenes + "1.json") {
            service->RequestBatchRemoteDataByScene(1, {}, reply);
        } else {
            service->RequestSingleRemoteDataByKey("a", {}, reply);
        }
        ASSERT_TRUE(replies.wait(c.name));
        EXPECT_EQ(replies.get(c.name).code, dalva::kReplyUnreadableBody);
        EXPECT_EQ(replies.get(c.name).httpStatus, 200);
        EXPECT_TRUE(replies.get(c.name).entries.empty());
        // Checked after every case, so a body that was applied in part shows up under its own
        // name.
        EXPECT_EQ(valuesOf(*service), (std::map<std::string, std::string>{{"a", "1"}}));
    }
    // Only the seed left an event. A value changed and then put back between two checks would show
    // here.
    EXPECT_EQ(dalva::test::eventsStartingWith(timeline, {"add:", "change:", "delete:", "biz:"}),
              std::vector<std::string>{"add:a=1"});
}

// Any bytes at all: cut and mutated copies of a good body never crash or hang the client.
TEST_F(Service, ArbitraryBodiesAreReadOrRefusedWhole) {
    start();
    const std::string good =
        R"({"entries":[{"key":"a","value":{"id":"a","list":[1,2.5,"x",null,true]}},{"key":"b","value":"{}"}],"biz":"t"})";
    // A fixed start value gives the same 300 bodies on each run, so a failure can be repeated. It
    // must not be 0: the shifts and exclusive ors below would then give 0 for ever.
    uint32_t x = 12345;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    for (int i = 0; i < 300; ++i) {
        // The length runs from 0 up to the full size, hence the + 1, so both the empty and the
        // uncut body can occur.
        std::string body = good.substr(0, next() % (good.size() + 1));
        // Overwrites up to three bytes. The check for an empty body comes first in each round,
        // because the remainder by a size of 0 is undefined.
        for (int flips = next() % 4; flips > 0 && !body.empty(); --flips) body[next() % body.size()] = char(next());
        transport->answer(kAll, 200, body);
        const std::string name = "fuzz" + std::to_string(i);
        service->RequestFullRemoteData({}, replies.make(name));
        ASSERT_TRUE(replies.wait(name));
        const int32_t code = replies.get(name).code;
        // Success is allowed as well: a body may come out uncut, or a changed byte inside a text
        // may leave the JSON valid. Any other code would mean that the body was taken for a
        // transport or status error.
        EXPECT_TRUE(code == 0 || code == dalva::kReplyUnreadableBody) << code;
    }
}

// ---- Local data ---------------------------------------------------------------------------------

TEST_F(Service, ASecondServiceOnTheSameRootSeesTheData) {
    start();
    fullUpdate("full", R"({"entries":[{"key":"a","value":{"secretKey":"s"}},{"key":"b","value":"2"}]})");
    service.reset();

    const std::string folder = dir.file("dalva");
    const std::string file = folder + "/" + dalva::LocalDataFile::fileNameFor(appConfig());
    struct stat st;
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits. The folder and the file are open to their owner only, as
    // stored values can be confidential, like the secretKey above.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<std::string> names;
    std::string ignored;
    tovi::platform::listDirectory(folder, &names, &ignored);
    EXPECT_EQ(names.size(), 1u) << "no temporary file left";

    // Offline now: the local data is served all the same, already inside the init listener.
    environment = std::make_shared<FakeEnvironment>();
    std::map<std::string, std::string> atInit;
    // The listener reads through the fixture's service pointer, so the service has to be stored
    // there before Init starts the load.
    auto reader = std::make_shared<TimelineInitListener>(timeline, "reader", [&] { atInit = valuesOf(*service); });
    service = std::make_unique<DalvaService>();
    service->AddLocalDataInitListener(reader);
    // The root now ends in a slash and must still lead to the same file.
    ASSERT_TRUE(service->Init(dir.path() + "/", appConfig(), injector()));
    ASSERT_TRUE(timeline.waitForEvent("init:reader:0"));
    const std::map<std::string, std::string> expected = {{"a", R"({"secretKey":"s"})"}, {"b", "2"}};
    EXPECT_EQ(atInit, expected);
    EXPECT_EQ(valuesOf(*service), expected);
    service->RequestFullRemoteData({}, replies.make("offline"));
    ASSERT_TRUE(replies.wait("offline"));
    EXPECT_EQ(replies.get("offline").code, dalva::kReplyTransportFailure);
    // A failed request leaves the loaded data as it was.
    EXPECT_EQ(valuesOf(*service), expected);

    // Another identity on the same root has data of its own.
    DalvaConfig other = appConfig();
    // The target flag is part of the identity, so this service looks for another file name, finds
    // none and starts empty with code 0.
    other.targetFlag = 0;
    auto otherListener = std::make_shared<TimelineInitListener>(timeline, "other");
    DalvaService second;
    second.AddLocalDataInitListener(otherListener);
    ASSERT_TRUE(second.Init(dir.path(), other, injector()));
    ASSERT_TRUE(timeline.waitForEvent("init:other:0"));
    EXPECT_TRUE(second.SyncGetDalvaAllDataMap().empty());
}

TEST_F(Service, AnUnusableLocalFileStartsEmptyWithANonZeroCode) {
    DalvaConfig otherIdentity = appConfig();
    otherIdentity.appId = "app2";
    // Every case puts its content under the name that belongs to appConfig(), so the service does
    // find the file and has to judge what is in it.
    const std::string name = dalva::LocalDataFile::fileNameFor(appConfig());
    const std::string good =
        R"({"format":1,"appId":"app1","target":"app","environment":"online","entries":[{"key":"a","value":"1"}]})";
    struct Case {
        std::string name;
        std::function<void(const std::string& path)> make;
        int32_t code;
    };
    // Code 2 stands for a file whose content cannot be used, code 1 for a path that cannot be read
    // as a file at all, such as a folder.
    const std::vector<Case> cases = {
        {"garbage", [](const std::string& p) { tovi::test::writeFile(p, "\x01\x02garbage"); }, 2},
        {"cut short", [&](const std::string& p) { tovi::test::writeFile(p, good.substr(0, good.size() / 2)); }, 2},
        {"empty", [](const std::string& p) { tovi::test::writeFile(p, ""); }, 2},
        {"other format",
         [&](const std::string& p) {
             std::string text = good;
             // The part replaced, "format":1 with its quotes, is 10 characters long. The number 9
             // takes the place of 1, and the rest of the file stays sound.
             text.replace(text.find("\"format\":1"), 10, "\"format\":9");
             tovi::test::writeFile(p, text);
         },
         2},
        {"other identity",
         [&](const std::string& p) {
             std::string text = good;
             // The file name still belongs to app1 while the content says app2, so the identity
             // inside the file has to be checked as well.
             text.replace(text.find("app1"), 4, "app2");
             tovi::test::writeFile(p, text);
         },
         2},
        {"value not text",
         [&](const std::string& p) {
             std::string text = good;
             // Replaces the three characters "1" with a bare 1. The first match is the entry's
             // value, since the format number has no quotes and "app1" has no quote before its 1.
             text.replace(text.find("\"1\""), 3, "1");
             tovi::test::writeFile(p, text);
         },
         2},
        {"a folder", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        ::mkdir(root.file("dalva").c_str(), 0700);
        c.make(root.file("dalva/" + name));
        transport = std::make_shared<FakeTransport>();
        // The load event of the previous case would otherwise end the wait in start() too early.
        timeline.clear();
        start(root.path());
        EXPECT_EQ(timeline.count("init:load:" + std::to_string(c.code)), 1u);
        EXPECT_TRUE(service->SyncGetDalvaAllDataMap().empty());
        // The folder case is left out, since there the file's place is taken by something that is
        // not a file.
        if (c.code == 2) {
            // The next answer writes a sound file again, even when it changes nothing.
            fullUpdate("full", R"({"entries":[]})");
            // The second start reads the file from disk again, and its code 0 shows that the
            // damaged content was replaced.
            service.reset();
            transport = std::make_shared<FakeTransport>();  // the last one was aborted
            timeline.clear();
            start(root.path());
            EXPECT_EQ(timeline.count("init:load:0"), 1u);
        }
        service.reset();
    }
    // The sound file itself loads.
    TempDir root;
    ::mkdir(root.file("dalva").c_str(), 0700);
    tovi::test::writeFile(root.file("dalva/" + name), good);
    timeline.clear();
    start(root.path());
    EXPECT_EQ(timeline.count("init:load:0"), 1u);
    EXPECT_EQ(valuesOf(*service), (std::map<std::string, std::string>{{"a", "1"}}));
}

TEST_F(Service, AnEmptyRootKeepsTheDataInMemoryOnly) {
    ::mkdir(dir.file("dalva").c_str(), 0700);
    // This address must not be used: with an empty root the service has no folder to look in. The
    // URL checked below therefore begins with the base from the variable.
    tovi::test::writeFile(dir.file("dalva/endpoint.json"), R"({"baseUrl":"http://elsewhere.test"})");
    start("");
    EXPECT_EQ(timeline.count("init:load:0"), 1u);
    fullUpdate("full", R"({"entries":[{"key":"a","value":"1"}]})");
    EXPECT_EQ(valuesOf(*service), (std::map<std::string, std::string>{{"a", "1"}}));
    EXPECT_EQ(transport->urls(), std::vector<std::string>{dalva::test::kFakeBase + "/" + kAll});
    std::vector<std::string> names;
    std::string ignored;
    tovi::platform::listDirectory(dir.file("dalva"), &names, &ignored);
    // The folder holds only what the test put there, so the update was not written to it.
    EXPECT_EQ(names, std::vector<std::string>{"endpoint.json"});
}

// ---- Where requests go --------------------------------------------------------------------------

TEST_F(Service, TheEndpointFileComesBeforeTheVariableAndNeitherMeansOffline) {
    struct Case {
        std::string name;
        // An empty optional means that no file is written or no variable is set, which is not the
        // same as a variable set to "".
        std::optional<std::string> endpointFile;
        std::optional<std::string> variable;
        std::string url;  // of the full data; "" when offline
    };
    const std::string all = "/app1/app/online/all.json";
    // A usable file wins over the variable, and one that is broken or has no baseUrl falls back to
    // it. Slashes at the end of a base are dropped, so "/var//" gives "/var/app1/...". Another
    // scheme, a query or user info makes a base unusable, and with nothing else to use the service
    // is offline.
    const std::vector<Case> cases = {
        {"file first", R"({"baseUrl":"http://fake.test/file/"})", "http://fake.test/var",
         "http://fake.test/file" + all},
        {"variable", std::nullopt, "http://fake.test/var//", "http://fake.test/var" + all},
        {"https", std::nullopt, "https://fake.test:8443", "https://fake.test:8443" + all},
        {"unusable file", "{baseUrl:", "http://fake.test/var", "http://fake.test/var" + all},
        {"file without base", R"({"url":"http://fake.test/file"})", "http://fake.test/var",
         "http://fake.test/var" + all},
        {"file of another scheme", R"({"baseUrl":"ftp://fake.test"})", std::nullopt, ""},
        {"variable of another scheme", std::nullopt, "file:///etc", ""},
        {"variable with a query", std::nullopt, "http://fake.test/?x=1", ""},
        {"variable with user info", std::nullopt, "http://user:pw@fake.test", ""},
        {"empty variable", std::nullopt, "", ""},
        {"neither", std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        if (c.endpointFile) {
            ::mkdir(root.file("dalva").c_str(), 0700);
            tovi::test::writeFile(root.file("dalva/endpoint.json"), *c.endpointFile);
        }
        std::map<std::string, std::string> variables;
        if (c.variable) variables["DALVA_BASE_URL"] = *c.variable;
        environment = std::make_shared<FakeEnvironment>(variables);
        // A new transport for each case, so that its list of URLs holds this case's request alone.
        transport = std::make_shared<FakeTransport>();
        timeline.clear();
        start(root.path());
        service->RequestFullRemoteData({}, replies.make(c.name));
        ASSERT_TRUE(replies.wait(c.name));
        if (c.url.empty()) {
            EXPECT_EQ(replies.get(c.name).code, dalva::kReplyTransportFailure);
            EXPECT_EQ(replies.get(c.name).httpStatus, 0);
            // Offline requests fail before the transport is called, so it has seen no URL at all.
            EXPECT_TRUE(transport->urls().empty());
        } else {
            EXPECT_EQ(transport->urls(), std::vector<std::string>{c.url});
        }
        service.reset();
    }
}

TEST_F(Service, EncodesEveryPathSegmentAndProperty) {
    DalvaConfig config;
    // Holds a slash, a question mark and a hash, each of which would cut or split the path if sent
    // as it is. The identity "a/b?c#.." becomes a%2Fb%3Fc%23.., where the dots need no encoding.
    config.appId = "a/b?c#..";
    // Flag 0 gives the path segment "common", where appConfig() gives "app".
    config.targetFlag = 0;
    config.environment = "x y";
    start(dir.path(), config);
    const DalvaService::Properties properties = {{"b", "2"}, {"a&", "x y&z=1/%"}};
    service->RequestFullRemoteData(properties, replies.make("full"));
    // Unencoded, this key would climb out of the items folder. With its slashes as %2F it stays a
    // single segment.
    service->RequestSingleRemoteDataByKey("../../etc/passwd", properties, replies.make("key"));
    service->RequestBatchRemoteDataByScene(-12, {}, replies.make("scene"));
    for (const char* name : {"full", "key", "scene"}) ASSERT_TRUE(replies.wait(name));
    const std::string prefix = dalva::test::kFakeBase + "/a%2Fb%3Fc%23../common/x%20y";
    // "a&" comes before "b" although it was given second. Its value "x y&z=1/%" becomes
    // x%20y%26z%3D1%2F%25: a space is %20 and not a plus, and the percent sign itself is encoded
    // as %25.
    const std::string query = "?a%26=x%20y%26z%3D1%2F%25&b=2";
    // The URLs stand in the order the requests were made. The scene was sent without properties
    // and so has no question mark.
    EXPECT_EQ(transport->urls(), (std::vector<std::string>{prefix + "/all.json" + query,
                                                           prefix + "/items/..%2F..%2Fetc%2Fpasswd.json" + query,
                                                           prefix + "/scenes/-12.json"}));
}

// ---- Logs ---------------------------------------------------------------------------------------

TEST_F(Service, LogsCarryKeysAndPathsButNoValuesDeviceIdsOrProperties) {
    DalvaConfig config = appConfig();
    config.primaryDeviceId = "device-id-1234";
    config.secondaryDeviceId = "device-id-5678";
    start(dir.path(), config);
    const DalvaService::Properties properties = {{"token", "property-value-1"}};
    transport->answer(kAll, 200, R"({"entries":[{"key":"res1","value":{"secretKey":"secret-value-1"}}]})");
    transport->answer(kItems + "res2.json", 200, R"({"secretKey":"secret-value-2"})");
    // This body is cut off, so what the client logs about an unreadable answer is checked for
    // secrets too.
    transport->answer(kItems + "res3.json", 200, R"({"secretKey":"secret-value-3",)");
    service->RequestFullRemoteData(properties, replies.make("full"));
    service->RequestSingleRemoteDataByKey("res2", properties, replies.make("key"));
    service->RequestSingleRemoteDataByKey("res3", properties, replies.make("bad"));
    for (const char* name : {"full", "key", "bad"}) ASSERT_TRUE(replies.wait(name));
    // The log is read after the service has gone, so lines written while it shuts down are
    // searched as well.
    service.reset();
    const std::string text = log->all();
    // Shared beginnings are enough: "device-id" finds both ids and "secret-value" all three
    // values. "token=" would show that a query got into the log.
    for (const char* secret : {"device-id", "property-value", "secret-value", "token="}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
    }
    // The counterpart to the search above: an empty log would pass that one, but the paths and
    // keys have to be there.
    for (const char* expected : {"app1/app/online/all.json", "items/res2.json", "items/res3.json"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " not in\n" << text;
    }
    for (const auto& [level, line] : log->lines()) {
        EXPECT_GE(level, 0);
        EXPECT_LE(level, 5);
    }
}

// ---- Destroy from the client's own threads ------------------------------------------------------

TEST_F(Service, DestroyFromInsideADataChangeListener) {
    // The listener runs on one of the client's own threads, so Destroy must not wait for that
    // thread to end, or neither would ever finish.
    auto listener = std::make_shared<TimelineChangeListener>(timeline, [this](const std::string&) {
        service->Destroy();
    });
    start();
    service->AddDataChangeListener(listener);
    // The service is now the only owner. Destroy lets go of the listener while its callback is
    // still running, so the object has to be kept alive until the call returns.
    listener.reset();
    transport->answer(kItems + "k.json", 200, "{}");
    service->RequestSingleRemoteDataByKey("k", {}, replies.make("k"));
    // The result is not checked, because Destroy may run before or after this call. The reply gets
    // the destroyed code either way.
    service->RequestSingleRemoteDataByKey("k2", {}, replies.make("queued"));
    ASSERT_TRUE(replies.wait("k"));
    ASSERT_TRUE(replies.wait("queued"));
    // The answer was applied, but the service was destroyed before the reply was called, and that
    // decides the code.
    EXPECT_EQ(replies.get("k").code, dalva::kReplyDestroyed);
    EXPECT_EQ(replies.get("queued").code, dalva::kReplyDestroyed);
    EXPECT_FALSE(service->RequestFullRemoteData({}, replies.make("after")));
    ASSERT_TRUE(dalva::test::waitForClientThreads());
    EXPECT_EQ(replies.get("k").calls, 1);
    EXPECT_EQ(replies.get("after").code, dalva::kReplyDestroyed);
    EXPECT_NE(service->SyncGetDalvaDataByKey("k"), nullptr);  // applied before the listener ran
}

TEST_F(Service, DestroyFromInsideAnInitListener) {
    transport->hold(true);
    auto destroyer = std::make_shared<TimelineInitListener>(timeline, "destroyer", [this] { service->Destroy(); });
    service = std::make_unique<DalvaService>();
    service->AddLocalDataInitListener(destroyer);
    ASSERT_TRUE(service->Init(dir.path(), appConfig(), injector()));
    ASSERT_TRUE(timeline.waitForEvent("init:destroyer:0"));
    EXPECT_FALSE(service->RequestFullRemoteData({}, replies.make("after")));
    ASSERT_TRUE(replies.wait("after"));
    EXPECT_EQ(replies.get("after").code, dalva::kReplyDestroyed);
    // The last reference to the service may go inside a listener too.
    auto owner = std::make_shared<std::unique_ptr<DalvaService>>(std::make_unique<DalvaService>());
    // The lambda keeps its own reference to the holder, so the holder outlives the service that is
    // reset through it. The service's destructor then runs inside a call made by the service
    // itself.
    auto releaser = std::make_shared<TimelineInitListener>(timeline, "releaser", [owner] { owner->reset(); });
    (*owner)->AddLocalDataInitListener(releaser);
    ASSERT_TRUE((*owner)->Init(dir.path(), appConfig(), injector()));
    ASSERT_TRUE(timeline.waitForEvent("init:releaser:0"));
}

TEST_F(Service, DestroyFromInsideAReply) {
    start();
    transport->hold(true);
    ASSERT_TRUE(service->RequestSingleRemoteDataByKey("first", {}, replies.make("first", [this] {
        EXPECT_TRUE(transport->waitForCalls(2));  // the second is now held in flight
        service->Destroy();
    })));
    ASSERT_TRUE(service->RequestSingleRemoteDataByKey("second", {}, replies.make("second")));
    ASSERT_TRUE(service->RequestSingleRemoteDataByKey("third", {}, replies.make("third")));
    // Makes sure the first transfer is the one being held, so that release() lets go of that one.
    ASSERT_TRUE(transport->waitForCalls(1));
    // Frees only the transfer held now. The next one is held again, and the first reply relies on
    // this when it waits for the second call.
    transport->release();
    for (const char* name : {"first", "second", "third"}) ASSERT_TRUE(replies.wait(name)) << name;
    ASSERT_TRUE(dalva::test::waitForClientThreads());
    // The first keeps its own 404, since its reply was already running when Destroy was called.
    EXPECT_EQ(replies.get("first").code, 404);
    EXPECT_EQ(replies.get("second").code, dalva::kReplyDestroyed);
    EXPECT_EQ(replies.get("third").code, dalva::kReplyDestroyed);
    for (const char* name : {"first", "second", "third"}) EXPECT_EQ(replies.get(name).calls, 1) << name;
    // The third request was still queued at Destroy and never became a transfer.
    EXPECT_EQ(transport->calls(), 2u);
}

// At unload every service still running is stopped, as by Destroy, before its threads are waited for.
TEST_F(Service, UnloadStopsRunningServices) {
    start();
    transport->hold(true);
    ASSERT_TRUE(service->RequestFullRemoteData({}, replies.make("in flight")));
    ASSERT_TRUE(service->RequestFullRemoteData({}, replies.make("queued")));
    // One request has to be held in flight and the other queued, so that shutdown has to deal with
    // both kinds.
    ASSERT_TRUE(transport->waitUntilInside());
    EXPECT_TRUE(tovi::LibraryThreads::instance().shutdown(dalva::test::kHangGuard / 2));
    // Both replies are read without a wait: they have run by the time shutdown returns.
    EXPECT_EQ(replies.get("in flight").code, dalva::kReplyDestroyed);
    EXPECT_EQ(replies.get("queued").code, dalva::kReplyDestroyed);
    // A service stopped this way behaves as after Destroy: it refuses the request but still
    // answers it.
    EXPECT_FALSE(service->RequestFullRemoteData({}, replies.make("after")));
    ASSERT_TRUE(replies.wait("after"));
    EXPECT_EQ(replies.get("after").code, dalva::kReplyDestroyed);
}

}  // namespace
