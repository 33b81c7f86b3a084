#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "net/HttpFetch.h"
#include "support/TestHttpServer.h"

namespace {

using tovi::HttpClient;
using tovi::HttpFetch;
using tovi::HttpFetchResult;
using tovi::HttpTarget;
using tovi::test::TestHttpServer;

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
        if (!c.valid) continue;
        EXPECT_EQ(target.secure, c.secure);
        EXPECT_EQ(target.host, c.host);
        EXPECT_EQ(target.port, c.port);
        EXPECT_EQ(target.target, c.target);
    }
}

TEST(HttpFetch, FollowsRedirectsAndReadsOnlyTheFinalBody) {
    TestHttpServer server;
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
    EXPECT_EQ(asked, (std::vector<std::string>{host + "/start", host + "/next?x=1"}));

    body.clear();
    result = fetch(server.url("/missing"), &body);
    EXPECT_EQ(result.head.status, 404);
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
    EXPECT_EQ(result.head.status, 200);
    EXPECT_FALSE(result.bodyComplete);
    EXPECT_EQ(result.failure, tovi::HttpFailure::Aborted);
    EXPECT_LT(body.size(), size_t{1} << 20);
}

TEST(HttpFetch, GivesUpAfterTwentyRedirectsOrWhenStopped) {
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
    EXPECT_EQ(served.load(), HttpFetch::kMaxRedirects + 1);

    int clients = 0;
    result = HttpFetch::get(
        targetOf(server.url("/loop")),
        [&clients](const HttpTarget& target, int) {
            ++clients;
            return std::make_shared<HttpClient>(target, nullptr);
        },
        [&clients] { return clients == 3; }, nullptr, nullptr);
    EXPECT_EQ(result.head.status, 0);
    EXPECT_EQ(clients, 3);
}

}  // namespace
