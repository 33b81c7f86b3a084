#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dalva/DalvaService.h"
#include "dalva/DalvaTestSupport.h"
#include "dalva/HttpTransport.h"
#include "support/CompressedBody.h"
#include "support/TestEnvironment.h"
#include "support/TestHttpServer.h"
#include "support/TransportFaultServers.h"

namespace {

using dalva::DalvaConfig;
using dalva::DalvaData;
using dalva::DalvaService;
using dalva::DependencyInjector;
using dalva::test::appConfig;
using dalva::test::keysOf;
using dalva::test::RecordingLog;
using dalva::test::Replies;
using dalva::test::Timeline;
using dalva::test::TimelineInitListener;
using tovi::test::gzipped;
using tovi::test::TempDir;
using tovi::test::TestHttpServer;

// Makes the parent folders first, so a name such as "dalva/endpoint.json" works in a fresh
// directory. Folders that exist already are no error, which lets several files share one tree.
void writeTreeFile(const TempDir& dir, const std::string& relative, const std::string& content) {
    std::filesystem::path path(dir.file(relative));
    std::filesystem::create_directories(path.parent_path());
    tovi::test::writeFile(path.string(), content);
}

// The real client (default transport and environment) against servers on 127.0.0.1.
class OverHttp : public ::testing::Test {
protected:
    void TearDown() override {
        // The service goes before the wait, because a running client would keep its threads. The
        // other fixture members outlive TearDown, so callbacks that finish during the wait still
        // find the timeline and the replies.
        service.reset();
        EXPECT_TRUE(dalva::test::waitForClientThreads());
    }

    // The URL is pasted into the JSON unescaped, so it must hold no quote or backslash. Call this
    // before start().
    void writeEndpoint(const std::string& baseUrl) {
        writeTreeFile(root, "dalva/endpoint.json", R"({"baseUrl":")" + baseUrl + R"("})");
    }

    // Only the log is overwritten; a transport or environment set by the caller is kept, and unset
    // ones leave the client's defaults in force. ASSERT_ macros return from this function only and
    // need it to be void.
    void start(DependencyInjector injector = {}) {
        injector.log = log;
        service = std::make_unique<DalvaService>();
        service->AddLocalDataInitListener(loadListener);
        ASSERT_TRUE(service->Init(root.path(), appConfig(), injector));
        // The number at the end is the load code. A root without a data file also gives 0, so this
        // holds for the fresh roots used here.
        ASSERT_TRUE(timeline.waitForEvent("init:load:0"));
    }

    // Sends one request and waits for its reply.
    dalva::test::ReplyRecord ask(const std::string& name,
                                 const std::function<void(DalvaService&, DalvaService::Reply)>& send) {
        // The wait uses EXPECT because ASSERT_ cannot be used in a function that returns a value.
        // After a failed wait the record is still returned, and the caller's own checks then fail
        // as well.
        send(*service, replies.make(name));
        EXPECT_TRUE(replies.wait(name)) << name;
        return replies.get(name);
    }

    // root is the folder handed to the service and tree the one a static server hands out, so
    // files the client writes do not turn up among the served ones.
    TempDir root;
    TempDir tree;
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    Timeline timeline;
    // timeline has to be declared above replies and loadListener: members are built in order of
    // declaration, and both are built from it.
    Replies replies{timeline};
    std::shared_ptr<TimelineInitListener> loadListener = std::make_shared<TimelineInitListener>(timeline, "load");
    std::unique_ptr<DalvaService> service;
};

// Files on disk, served as they are by a static file server, are the whole server side.
TEST_F(OverHttp, ReadsTheWireFormatFromAStaticFileTree) {
    // /conf is mounted on the tree's conf folder, so a request for /conf/app1/app/online/all.json
    // reads conf/app1/app/online/all.json below tree. The last three folders come from
    // appConfig().
    const std::string prefix = "conf/app1/app/online/";
    // A value may be a JSON object or a text that holds JSON; one entry of each kind is served.
    writeTreeFile(tree, prefix + "all.json",
                  R"({"entries":[{"key":"k","value":{"id":"k","version":1}},{"key":"a b","value":"{\"id\":\"a b\"}"}],
                      "biz":"spring"})");
    // k has version 1 in all.json and version 2 here, so a later read tells which of the two
    // answers set the value.
    writeTreeFile(tree, prefix + "items/k.json", R"({"id":"k","version":2})");
    writeTreeFile(tree, prefix + "items/a b.json", R"("{\"id\":\"a b\",\"version\":2}")");
    // The name on disk is the raw UTF-8 bytes C3 BC. The file is found only if the path the client
    // sends decodes back to exactly these two bytes.
    writeTreeFile(tree, prefix + "items/\xc3\xbc.json", R"({"id":"u"})");
    writeTreeFile(tree, prefix + "scenes/7.json",
                  R"({"entries":[{"key":"s2","value":{"id":"s2"}},{"key":"s1","value":{"id":"s1"}}]})");
    writeTreeFile(tree, prefix + "scenes/-3.json", R"({"entries":[]})");
    TestHttpServer server;
    ASSERT_TRUE(server.server().set_mount_point("/conf", tree.file("conf")));
    ASSERT_TRUE(server.start());
    // The base ends in a slash and must still give the same paths as one without it.
    writeEndpoint(server.url("/conf/"));
    start();
    const DalvaService::Properties properties = {{"appVersion", "2.4.0"}, {"device", "d 1"}};

    auto full = ask("full", [&](DalvaService& s, DalvaService::Reply r) { s.RequestFullRemoteData(properties, r); });
    EXPECT_EQ(full.code, 0);
    EXPECT_EQ(full.httpStatus, 200);
    // The entries come in the order of the answer, not sorted: "a b" would sort before "k".
    EXPECT_EQ(keysOf(full.entries), (std::vector<std::string>{"k", "a b"}));
    EXPECT_EQ(service->SyncGetDalvaDataByKey("k")->value, R"({"id":"k","version":1})");

    struct Case {
        std::string key;
        int32_t code;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"k", 0, R"({"id":"k","version":2})"},
        {"a b", 0, R"({"id":"a b","version":2})"},
        {"\xc3\xbc", 0, R"({"id":"u"})"},
        {"missing", 404, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        auto got = ask("key " + c.key, [&](DalvaService& s, DalvaService::Reply r) {
            s.RequestSingleRemoteDataByKey(c.key, properties, r);
        });
        EXPECT_EQ(got.code, c.code);
        // Besides 0, the codes in this table are the HTTP status itself, so "missing" gives 404
        // twice.
        EXPECT_EQ(got.httpStatus, c.code == 0 ? 200 : c.code);
        auto data = service->SyncGetDalvaDataByKey(c.key);
        // An unknown key reads as null, which is turned into "" to match the table.
        EXPECT_EQ(data ? data->value : "", c.value);
    }
    auto scene = ask("scene", [&](DalvaService& s, DalvaService::Reply r) { s.RequestBatchRemoteDataByScene(7, {}, r); });
    EXPECT_EQ(scene.code, 0);
    EXPECT_EQ(keysOf(scene.entries), (std::vector<std::string>{"s2", "s1"}));
    auto empty = ask("empty scene",
                     [&](DalvaService& s, DalvaService::Reply r) { s.RequestBatchRemoteDataByScene(-3, {}, r); });
    EXPECT_EQ(empty.code, 0);
    // The five are k, "a b" and the two-byte key, plus s2 and s1 from scene 7. The 404 stored
    // nothing, and the empty scene removed nothing, since a scene is merged and does not replace
    // the data.
    EXPECT_EQ(service->SyncGetDalvaAllDataMap().size(), 5u);
}

TEST_F(OverHttp, SendsThePropertiesInTheQueryAndFollowsRedirects) {
    std::mutex mutex;
    std::vector<std::string> targets;
    // The word final is special only in certain places of a class declaration, so it is a valid
    // variable name here.
    TestHttpServer final;
    final.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            targets.push_back(req.target);
        }
        res.set_content(R"({"id":"k"})", "application/json");
    });
    ASSERT_TRUE(final.start());
    TestHttpServer first;
    first.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        // The target is the path with its query as the client sent it, still encoded, so the
        // second server shows exactly what the first one got, behind "/moved".
        res.set_redirect(final.url("/moved" + req.target));
    });
    ASSERT_TRUE(first.start());
    writeEndpoint(first.url("/base"));
    start();
    auto got = ask("key", [&](DalvaService& s, DalvaService::Reply r) {
        s.RequestSingleRemoteDataByKey("k/1", {{"z", "last"}, {"a", "x&y=1 2"}}, r);
    });
    EXPECT_EQ(got.code, 0);
    std::lock_guard<std::mutex> lock(mutex);
    // The slash in "k/1" becomes %2F, so the key stays one path segment. In the value "x&y=1 2"
    // the ampersand, equals sign and space become %26, %3D and %20. The property a comes before z
    // although z was given first.
    EXPECT_EQ(targets, std::vector<std::string>{"/moved/base/app1/app/online/items/k%2F1.json?a=x%26y%3D1%202&z=last"});
}

// A transfer that would never end (a byte now and then, so no read times out) ends at Destroy.
TEST_F(OverHttp, DestroyAbortsATransferUnderWay) {
    std::atomic<bool> sending{false};
    std::atomic<bool> stop{false};
    TestHttpServer server;
    server.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        // The length promised is 1048576 bytes, at one byte every 20 ms, which would take almost
        // six hours. Reads keep succeeding, so only an abort can end the transfer in time.
        res.set_content_provider(1 << 20, "application/json", [&](size_t, size_t, httplib::DataSink& sink) {
            sending = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return !stop && sink.write(" ", 1);
        });
    });
    ASSERT_TRUE(server.start());
    writeEndpoint(server.url(""));
    start();
    ASSERT_TRUE(service->RequestFullRemoteData({}, replies.make("slow")));
    ASSERT_TRUE(service->RequestFullRemoteData({}, replies.make("queued")));
    while (!sending) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop above has seen the provider run, so Destroy meets one transfer under way and one
    // request still queued behind it.
    service->Destroy();
    ASSERT_TRUE(replies.wait("slow"));
    ASSERT_TRUE(replies.wait("queued"));
    // Set only after both replies are in, so the server's giving up cannot be what ended the
    // transfer. It makes the provider return false and lets the handler finish.
    stop = true;
    EXPECT_EQ(replies.get("slow").code, dalva::kReplyDestroyed);
    EXPECT_EQ(replies.get("queued").code, dalva::kReplyDestroyed);
}

TEST_F(OverHttp, ABodyBeyondTheLimitIsUnreadable) {
    std::atomic<size_t> sent{0};
    TestHttpServer server;
    server.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        // 1 GiB is announced, which is 16384 blocks of 64 KiB. The count goes up before each
        // write, so it includes a block whose write fails.
        res.set_content_provider(size_t{1} << 30, "application/json", [&](size_t, size_t, httplib::DataSink& sink) {
            static const std::string block(64 * 1024, ' ');
            sent += block.size();
            return sink.write(block.data(), block.size());
        });
    });
    ASSERT_TRUE(server.start());
    writeEndpoint(server.url(""));
    start();
    auto got = ask("huge", [](DalvaService& s, DalvaService::Reply r) { s.RequestFullRemoteData({}, r); });
    EXPECT_EQ(got.code, dalva::kReplyUnreadableBody);
    // The status line had arrived before the body grew too long, so the reply keeps 200 beside its
    // own error code.
    EXPECT_EQ(got.httpStatus, 200);
    EXPECT_LT(sent.load(), size_t{1} << 30);  // the client stopped reading
}

TEST_F(OverHttp, NoServerListeningIsATransportFailure) {
    // A port bound but not listening refuses connections, and nobody else can take it meanwhile.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // Zeroed, so the port is 0 and bind picks a free one; getsockname then reads back which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Keeps the port bound while the request runs and closes the socket however the test is left
    // from here on.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    writeEndpoint("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    start();
    auto got = ask("full", [](DalvaService& s, DalvaService::Reply r) { s.RequestFullRemoteData({}, r); });
    EXPECT_EQ(got.code, dalva::kReplyTransportFailure);
    EXPECT_EQ(got.httpStatus, 0);
}

// Without an injected environment the process's own DALVA_BASE_URL counts.
TEST_F(OverHttp, TheProcessEnvironmentGivesTheBaseByDefault) {
    TestHttpServer server;
    // Only this exact path is served, so any other base would end in a 404.
    server.server().Get("/env/app1/app/online/items/k.json", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"id":"k"})", "application/json");
    });
    ASSERT_TRUE(server.start());
    ::setenv("DALVA_BASE_URL", server.url("/env").c_str(), 1);
    // The base is taken while start() runs, so the variable can be unset before the first request.
    // Left set, it would reach later tests in the same process.
    start();
    ::unsetenv("DALVA_BASE_URL");
    auto got = ask("key", [](DalvaService& s, DalvaService::Reply r) { s.RequestSingleRemoteDataByKey("k", {}, r); });
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(service->SyncGetDalvaDataByKey("k")->value, R"({"id":"k"})");
}

// The client asks for no content coding, so a label changes nothing: the body is read as sent.
// Plain JSON that a server labels "gzip" is read; a compressed body is no JSON, so unreadable.
TEST_F(OverHttp, AnAnswerLabelledWithACodingIsReadAsSent) {
    std::mutex mutex;
    std::vector<std::string> acceptEncodings;
    TestHttpServer server;
    server.server().Get("/conf/app1/app/online/items/(.*)", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The marker "(none)" keeps a missing header apart from one that is present but empty.
            acceptEncodings.push_back(req.has_header("Accept-Encoding") ? req.get_header_value("Accept-Encoding")
                                                                        : "(none)");
        }
        const std::string key = req.matches[1];
        // Cuts the five characters of ".json", so "plain.json" gives the item {"id":"plain"}.
        const std::string item = R"({"id":")" + key.substr(0, key.size() - 5) + R"("})";
        res.set_header("Content-Encoding", "gzip");
        res.set_content(key == "packed.json" ? gzipped(item) : item, "application/json");
    });
    ASSERT_TRUE(server.start());
    writeEndpoint(server.url("/conf"));
    start();
    auto labelled = ask("labelled", [](DalvaService& s, DalvaService::Reply r) {
        s.RequestSingleRemoteDataByKey("plain", {}, r);
    });
    EXPECT_EQ(labelled.code, 0);
    ASSERT_NE(service->SyncGetDalvaDataByKey("plain"), nullptr);
    EXPECT_EQ(service->SyncGetDalvaDataByKey("plain")->value, R"({"id":"plain"})");
    auto packed = ask("packed", [](DalvaService& s, DalvaService::Reply r) {
        s.RequestSingleRemoteDataByKey("packed", {}, r);
    });
    EXPECT_EQ(packed.code, dalva::kReplyUnreadableBody);
    EXPECT_EQ(packed.httpStatus, 200);
    EXPECT_EQ(service->SyncGetDalvaDataByKey("packed"), nullptr);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(acceptEncodings, (std::vector<std::string>{"(none)", "(none)"}));
}

// Each fault replies as before (code 1, no HTTP status) and puts its reason into the log at Error,
// with the URL up to its path and never the query, which holds the properties.
TEST(OverHttpFaults, EachTransportFaultIsLoggedWithItsUrlAndNeverTheQuery) {
    const std::string secret = "s3cret-property-value";
    tovi::test::TransportFaultServers servers;
    ASSERT_TRUE(servers.ready()) << "a fault server or certificate could not be made";
    // Each fault has its own root, log and service, so a log line can be tied to the fault that
    // caused it.
    struct Row {
        tovi::test::TransportFault fault;
        std::unique_ptr<TempDir> root = std::make_unique<TempDir>();
        std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
        std::unique_ptr<DalvaService> service = std::make_unique<DalvaService>();
    };
    Timeline timeline;
    Replies replies{timeline};
    // Declared after timeline and replies, so an ASSERT_ that returns early destroys the services
    // first.
    std::vector<Row> rows;
    // Row{fault} sets the first member only; the others get new objects from their initialisers.
    for (const tovi::test::TransportFault& fault : servers.faults()) rows.push_back(Row{fault});
    // One service per fault, all at once: the slowest row is the read time-out.
    for (Row& row : rows) {
        writeTreeFile(*row.root, "dalva/endpoint.json", R"({"baseUrl":")" + row.fault.base + R"(/conf"})");
        DependencyInjector injector;
        injector.log = row.log;
        ASSERT_TRUE(row.service->Init(row.root->path(), appConfig(), injector)) << row.fault.name;
        row.service->RequestFullRemoteData({{"token", secret}}, replies.make(row.fault.name));
    }
    for (Row& row : rows) {
        SCOPED_TRACE(row.fault.name);
        ASSERT_TRUE(replies.wait(row.fault.name));
        EXPECT_EQ(replies.get(row.fault.name).code, dalva::kReplyTransportFailure);
        EXPECT_EQ(replies.get(row.fault.name).httpStatus, 0);
        const std::string expected =
            "dalva: no response for " + row.fault.base + "/conf/app1/app/online/all.json: " + row.fault.reason;
        int errors = 0;
        int matching = 0;
        for (const auto& [level, text] : row.log->lines()) {
            // The secret is looked for in lines of every level, before the filter below lets only
            // level 4 through.
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
            if (level != 4) continue;
            ++errors;
            matching += text == expected ? 1 : 0;
        }
        // Two counts are kept, so a second error line fails the test even when one of them has the
        // expected text.
        EXPECT_EQ(errors, 1) << row.log->all();
        EXPECT_EQ(matching, 1) << "expected the line: " << expected << "\n" << row.log->all();
    }
    for (Row& row : rows) row.service.reset();
    EXPECT_TRUE(dalva::test::waitForClientThreads());
    EXPECT_EQ(servers.downgradedRequests(), 0u);
}

TEST(HttpTransport, AbortFailsEveryLaterGetAtOnce) {
    std::atomic<int> requests{0};
    TestHttpServer server;
    server.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content("{}", "application/json");
    });
    ASSERT_TRUE(server.start());
    dalva::HttpTransport transport;
    dalva::TransportResponse ok = transport.Get(server.url("/x.json"));
    EXPECT_TRUE(ok.received);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "{}");
    // Another scheme, no scheme and a space in the host are each refused without a request.
    for (const std::string& url : {std::string("ftp://127.0.0.1/x"), std::string("127.0.0.1/x"),
                                   std::string("http://bad host/")}) {
        EXPECT_FALSE(transport.Get(url).received) << url;
    }
    transport.Abort();
    EXPECT_FALSE(transport.Get(server.url("/x.json")).received);
    // Only the first Get reached the server; the three bad URLs and the Get after Abort added
    // nothing.
    EXPECT_EQ(requests.load(), 1);
}

}  // namespace
