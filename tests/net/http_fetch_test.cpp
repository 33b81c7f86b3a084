/*
 * Runs HttpFetch::get against a local TestHttpServer and checks what it reports about redirects,
 * stopped transfers and failures. The fetch() helper supplies the callbacks: one makes a client
 * for a target, one takes in body bytes, and their captures show a test which targets were asked
 * for and what reached the receiver. Two tests need no server: one parses URLs into an HttpTarget,
 * the other builds HttpFetchResult values by hand and checks the text made from them. The server
 * tests register their routes before start() and read the port after it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "net/HttpFetch.h"
#include "support/TestHttpServer.h"

namespace {

using tovi::HttpClient;
using tovi::HttpFailure;
using tovi::HttpFetch;
using tovi::HttpFetchResult;
using tovi::HttpTarget;
using tovi::test::TestHttpServer;

// A bad URL is reported with EXPECT because gtest's ASSERT macros return without a value, which
// does not compile in a function that returns one. The test then goes on with whatever target
// holds.
HttpTarget targetOf(const std::string& url) {
    HttpTarget target;
    EXPECT_TRUE(tovi::targetForUrl(url, &target)) << url;
    return target;
}

// Fetches with a fresh client per request, recording the targets asked for.
HttpFetchResult fetch(const std::string& url, std::string* body, std::vector<std::string>* asked = nullptr,
                      size_t stopAfter = SIZE_MAX) {
    return HttpFetch::get(
        targetOf(url),
        [asked](const HttpTarget& target, int) {
            if (asked) asked->push_back(target.host + ":" + std::to_string(target.port) + target.target);
            return std::make_shared<HttpClient>(target, nullptr);
        },
        nullptr,
        [body, stopAfter](const char* data, size_t size) {
            // The whole piece is appended before the limit is checked, so body can end up longer
            // than stopAfter.
            body->append(data, size);
            return body->size() < stopAfter;
        },
        nullptr);
}

TEST(HttpTarget, ReadsUrlsAsTheDownloaderDoes) {
    struct Case {
        std::string url;
        bool valid;
        bool secure;
        std::string host;
        int port;
        std::string target;
    };
    const std::vector<Case> cases = {
        {"http://h/a?b", true, false, "h", 80, "/a?b"},
        {"https://h:8443", true, true, "h", 8443, "/"},
        {"https://h?q=1", true, true, "h", 443, "/?q=1"},
        {"ftp://h/x", true, false, "h", 80, "/x"},
        {"HTTPS://h/x", true, false, "h", 80, "/x"},
        {"h:81/x", true, false, "h", 81, "/x"},
        {"http://[::1]:82/", true, false, "::1", 82, "/"},
        {"http://u@h/", false, false, "", 0, ""},
        {"http:///x", false, false, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        HttpTarget target;
        ASSERT_EQ(tovi::targetForUrl(c.url, &target), c.valid);
        // Rows for refused URLs hold placeholder fields, so there is nothing more to compare.
        if (!c.valid) continue;
        EXPECT_EQ(target.secure, c.secure);
        EXPECT_EQ(target.host, c.host);
        EXPECT_EQ(target.port, c.port);
        EXPECT_EQ(target.target, c.target);
    }
}

TEST(HttpFetch, FollowsRedirectsAndReadsOnlyTheFinalBody) {
    TestHttpServer server;
    // The redirect has a body of its own, so if its bytes reached the receiver, body would no
    // longer equal "final".
    server.server().Get("/start", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/next?x=1");
        res.set_content("redirect body", "text/plain");
    });
    server.server().Get("/next", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("final", "text/plain");
    });
    server.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("error page", "text/plain");
    });
    ASSERT_TRUE(server.start());
    const std::string host = "127.0.0.1:" + std::to_string(server.port());

    std::string body;
    std::vector<std::string> asked;
    HttpFetchResult result = fetch(server.url("/start"), &body, &asked);
    EXPECT_EQ(result.head.status, 200);
    EXPECT_TRUE(result.bodyComplete);
    EXPECT_EQ(body, "final");
    // The relative Location keeps the host and port of the first request, and its query is part of
    // the second target.
    EXPECT_EQ(asked, (std::vector<std::string>{host + "/start", host + "/next?x=1"}));

    // The receiver appends, so without this the "final" of the first fetch would still be there.
    body.clear();
    result = fetch(server.url("/missing"), &body);
    EXPECT_EQ(result.head.status, 404);
    // The flag is true although the receiver got no bytes, so a caller has to look at the status
    // as well.
    EXPECT_TRUE(result.bodyComplete);
    EXPECT_EQ(body, "");  // an error page is never read
}

TEST(HttpFetch, AReceiverThatStopsLeavesTheBodyIncomplete) {
    TestHttpServer server;
    server.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(1 << 20, 'b'), "application/octet-stream");
    });
    ASSERT_TRUE(server.start());
    std::string body;
    HttpFetchResult result = fetch(server.url("/big"), &body, nullptr, 1000);
    // An abort leaves the status at 200; bodyComplete and failure are what tell a cut-off body
    // from a whole one.
    EXPECT_EQ(result.head.status, 200);
    EXPECT_FALSE(result.bodyComplete);
    EXPECT_EQ(result.failure, tovi::HttpFailure::Aborted);
    // The exact size depends on how the bytes were split up on arrival, so the check is just that
    // less than the full 1,048,576 bytes came through.
    EXPECT_LT(body.size(), size_t{1} << 20);
}

TEST(HttpFetch, GivesUpAfterTwentyRedirectsOrWhenStopped) {
    // The handler counts on a server thread while the test reads the value here, hence the atomic.
    std::atomic<int> served{0};
    TestHttpServer server;
    server.server().Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
        ++served;
        res.set_redirect("/loop");
    });
    ASSERT_TRUE(server.start());
    std::string body;
    HttpFetchResult result = fetch(server.url("/loop"), &body);
    EXPECT_EQ(result.head.status, 0);
    // The first request is not a redirect, so a limit of 20 means 21 requests: the answer to the
    // last one is refused, and redirects stays at the limit.
    EXPECT_EQ(served.load(), HttpFetch::kMaxRedirects + 1);
    EXPECT_EQ(result.failure, tovi::HttpFailure::Redirect);
    EXPECT_EQ(result.failureText, "too many redirects");
    EXPECT_EQ(result.redirects, HttpFetch::kMaxRedirects);

    int clients = 0;
    // The stop callback turns true once the third client has been made, and the fetch has to end
    // before a fourth. No receiver is needed, as this route answers with nothing but redirects.
    result = HttpFetch::get(
        targetOf(server.url("/loop")),
        [&clients](const HttpTarget& target, int) {
            ++clients;
            return std::make_shared<HttpClient>(target, nullptr);
        },
        [&clients] { return clients == 3; }, nullptr, nullptr);
    EXPECT_EQ(result.head.status, 0);
    EXPECT_EQ(clients, 3);
    EXPECT_EQ(result.failure, tovi::HttpFailure::Interrupted);
    EXPECT_EQ(result.failureText, "stopped");
}

// The words a log line gets for a fetch without a usable response: never a target, so never a
// query; the server a redirect led to when it is another one.
TEST(HttpFetch, AFailureReasonNamesTheServerARedirectLedTo) {
    const HttpTarget origin{false, "a.example", 80, "/f?token=secret"};
    // Builds the result of a failed fetch directly, so the wording can be tested without provoking
    // real time-outs or TLS errors.
    auto ended = [](HttpFailure failure, const std::string& text, HttpTarget last, int redirects) {
        HttpFetchResult result;
        result.failure = failure;
        result.failureText = text;
        result.last = std::move(last);
        result.redirects = redirects;
        return result;
    };
    struct Case {
        const char* name;
        HttpFetchResult result;
        std::string reason;
    };
    // The "(at ...)" part depends on the server, not on the redirect count: three redirects within
    // a.example:80 add nothing, while a change from HTTP to HTTPS on the same host does. A default
    // port is left out, so 443 is not shown but 8443 is.
    const std::vector<Case> cases = {
        {"at the origin", ended(HttpFailure::TimedOut, "read timed out", origin, 0), "read timed out"},
        {"redirected on the same server", ended(HttpFailure::Read, "connection closed early",
                                                {false, "a.example", 80, "/g?token=secret"}, 3),
         "connection closed early"},
        {"redirected to another server",
         ended(HttpFailure::Tls, "TLS handshake: hostname mismatch", {true, "cdn.example", 8443, "/x?sig=1"}, 2),
         "TLS handshake: hostname mismatch (at https://cdn.example:8443 after 2 redirects)"},
        {"redirected once to the same host over TLS",
         ended(HttpFailure::Connect, "connect: Connection refused", {true, "a.example", 443, "/f"}, 1),
         "connect: Connection refused (at https://a.example after 1 redirect)"},
        {"an answer that is no HTTP", ended(HttpFailure::Protocol, "malformed status line", origin, 0),
         "unreadable response: malformed status line"},
        {"a transfer coding never offered", ended(HttpFailure::Decode, "unsupported transfer coding", origin, 0),
         "unreadable response: unsupported transfer coding"},
        {"no words at all", ended(HttpFailure::None, "", origin, 0), "no response"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reason = HttpFetch::failureReason(origin, c.result);
        EXPECT_EQ(reason, c.reason);
        // The queries in the rows contain "secret" or "sig=", so either word in the reason means
        // that part of a target got into it.
        EXPECT_EQ(reason.find("secret"), std::string::npos);
        EXPECT_EQ(reason.find("sig="), std::string::npos);
    }
}

}  // namespace
