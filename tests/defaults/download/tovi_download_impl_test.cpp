/*
 * Exercises ToviDownloadImpl end to end against local servers. A URL outside the accepted pattern
 * is refused on the calling thread; any other download runs on a thread of its own, which opens
 * the output, sends the request, reports progress and, unless cancelled, ends with one completion.
 * Tests gather the callbacks in a DownloadRecord or in locals, and wait for a completion or for
 * the download threads before they judge the result. Where timing matters, a raw server sends part
 * of a body and holds the rest until the test sets release and calls notify. Two cases need a
 * process of their own and use a helper program.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/util/ToviFileHelper.h"
#include "defaults/download/DownloadTestSupport.h"
#include "defaults/download/RawHttpServer.h"
#include "support/ReferenceBytes.h"
#include "support/TestHttpServer.h"
#include "support/TestSignal.h"
#include "support/TestSupport.h"
#include "tovi/ToviDownloadImpl.h"
#include "tovi/ToviUtil.h"

namespace {

using tovi::test::DownloadRecord;
using tovi::test::RawHttpServer;
using tovi::test::TempDir;
using tovi::test::patternBytes;
using tovi::test::TestHttpServer;


// A port on which nothing listens.
int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // The port stays zero from the initialiser, which makes bind pick a free one; getsockname then
    // reads it back. Once the socket is closed nothing listens there, so a connection attempt is
    // refused at once instead of timing out.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The one shape of each failure without a usable response: bad host, refused connection,
// unopenable output, broken transfer. It differs from an HTTP error status, which has another
// domain and a filled description; here the text is in userInfo under "message" and the
// description is empty.
void expectNoResponse(const DownloadRecord& record) {
    EXPECT_EQ(record.completionCount(), 1);
    EXPECT_EQ(record.code, -1);
    // A failed ASSERT leaves only this helper, not the calling test, but it does keep the lines
    // below from using a null error.
    ASSERT_NE(record.error, nullptr);
    EXPECT_EQ(record.error->domain(), "ToviErrorDomain");
    EXPECT_EQ(record.error->code(), -1);
    EXPECT_EQ(record.error->userInfo(), (ToviError::UserInfo{{"message", "no response"}}));
    EXPECT_EQ(record.error->localizedDescription(), "");
}

class ServedFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The odd 17 bytes keep the length, 3000017, off any round buffer size, so the last piece
        // is a partial one.
        body_ = patternBytes(3 * 1000 * 1000 + 17);
        server_.server().Get("/file.zip", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(body_, "application/zip");
        });
        server_.server().Get("/missing.zip", [](const httplib::Request&, httplib::Response& res) {
            // The page sent with the 404 must not end up in the output file, which the status test
            // checks.
            res.status = 404;
            res.set_content("<html>no such file</html>", "text/html");
        });
        server_.server().Get("/broken", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
        server_.server().Get("/to-file", [this](const httplib::Request&, httplib::Response& res) {
            // The URL is built when the request arrives, by which time the server has started and
            // has a port.
            res.set_redirect(server_.url("/file.zip"));
        });
        ASSERT_TRUE(server_.start());
    }

    std::string body_;
    TestHttpServer server_;
    TempDir dir_;
};

TEST(ToviDownloadImpl, ReportsNetworkStatusTen) {
    ToviDownloadImpl downloader;
    EXPECT_EQ(static_cast<int>(downloader.networkStatus()), 10);
}

TEST_F(ServedFiles, DownloadsTheWholeFileWithProgress) {
    // None of the folders a, b and c exists yet; the download has to make them.
    const std::string path = dir_.file("a/b/c/file.zip");
    auto record = tovi::test::runDownload(server_.url("/file.zip"), path);
    EXPECT_EQ(record->completionCount(), 1);
    EXPECT_EQ(record->code, 200);
    EXPECT_EQ(record->error, nullptr);
    EXPECT_EQ(ToviUtil::md5File(path), ToviUtil::md5String(body_));
    ASSERT_FALSE(record->progress.empty());
    const int total = static_cast<int>(body_.size());
    // Starting from zero with a strict comparison rules out a report of zero bytes and any
    // repeated value. Together with the check after the loop, the reports must climb to exactly
    // 3000017.
    int last = 0;
    for (const auto& [current, reported] : record->progress) {
        EXPECT_EQ(reported, total);
        EXPECT_GT(current, last);
        last = current;
    }
    EXPECT_EQ(last, total);
    // The completion arrives on the download thread, so callers must not expect it on the thread
    // that started the download.
    EXPECT_NE(record->completionThread, std::this_thread::get_id());
}

// The status is passed on as the completion's code, while the error's own code stays 1001 for each
// of these cases; the text combines the status with its reason phrase.
struct StatusCase {
    const char* path;
    int code;
    std::string text;
};

TEST_F(ServedFiles, ReportsOtherStatusesWithTheirReasonAndLeavesNoFile) {
    // The first two routes answer with an error themselves. No route exists for the third path, so
    // there the 404 is the server library's own; both kinds must read the same.
    for (const StatusCase& c : {StatusCase{"/missing.zip", 404, "Response.status = 404, response.reason = Not Found"},
                                StatusCase{"/broken", 500, "Response.status = 500, response.reason = Internal Server Error"},
                                StatusCase{"/nothing-here", 404, "Response.status = 404, response.reason = Not Found"}}) {
        SCOPED_TRACE(c.path);
        const std::string path = dir_.file("file.zip");
        tovi::test::writeFile(path, "an older download");  // removed too: no file after a failure
        auto record = tovi::test::runDownload(server_.url(c.path), path);
        EXPECT_EQ(record->completionCount(), 1);
        EXPECT_EQ(record->code, c.code);
        ASSERT_NE(record->error, nullptr);
        EXPECT_EQ(record->error->domain(), "com.tovi.error.downloader");
        EXPECT_EQ(record->error->code(), 1001);
        EXPECT_EQ(record->error->localizedDescription(), c.text);
        EXPECT_EQ(record->error->userInfo(), (ToviError::UserInfo{{"LocalizedDescription", c.text}}));
        EXPECT_FALSE(ToviUtil::fileExistsAtPath(path, nullptr));
    }
}

TEST_F(ServedFiles, ReplacesAnExistingFile) {
    const std::string path = dir_.file("file.zip");
    // The old file has 5000000 bytes and the new one 3000017. If the file were opened without
    // being truncated, 1999983 old bytes would stay at the end and spoil the MD5. The URL goes
    // through a redirect, so the final body is what must be saved.
    tovi::test::writeFile(path, std::string(5 * 1000 * 1000, 'o'));  // longer than the download
    auto record = tovi::test::runDownload(server_.url("/to-file"), path);
    EXPECT_EQ(record->code, 200);
    EXPECT_EQ(ToviUtil::md5File(path), ToviUtil::md5String(body_));
}

TEST_F(ServedFiles, WritesTheStandardErrorLineOfEachFailure) {
    struct Case {
        std::string url;
        std::string line;
    };
    // The first row succeeds and must print nothing. In the last row no status exists, and the
    // line says "connection failed" in its place.
    const std::vector<Case> cases = {
        {server_.url("/file.zip"), ""},
        {server_.url("/missing.zip"), "Failed to download the file. Status code: 404\n"},
        {server_.url("/broken"), "Failed to download the file. Status code: 500\n"},
        {"http://127.0.0.1:" + std::to_string(closedPort()) + "/x", "Failed to download the file. Status code: connection failed\n"},
    };
    for (const Case& c : cases) {
        // Capture starts anew for each case, so a line can only belong to the download that has
        // just ended.
        testing::internal::CaptureStderr();
        auto record = tovi::test::runDownload(c.url, dir_.file("f"));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.url;
    }
}

TEST(ToviDownloadImpl, NoServerMeansNoResponse) {
    TempDir dir;
    const std::string path = dir.file("x/y/file.zip");
    auto record = tovi::test::runDownload("http://127.0.0.1:" + std::to_string(closedPort()) + "/file.zip", path);
    expectNoResponse(*record);
    EXPECT_TRUE(record->progress.empty());
    // The folders are kept after the failure, but no empty file is left in them.
    EXPECT_FALSE(ToviUtil::fileExistsAtPath(path, nullptr));
    EXPECT_TRUE(ToviUtil::isDirectory(dir.file("x/y")));  // made before the download started
}

// URLs that pass the pattern but name no usable server end without any request.
TEST(ToviDownloadImpl, BadHostOrPortGoesTheNoResponseWay) {
    // Would answer any request with a valid 200, so a URL that got through by mistake would show
    // both in the record and in the request count.
    RawHttpServer server([](RawHttpServer::Connection& c) { c.send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"); });
    const std::string port = std::to_string(server.port());
    TempDir dir;
    // Ports are zero, too large, empty, not a number or given twice; hosts carry a user name, a
    // broken bracket, a space or a control character. Appending a 0 multiplies the real port by
    // ten: 40000 becomes 400000, above the limit of 65535, and it must not be cut down to some
    // valid port.
    for (const std::string& url : std::vector<std::string>{"http://127.0.0.1:0/x", "http://127.0.0.1:65536/x", "http://127.0.0.1:" + port + "0/x",
                                   "http://127.0.0.1:/x", "http://127.0.0.1:8o/x", "http://user@127.0.0.1:" + port + "/x",
                                   "http://[::1/x", "http://a b/x", "http://1[::1]:" + port + "/", "http://h\x01:1/x",
                                   "https://127.0.0.1:" + port + ":" + port + "/x"}) {
        SCOPED_TRACE(url);
        const std::string path = dir.file("f");
        // These URLs reach the download stage, so an older file is removed as after any failure. A
        // URL refused by the pattern leaves the file alone, as the next test shows.
        tovi::test::writeFile(path, "old");
        auto record = tovi::test::runDownload(url, path);
        expectNoResponse(*record);
        EXPECT_FALSE(ToviUtil::fileExistsAtPath(path, nullptr));
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST(ToviDownloadImpl, RejectsUrlsOutsideThePatternBeforeReturning) {
    TempDir dir;
    ToviDownloadImpl downloader;
    for (const std::string& url : std::vector<std::string>{"HTTP://127.0.0.1/file.zip", "file:///etc/passwd", "http://", "https://", "ftp://",
                                   "", "127.0.0.1/file.zip", "http://a", "http:// host/x", "http://host/a b"}) {
        SCOPED_TRACE(url);
        const std::string path = dir.file("never/made/file.zip");
        const std::string existing = dir.file("existing.zip");
        tovi::test::writeFile(existing, "keep me");
        bool called = false;
        bool progressed = false;
        int code = 0;
        std::shared_ptr<ToviError> error;
        std::thread::id thread;
        // The first target lies in folders that do not exist and the second is a file with
        // content. A refused URL must neither create the one nor touch the other.
        for (const std::string& target : std::vector<std::string>{path, existing}) {
            // Reset for each target, so each call has to deliver its own completion. progressed is
            // not reset and therefore covers both calls.
            called = false;
            auto handle = downloader.downloadWithUrl(
                url, target, VELKDownloadPriority{}, [&](int, int) { progressed = true; },
                [&](int c, std::shared_ptr<ToviError> e) {
                    called = true;
                    code = c;
                    error = std::move(e);
                    thread = std::this_thread::get_id();
                });
            // No waiting is needed: the completion has run before downloadWithUrl returned, on
            // this very thread. That is also why the lambdas may write plain locals without a
            // lock. The null handle means there is nothing to cancel.
            EXPECT_TRUE(called);
            EXPECT_EQ(handle, nullptr);
        }
        EXPECT_EQ(thread, std::this_thread::get_id());
        EXPECT_FALSE(progressed);
        // The code is 200 even though the URL was refused, so a caller can recognise this outcome
        // only by the error, not by the code.
        EXPECT_EQ(code, 200);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain(), "com.tovi.error.downloader");
        EXPECT_EQ(error->code(), 1000);
        EXPECT_EQ(error->localizedDescription(), "invalid url");
        EXPECT_EQ(error->userInfo(), (ToviError::UserInfo{{"LocalizedDescription", "invalid url"}}));
        // Checks the topmost folder of the first target, so that a partly made path would be
        // noticed as well.
        EXPECT_FALSE(ToviUtil::fileExistsAtPath(dir.file("never"), nullptr));
        EXPECT_EQ(tovi::test::readFile(existing), "keep me");
        // Without callbacks a rejected URL is still refused quietly.
        EXPECT_EQ(downloader.downloadWithUrl(url, path, VELKDownloadPriority{}, nullptr, nullptr), nullptr);
    }
}

TEST(ToviDownloadImpl, CallbacksAreOptional) {
    RawHttpServer server([](RawHttpServer::Connection& c) { c.send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"); });
    TempDir dir;
    ToviDownloadImpl downloader;
    auto handle = downloader.downloadWithUrl("http://127.0.0.1:" + std::to_string(server.port()) + "/", dir.file("f"),
                                             VELKDownloadPriority{}, nullptr, nullptr);
    ASSERT_NE(handle, nullptr);
    // With no completion to wait for, the end of the download threads is the only sign that the
    // file is finished.
    ASSERT_TRUE(tovi::test::waitForDownloadThreads());
    EXPECT_EQ(tovi::test::readFile(dir.file("f")), "abc");
    // Cancelling a download that has already ended is allowed and still returns true.
    EXPECT_TRUE(handle->cancel());
}

TEST(ToviDownloadImpl, AnOutputThatCannotBeOpenedIsLoggedAndNothingIsSent) {
    RawHttpServer server([](RawHttpServer::Connection& c) { c.send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"); });
    TempDir dir;
    const std::string path = dir.file("folder");
    // A folder at the output path makes opening it as a file fail, whatever rights the test runs
    // with.
    ASSERT_TRUE(ToviFileHelper::ensureFolderExist(path));
    tovi::test::ScopedLogger logger;
    testing::internal::CaptureStderr();
    auto record = tovi::test::runDownload("http://127.0.0.1:" + std::to_string(server.port()) + "/f", path);
    // This failure goes to the logger and not to standard error, unlike a failed connection.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    expectNoResponse(*record);
    // The output is opened before the request is sent, so the server never hears of the download.
    EXPECT_EQ(server.requestCount(), 0u);
    // The clean-up after a failure must not take away a folder that stands at the output path.
    EXPECT_TRUE(ToviUtil::isDirectory(path));
    bool logged = false;
    for (const auto& line : logger->lines()) {
        if (line.message == "Failed to open output file: " + path) {
            logged = true;
            EXPECT_EQ(line.level, VELKLogLevel::Error);
            EXPECT_EQ(line.function, "tovi::Downloader::Download");
            EXPECT_EQ(line.tag, "[Tovi]");
        }
    }
    EXPECT_TRUE(logged);
}

// Cancelled half-way: no callback begins after cancel() returned (the download thread may have begun
// one just before), and the transfer still runs to its end.
TEST(ToviDownloadImpl, CancelStopsTheCallbacksButNotTheTransfer) {
    const std::string body = patternBytes(2 * 1000 * 1000);
    // Declared before the server, as body is, because the handler uses both by reference: locals
    // are destroyed in reverse order, so the server goes first.
    std::atomic<bool> release{false};
    RawHttpServer server([&](RawHttpServer::Connection& c) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        // Sends 1000000 of the 2000000 bytes and then waits, which keeps the transfer open while
        // the test cancels it.
        c.send(body.substr(0, body.size() / 2));
        c.waitUntil([&] { return release.load(); });
        c.send(body.substr(body.size() / 2));
    });
    TempDir dir;
    const std::string path = dir.file("f.zip");
    ToviDownloadImpl downloader;
    auto record = std::make_shared<DownloadRecord>();
    auto handle = tovi::test::startDownload(downloader, "http://127.0.0.1:" + std::to_string(server.port()) + "/f", path,
                                            record);
    ASSERT_NE(handle, nullptr);
    // Progress shows that the transfer is under way; cancelling earlier might only test a download
    // that had not begun.
    ASSERT_TRUE(record->waitForProgress());
    EXPECT_TRUE(handle->cancel());
    const int progressAtCancel = record->progressCount();
    // The flag is set before notify, so the woken handler finds its condition true.
    release = true;
    server.notify();
    ASSERT_TRUE(tovi::test::waitForDownloadThreads());
    // cancel never waits for a callback, so one the thread was delivering may still have counted.
    EXPECT_LE(record->progressCount(), progressAtCancel + 1);
    EXPECT_EQ(record->completionCount(), 0);
    EXPECT_EQ(ToviUtil::md5File(path), ToviUtil::md5String(body));
    // A second cancel, after the transfer has ended, is harmless and returns true as well.
    EXPECT_TRUE(handle->cancel());
}

// No lock is held while a callback runs: a progress callback may cancel its own download, and a
// cancel from another thread returns while a callback of that download is still running. Either
// way nothing of that download is called afterwards, and its transfer still runs to its end.
TEST(ToviDownloadImpl, CancelNeverWaitsForACallback) {
    struct Case {
        const char* name;
        bool fromItsOwnCallback;
    };
    const Case cases[] = {
        {"cancelled by its own progress callback", true},
        {"cancelled from another thread while its progress callback runs", false},
    };
    const std::string body = patternBytes(600 * 1000, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> release{false};
        RawHttpServer server([&](RawHttpServer::Connection& connection) {
            connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
            // A small first piece may cause progress calls before the release. The callback only
            // counts those, since the handle may not be set yet.
            connection.send(body.substr(0, 1000));
            connection.waitUntil([&] { return release.load(); });
            connection.send(body.substr(1000));
        });
        TempDir dir;
        const std::string path = dir.file("f.zip");
        ToviDownloadImpl downloader;
        // The handle, for the callback: set before the server sends more than its first piece.
        auto handle = std::make_shared<std::shared_ptr<VELKDownloadTaskProtocol>>();
        std::mutex mutex;
        std::condition_variable changed;
        int calls = 0;           // guarded by mutex
        int callsAtCancel = -1;  // guarded by mutex: the calls made when cancel had returned
        bool inside = false;     // guarded by mutex: the first call after the release is running
        bool mayReturn = false;  // guarded by mutex
        std::atomic<int> completions{0};
        std::shared_ptr<VELKDownloadTaskProtocol> started = downloader.downloadWithUrl(
            "http://127.0.0.1:" + std::to_string(server.port()) + "/f", path, VELKDownloadPriority{},
            [&](int, int) {
                std::unique_lock<std::mutex> lock(mutex);
                ++calls;
                // Only the first call after the release goes on to the cancel scenario. Any later
                // call has already been counted above and returns, so an unwanted one shows up as
                // calls exceeding callsAtCancel.
                if (!release.load() || inside) return;
                inside = true;
                changed.notify_all();
                if (c.fromItsOwnCallback) {
                    std::shared_ptr<VELKDownloadTaskProtocol> self = *handle;
                    // Releases the test's own mutex around cancel, so that only a lock inside the
                    // downloader could make it hang.
                    lock.unlock();
                    self->cancel();
                    lock.lock();
                    callsAtCancel = calls;
                    return;
                }
                // Held inside the callback until the test has seen cancel return (or given up).
                changed.wait_for(lock, tovi::test::kHangGuard, [&] { return mayReturn; });
            },
            [&](int, std::shared_ptr<ToviError>) { ++completions; });
        ASSERT_NE(started, nullptr);
        *handle = started;
        // Set after the handle was stored. The atomic store and load order the two, so a callback
        // that sees release as true also sees the handle.
        release = true;
        server.notify();
        {
            // Waits until the callback is really running; cancelling before that would not show
            // whether cancel waits for it.
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, tovi::test::kHangGuard, [&] { return inside; }));
        }
        if (!c.fromItsOwnCallback) {
            // Runs on another thread so that a cancel that blocks turns into a failed expectation
            // after the time limit, not into a hung test.
            auto cancelled = std::async(std::launch::async, [&] { return started->cancel(); });
            const bool returned = cancelled.wait_for(tovi::test::kHangGuard) == std::future_status::ready;
            EXPECT_TRUE(returned) << "cancel waited for the running callback";
            {
                std::lock_guard<std::mutex> lock(mutex);
                callsAtCancel = calls;
                // The callback is let go before get() is called. If cancel did wait for the
                // callback, get() in the other order would wait for good.
                mayReturn = true;
                changed.notify_all();
            }
            EXPECT_TRUE(cancelled.get());
        }
        ASSERT_TRUE(tovi::test::waitForDownloadThreads());
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Exact here, unlike the allowance of one call in the previous test: the single
            // running callback was counted before cancel was called, so nothing may be added.
            EXPECT_EQ(calls, callsAtCancel);
        }
        EXPECT_EQ(completions, 0);
        EXPECT_EQ(ToviUtil::md5File(path), ToviUtil::md5String(body));
    }
}

TEST(ToviDownloadImpl, CancelledFailureStillRemovesTheFile) {
    std::atomic<bool> release{false};
    RawHttpServer server([&](RawHttpServer::Connection& c) {
        // Announces 100000 bytes but sends 5000, so closing the connection after the release
        // leaves the body 95000 bytes short and the transfer fails.
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'x'));
        c.waitUntil([&] { return release.load(); });
    });
    TempDir dir;
    ToviDownloadImpl downloader;
    auto record = std::make_shared<DownloadRecord>();
    auto handle = tovi::test::startDownload(downloader, "http://127.0.0.1:" + std::to_string(server.port()) + "/",
                                            dir.file("f"), record);
    ASSERT_TRUE(record->waitForProgress());
    handle->cancel();
    release = true;
    server.notify();  // the server closes early
    ASSERT_TRUE(tovi::test::waitForDownloadThreads());
    // Cancelling silences the report of the failure but not the clean-up, so the partial file must
    // still go.
    EXPECT_EQ(record->completionCount(), 0);
    EXPECT_FALSE(ToviUtil::fileExistsAtPath(dir.file("f"), nullptr));
}

// A download of a path that an earlier transfer, held mid-body, still writes: the newer file stays
// as delivered whatever the earlier transfer's server does afterwards. The earlier download is
// stopped; cancelled, it reports nothing, otherwise it fails with no response.
TEST(ToviDownloadImpl, ANewerDownloadOfThePathSupersedesTheEarlierTransfer) {
    struct Case {
        const char* name;
        bool cancelFirst;
        bool firstServerFinishes;
    };
    const Case cases[] = {
        {"cancelled, its server then sends the rest", true, true},
        {"cancelled, its server then breaks off", true, false},
        {"not cancelled, its server then sends the rest", false, true},
    };
    // The two bodies differ in length and in pattern, so bytes of the earlier transfer that
    // slipped into the newer file would change its MD5.
    const std::string first = patternBytes(400 * 1000, 7);
    const std::string second = patternBytes(300 * 1000, 8);
    auto head = [](const std::string& body) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> release{false};
        RawHttpServer server([&](RawHttpServer::Connection& connection) {
            // The connection for /first stays in its wait while /second is served, so both
            // transfers are open at the same time on one server.
            if (connection.target() == "/second") {
                connection.send(head(second) + second);
                return;
            }
            connection.send(head(first) + first.substr(0, first.size() / 2));
            connection.waitUntil([&] { return release.load(); });
            if (c.firstServerFinishes) connection.send(first.substr(first.size() / 2));
        });
        const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
        TempDir dir;
        const std::string path = dir.file("f.zip");
        ToviDownloadImpl downloader;
        auto earlier = std::make_shared<DownloadRecord>();
        auto handle = tovi::test::startDownload(downloader, base + "/first", path, earlier);
        ASSERT_NE(handle, nullptr);
        // Guarantees that the earlier transfer is already receiving its body before the second
        // download claims the path.
        ASSERT_TRUE(earlier->waitForProgress());
        if (c.cancelFirst) {
            EXPECT_TRUE(handle->cancel());
        }

        auto later = std::make_shared<DownloadRecord>();
        tovi::test::startDownload(downloader, base + "/second", path, later);
        ASSERT_TRUE(later->waitForCompletion());
        EXPECT_EQ(later->code, 200);
        EXPECT_EQ(later->error, nullptr);
        // Checked once while the earlier transfer is still held and again after it has ended,
        // since its late writes or its clean-up could damage the file.
        EXPECT_EQ(ToviUtil::md5File(path), ToviUtil::md5String(second));

        release = true;
        server.notify();
        ASSERT_TRUE(tovi::test::waitForDownloadThreads());
        EXPECT_EQ(ToviUtil::md5File(path), ToviUtil::md5String(second));
        EXPECT_EQ(later->completionCount(), 1);
        if (c.cancelFirst) {
            EXPECT_EQ(earlier->completionCount(), 0);
        } else {
            // Its server sends the whole body in this case, so the failure can only come from
            // having been superseded.
            expectNoResponse(*earlier);
        }
    }
}

// Whatever a callback throws stays on the download thread, and the download still ends with one
// completion, the file removed.
TEST_F(ServedFiles, ThrowingCallbacksDoNotEscapeTheDownloadThread) {
    const std::string path = dir_.file("f.zip");
    ToviDownloadImpl downloader;
    std::atomic<int> completions{0};
    std::atomic<int> code{0};
    auto handle = downloader.downloadWithUrl(
        server_.url("/file.zip"), path, VELKDownloadPriority{}, [](int, int) { throw std::runtime_error("progress"); },
        [&](int c, std::shared_ptr<ToviError>) {
            code = c;
            ++completions;
        });
    ASSERT_TRUE(tovi::test::waitForDownloadThreads());
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(code, -1);
    EXPECT_FALSE(ToviUtil::fileExistsAtPath(path, nullptr));

    std::atomic<int> calls{0};
    // An exception from the completion comes after the file is finished. It must neither cause a
    // second completion nor remove the file.
    downloader.downloadWithUrl(server_.url("/file.zip"), path, VELKDownloadPriority{}, nullptr,
                               [&](int, std::shared_ptr<ToviError>) {
                                   ++calls;
                                   // An int is thrown because a handler that catches only
                                   // std::exception would let it through and end the process.
                                   throw 42;
                               });
    ASSERT_TRUE(tovi::test::waitForDownloadThreads());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ToviUtil::md5File(path), ToviUtil::md5String(body_));
}

// Download threads block SIGPIPE for themselves; the process keeps the disposition it had.
TEST_F(ServedFiles, BlocksSigpipeOnlyOnTheDownloadThread) {
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &before), 0);
    // Starts at -1, which sigismember would not give for a valid query, so a callback that never
    // ran cannot pass for a result.
    std::atomic<int> blockedOnDownloadThread{-1};
    ToviDownloadImpl downloader;
    downloader.downloadWithUrl(server_.url("/file.zip"), dir_.file("f"), VELKDownloadPriority{},
                               [&](int, int) {
                                   sigset_t mask;
                                   // With a null set, pthread_sigmask changes nothing and only
                                   // reports the calling thread's mask; the first argument is then
                                   // ignored.
                                   pthread_sigmask(SIG_BLOCK, nullptr, &mask);
                                   blockedOnDownloadThread = sigismember(&mask, SIGPIPE);
                               },
                               nullptr);
    ASSERT_TRUE(tovi::test::waitForDownloadThreads());
    EXPECT_EQ(blockedOnDownloadThread, 1);
    struct sigaction after {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &after), 0);
    // Both halves matter: the handler of the whole process is unchanged, and the checks below show
    // that the block did not spread to the test's thread.
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
}

// Many downloads at once, each with its own outcome. (Served by the raw server: the client
// library's server thread pool is not built for the thread sanitizer.)
TEST(ToviDownloadImpl, RunsManyDownloadsAtOnce) {
    constexpr int kCount = 24;
    const std::string body = patternBytes(1000 * 1000 + 3);
    RawHttpServer server([&](RawHttpServer::Connection& c) {
        const std::string target = c.target();
        if (target == "/file.zip") {
            c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        } else if (target == "/to-file") {
            c.send("HTTP/1.1 302 Found\r\nLocation: /file.zip\r\n\r\n");
        } else {
            c.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        }
    });
    TempDir dir;
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    ToviDownloadImpl downloader;
    std::vector<std::shared_ptr<DownloadRecord>> records;
    std::vector<std::thread> starters;
    // All records exist before the first thread starts. The threads only read the vector, so it
    // cannot move its elements under them.
    for (int i = 0; i < kCount; ++i) records.push_back(std::make_shared<DownloadRecord>());
    for (int i = 0; i < kCount; ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        starters.emplace_back([&, i] {
            // Each remainder of three has its own outcome: 0 is missing, 1 is served directly and
            // 2 is redirected, giving eight downloads of each kind. Each writes its own path, so
            // none supersedes another.
            const char* path = i % 3 == 0 ? "/missing.zip" : i % 3 == 1 ? "/file.zip" : "/to-file";
            tovi::test::startDownload(downloader, base + path, dir.file("many/" + std::to_string(i)), records[i]);
        });
    }
    // The starters are joined first, so all downloads have been asked for before their completions
    // are awaited.
    for (std::thread& t : starters) t.join();
    for (auto& record : records) ASSERT_TRUE(record->waitForCompletion());
    ASSERT_TRUE(tovi::test::waitForDownloadThreads());
    for (int i = 0; i < kCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i]->completionCount(), 1);
        const std::string path = dir.file("many/" + std::to_string(i));
        if (i % 3 == 0) {
            EXPECT_EQ(records[i]->code, 404);
            EXPECT_FALSE(ToviUtil::fileExistsAtPath(path, nullptr));
        } else {
            EXPECT_EQ(records[i]->code, 200);
            EXPECT_EQ(ToviUtil::md5File(path), ToviUtil::md5String(body));
        }
    }
}

// The download scheduler starts the next queued download from the thread of a completion.
TEST_F(ServedFiles, ACompletionMayStartTheNextDownload) {
    ToviDownloadImpl downloader;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> codes;
    // Held as a std::function so that the lambda can call itself by name. It is captured by
    // reference and must outlive the last completion, hence the waits further down.
    std::function<void(int)> startNext = [&](int index) {
        downloader.downloadWithUrl(server_.url(index % 2 ? "/missing.zip" : "/file.zip"),
                                   dir_.file("chain/" + std::to_string(index)), VELKDownloadPriority{}, nullptr,
                                   [&, index](int code, std::shared_ptr<ToviError>) {
                                       {
                                           // The lock covers only the push. Starting the next
                                           // download while holding it could block that download's
                                           // completion, which needs the same mutex.
                                           std::lock_guard<std::mutex> lock(mutex);
                                           codes.push_back(code);
                                       }
                                       changed.notify_all();
                                       // Index 0 starts 1, 1 starts 2, 2 starts 3, and 3 starts
                                       // none, which makes four codes. Even indexes fetch the file
                                       // and odd ones the missing page, so the codes alternate
                                       // between 200 and 404.
                                       if (index < 3) startNext(index + 1);
                                   });
    };
    startNext(0);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return codes.size() == 4; }));
    }
    // The last code is pushed while its completion is still running, so the threads must also end
    // before the locals they use go away.
    ASSERT_TRUE(tovi::test::waitForDownloadThreads());
    EXPECT_EQ(codes, (std::vector<int>{200, 404, 200, 404}));
    EXPECT_EQ(ToviUtil::md5File(dir_.file("chain/2")), ToviUtil::md5String(body_));
}

// A full disk, simulated with a file size limit in a child process: the transfer fails, the
// partial file is removed and the completion says no response.
TEST_F(ServedFiles, AFullDiskFailsTheDownloadAndRemovesThePartialFile) {
    const std::string path = dir_.file("full/file.zip");
    // The limit of 65536 bytes is far below the 3000017 of the body, so writing fails midway. It
    // applies to a whole process, and setting it here would disturb the other tests.
    tovi::test::ChildProcess child(
        {tovi::test::helperPath("tovi_download_child"), "fsize", "65536", server_.url("/file.zip"), path});
    EXPECT_EQ(child.readLine(60000), "progress\n");
    EXPECT_EQ(child.readLine(60000), "completion -1 ToviErrorDomain -1 no response\n");
    // Lines come with their line break, so an empty string is not a blank line but means that
    // nothing followed: there was just one completion.
    EXPECT_EQ(child.readLine(60000), "");
    EXPECT_EQ(child.wait(), 0);
    EXPECT_FALSE(ToviUtil::fileExistsAtPath(path, nullptr));
    EXPECT_TRUE(ToviUtil::isDirectory(dir_.file("full")));
}

// A process that ends (as a library unload would) while a download still runs: the download is
// stopped, its completion comes, its file is removed, and the process exits without hanging.
TEST(ToviDownloadImpl, EndingTheProcessStopsRunningDownloads) {
    RawHttpServer server([](RawHttpServer::Connection& c) {
        // At 100 bytes each 20 milliseconds the 100000000 bytes would take over five hours, so a
        // completion can only come from the download being stopped. The loop ends when the client
        // is gone or the server itself shuts down.
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n");
        while (!c.stopping() && c.send(std::string(100, 'x'))) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    TempDir dir;
    const std::string path = dir.file("slow.zip");
    tovi::test::ChildProcess child({tovi::test::helperPath("tovi_download_child"), "unload",
                                    "http://127.0.0.1:" + std::to_string(server.port()) + "/slow", path});
    EXPECT_EQ(child.readLine(60000), "progress\n");
    // This line comes before the completion, which shows that the download was still running when
    // the child began to return.
    EXPECT_EQ(child.readLine(60000), "returning\n");
    EXPECT_EQ(child.readLine(60000), "completion -1 ToviErrorDomain -1 no response\n");
    EXPECT_EQ(child.readLine(60000), "");
    // A normal exit status rules out a crash while the download thread and the process were ending
    // together.
    EXPECT_EQ(child.wait(), 0);
    EXPECT_FALSE(ToviUtil::fileExistsAtPath(path, nullptr));
}

}  // namespace
