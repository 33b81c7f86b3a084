/*
 * Checks URL splitting and request text as plain functions, whole downloads against local servers,
 * and stop() on a Downloader driven directly. The download tests script a server's answer, run the
 * download to its end, and then compare the completion code, the stored file and the requests the
 * server saw. Reading a RawHttpServer's request list afterwards needs no further waiting, since it
 * records a request before answering it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "defaults/download/Downloader.h"
#include "net/HttpClient.h"
#include "defaults/download/DownloadTestSupport.h"
#include "defaults/download/RawHttpServer.h"
#include "support/CompressedBody.h"
#include "support/TestHttpServer.h"
#include "support/TestSupport.h"
#include "tovi/ToviUtil.h"

namespace {

using tovi::Downloader;
using tovi::HttpClient;
using tovi::test::compressed;
using tovi::test::RawHttpServer;
using tovi::test::TempDir;

// A xorshift generator with a fixed start, so each call yields the same bytes and a shorter body
// is a prefix of a longer one. The start must not be 0, which the shifts and XORs would leave at
// 0.
std::string patternBody(size_t size) {
    std::string body(size, '\0');
    uint32_t x = 2463534242u;
    for (char& c : body) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return body;
}

// Frames a body as HTTP chunks: size in hex, CRLF, data, CRLF, with a zero chunk at the end. For
// 300,000 bytes in blocks of 7000 that is 42 chunks headed 1b58 and one of 6000 bytes headed 1770.
// An empty body gives just the last chunk. blockSize must not be 0, or the loop would not advance.
std::string chunked(const std::string& body, size_t blockSize) {
    std::string out;
    char size[32];
    for (size_t i = 0; i < body.size(); i += blockSize) {
        std::string part = body.substr(i, blockSize);
        std::snprintf(size, sizeof(size), "%zx", part.size());
        out += std::string(size) + "\r\n" + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// Ends a chunked body with a trailer field instead of the bare last chunk.
std::string withTrailer(std::string chunkedBody) {
    // Expects text that ends in "0\r\n\r\n". Cutting two bytes removes the blank line, so the
    // field follows directly after "0\r\n" and brings its own blank line.
    chunkedBody.resize(chunkedBody.size() - 2);
    return chunkedBody + "X-Check: 1\r\n\r\n";
}

std::string localUrl(const RawHttpServer& server, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

TEST(Downloader, SplitsUrlsIntoHostAndPath) {
    struct Case {
        std::string url, hostAndPort, path;
    };
    const std::vector<Case> cases = {
        {"http://h:81/a/b.zip?x=1", "h:81", "/a/b.zip?x=1"},
        {"https://cdn.example", "cdn.example", "/"},
        {"https://cdn.example/", "cdn.example", "/"},
        {"http://h/a#frag", "h", "/a#frag"},
        {"http://h?x=1", "h", "/?x=1"},
        {"http://h#f", "h", "/#f"},
        {"http://[::1]:8080/p", "[::1]:8080", "/p"},
        {"h/x", "h", "/x"},
        {"ab", "ab", "/"},
        {"", "", "/"},
        {"a://b://c/d", "b:", "//c/d"},
    };
    for (const Case& c : cases) {
        // Preset to "?" because an empty host is a valid result: an output that SplitUrl left
        // alone would otherwise pass for the empty URL.
        std::string hostAndPort = "?", path = "?";
        Downloader::SplitUrl(c.url, &hostAndPort, &path);
        EXPECT_EQ(hostAndPort, c.hostAndPort) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
    }
}

TEST(Downloader, WritesTheRequestTargetAsTheClientLibraryDoes) {
    struct Case {
        std::string target, wire;
    };
    // '%' is left alone, so an existing %2F does not become %252F. Escaping CR and LF keeps the
    // target on the request line, where they would otherwise start a new header. The explicit
    // length of 4 keeps the NUL inside the string, which would end at "/a" without it.
    const std::vector<Case> cases = {
        {"/a/b.zip?x=1&y=%2F", "/a/b.zip?x=1&y=%2F"},
        {"/a b+c'd,e;f", "/a%20b%2Bc%27d%2Ce%3Bf"},
        {"/x\r\nHost: evil", "/x%0D%0AHost:%20evil"},
        {"/\xc3\xa9\x80\xff", "/%C3%A9%80%FF"},
        {std::string("/a\0b", 4), "/a%00b"},
        {"/~!$&()*=:@[]|\"<>{}`^\\\t#", "/~!$&()*=:@[]|\"<>{}`^\\\t#"},
    };
    for (const Case& c : cases) EXPECT_EQ(HttpClient::encodeTarget(c.target), c.wire) << c.target;
    // Port 81 appears in the Host header, while 443 with the first field true is left out as the
    // default port of https.
    EXPECT_EQ(HttpClient::requestText({false, "h", 81, "/a/b.zip?x=1"}),
              "GET /a/b.zip?x=1 HTTP/1.1\r\nAccept: */*\r\nConnection: close\r\nHost: h:81\r\n"
              "User-Agent: cpp-httplib/0.14.2\r\n\r\n");
    EXPECT_EQ(HttpClient::requestText({true, "cdn.example", 443, "/"}),
              "GET / HTTP/1.1\r\nAccept: */*\r\nConnection: close\r\nHost: cdn.example\r\n"
              "User-Agent: cpp-httplib/0.14.2\r\n\r\n");
}

// What reaches a server, byte for byte, for URLs of each shape.
TEST(Downloader, SendsExactlyTheRequestOnTheWire) {
    RawHttpServer server([](RawHttpServer::Connection& c) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    ASSERT_TRUE(server.listening());
    TempDir dir;
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string url, target, host;
    };
    // The ftp row is fetched over plain HTTP like the others: the scheme of the first URL does not
    // stop a download, whereas a redirect to ftp is refused in RefusesRedirectsToOtherSchemes. A
    // fragment is sent as part of the target, and a missing path becomes "/".
    const std::vector<Case> cases = {
        {"http://127.0.0.1:" + port + "/a/b.zip?x=1", "/a/b.zip?x=1", "127.0.0.1:" + port},
        {"http://127.0.0.1:" + port, "/", "127.0.0.1:" + port},
        {"http://127.0.0.1:" + port + "?x=1", "/?x=1", "127.0.0.1:" + port},
        {"ftp://127.0.0.1:" + port + "/pub/f.zip", "/pub/f.zip", "127.0.0.1:" + port},
        {"http://localhost:" + port + "/l", "/l", "localhost:" + port},
        {"http://127.0.0.1:" + port + "/a+b/\xc3\xa9;x,y'z?q=%2F%3D", "/a%2Bb/%C3%A9%3Bx%2Cy%27z?q=%2F%3D",
         "127.0.0.1:" + port},
        {"http://127.0.0.1:" + port + "/p#frag", "/p#frag", "127.0.0.1:" + port},
    };
    for (const Case& c : cases) {
        const size_t before = server.requestCount();
        auto record = tovi::test::runDownload(c.url, dir.file("out.bin"));
        EXPECT_EQ(record->code, 200) << c.url;
        // Fatal, because back() on an empty list would be undefined.
        ASSERT_EQ(server.requestCount(), before + 1) << c.url;
        EXPECT_EQ(server.requests().back(), "GET " + c.target + " HTTP/1.1\r\nAccept: */*\r\nConnection: close\r\nHost: " +
                                                 c.host + "\r\nUser-Agent: cpp-httplib/0.14.2\r\n\r\n")
            << c.url;
        EXPECT_EQ(tovi::test::readFile(dir.file("out.bin")), "ok") << c.url;
    }
}

TEST(Downloader, ReachesIpv6Hosts) {
    RawHttpServer server([](RawHttpServer::Connection& c) { c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv6"); },
                         true);
    // The server is not listening when its IPv6 socket cannot be set up, so a machine without ::1
    // skips the test instead of failing it.
    if (!server.listening()) GTEST_SKIP() << "no IPv6 loopback here";
    TempDir dir;
    const std::string port = std::to_string(server.port());
    auto record = tovi::test::runDownload("http://[::1]:" + port + "/six", dir.file("v6"));
    EXPECT_EQ(record->code, 200);
    ASSERT_EQ(server.requestCount(), 1u);
    // The brackets stay in the Host header; without them the port could not be told from the
    // address.
    EXPECT_NE(server.requests()[0].find("\r\nHost: [::1]:" + port + "\r\n"), std::string::npos);
    EXPECT_EQ(tovi::test::readFile(dir.file("v6")), "v6");
}

// One scripted answer and the outcome it must lead to. errorText is compared only for codes other
// than 200 and -1, because the -1 branch checks for "no response" itself; content counts only when
// fileKept is true. Progress is expected where an accepted 200 answer declares a nonzero
// Content-Length, as chunked bodies and bodies that run to the end of the stream give no total in
// advance.
struct ResponseCase {
    const char* name;
    std::string response;  // sent as is, then the connection is closed
    int code;              // of the completion
    std::string errorText;
    bool fileKept;
    std::string content;
    bool progress;  // whether any progress was reported
};

// Framing, content coding and malformed answers, each from a server that writes exactly these bytes.
// The request offers no content coding, so a body labelled with one is stored exactly as sent.
TEST(Downloader, ReadsEveryFramingAndRefusesBrokenResponses) {
    const std::string body = patternBody(300 * 1000);
    const std::string big = patternBody(2000);
    const std::string gzipBody = compressed(body, true);
    const std::string zlibBody = compressed(body, false);
    const std::string lengthOf = std::to_string(body.size());
    // Chunk sizes are hexadecimal, so "1000" in the cut-short row announces 4096 bytes; only 100
    // come, and the download fails. A declared length of 5 followed by ten bytes keeps "01234" and
    // ignores the rest. A body with neither length nor chunks ends where the connection closes, so
    // half a gzip stream counts as complete. The 404, 204 and 304 rows complete with their own
    // status and leave no file.
    const std::vector<ResponseCase> cases = {
        {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: " + lengthOf + "\r\n\r\n" + body, 200, "", true, body, true},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body, 7000), 200, "", true, body, false},
        {"chunked gzip with an extension and a trailer, kept as sent",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n5;ext=1\r\n" +
             gzipBody.substr(0, 5) + "\r\n" + withTrailer(chunked(gzipBody.substr(5), 999)),
         200, "", true, gzipBody, false},
        {"transfer-coded gzip", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunked(gzipBody, 999),
         -1, "no response", false, "", false},
        {"to the end of the stream", "HTTP/1.1 200 OK\r\n\r\n" + body, 200, "", true, body, false},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nServer: old\r\n\r\n" + big, 200, "", true, big, false},
        {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 4\n\nabcd", 200, "", true, "abcd", true},
        {"gzip, kept as sent",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gzipBody.size()) +
             "\r\n\r\n" + gzipBody,
         200, "", true, gzipBody, true},
        {"deflate, chunked, kept as sent",
         "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunked(zlibBody, 4096),
         200, "", true, zlibBody, false},
        {"x-gzip, kept as sent",
         "HTTP/1.1 200 OK\r\nContent-Encoding: x-gzip\r\nContent-Length: " + std::to_string(gzipBody.size()) +
             "\r\n\r\n" + gzipBody,
         200, "", true, gzipBody, true},
        {"identity coding", "HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\nContent-Length: 3\r\n\r\nabc", 200, "",
         true, "abc", true},
        {"empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, "", true, "", false},
        {"interim response first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", 200,
         "", true, "hi", true},
        {"longer than its length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n0123456789", 200, "", true, "01234",
         true},
        {"repeated equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 200, "", true,
         "abc", true},
        {"closed mid-body", "HTTP/1.1 200 OK\r\nContent-Length: " + lengthOf + "\r\n\r\n" + body.substr(0, 1000), -1,
         "no response", false, "", true},
        {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" + big.substr(0, 100), -1,
         "no response", false, "", false},
        {"no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", -1, "no response", false,
         "", false},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", -1,
         "no response", false, "", false},
        // Not decoded, so neither can fail: what the framing delivers is the file.
        {"half a gzip stream to the end of the stream",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + gzipBody.substr(0, gzipBody.size() / 2), 200, "",
         true, gzipBody.substr(0, gzipBody.size() / 2), false},
        {"labelled gzip but not gzip",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 10\r\n\r\n0123456789", 200, "", true,
         "0123456789", true},
        {"a coding the client does not know", "HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: 3\r\n\r\nabc",
         200, "", true, "abc", true},
        {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", -1,
         "no response", false, "", false},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\nabc", -1, "no response", false, "", false},
        {"huge header line", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(100 * 1000, 'x') + "\r\n\r\nabc", -1,
         "no response", false, "", false},
        {"too many header lines",
         [] {
             // The 2000 short lines, "X-0: v" to "X-1999: v", come to 20,890 bytes, far less than
             // the single oversized line of the row before, so this row is about the number of
             // lines and not their length.
             std::string r = "HTTP/1.1 200 OK\r\n";
             for (int i = 0; i < 2000; ++i) r += "X-" + std::to_string(i) + ": v\r\n";
             return r + "Content-Length: 1\r\n\r\na";
         }(),
         -1, "no response", false, "", false},
        {"folded header", "HTTP/1.1 200 OK\r\nX-A: 1\r\n  more\r\nContent-Length: 1\r\n\r\na", -1, "no response", false,
         "", false},
        {"malformed status line", "HTTP/1.1 20 OK\r\nContent-Length: 1\r\n\r\na", -1, "no response", false, "", false},
        {"not HTTP at all", "SSH-2.0-OpenSSH\r\n", -1, "no response", false, "", false},
        {"unasked protocol switch", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", -1, "no response", false,
         "", false},
        {"closed before answering", "", -1, "no response", false, "", false},
        {"closed inside the head", "HTTP/1.1 200 OK\r\nContent-Le", -1, "no response", false, "", false},
        {"404 with a page", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", 404,
         "Response.status = 404, response.reason = Not Found", false, "", false},
        {"status without reason", "HTTP/1.1 503\r\nContent-Length: 0\r\n\r\n", 503,
         "Response.status = 503, response.reason = ", false, "", false},
        {"reason with spaces", "HTTP/1.1 418 I'm a teapot \r\n\r\n", 418,
         "Response.status = 418, response.reason = I'm a teapot ", false, "", false},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, "Response.status = 204, response.reason = No Content",
         false, "", false},
        {"redirect without a location", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", 302,
         "Response.status = 302, response.reason = Found", false, "", false},
        {"not modified", "HTTP/1.1 304 Not Modified\r\nLocation: /elsewhere\r\n\r\n", 304,
         "Response.status = 304, response.reason = Not Modified", false, "", false},
    };
    for (const ResponseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each row sends the answer and closes the connection, which is what ends
        // a body that carries no length. The empty answer sends nothing at all before the close.
        RawHttpServer server([&](RawHttpServer::Connection& connection) { connection.send(c.response); });
        ASSERT_TRUE(server.listening());
        TempDir dir;
        // The download has to create the sub directory, and the last check of the loop expects it
        // to remain even when no file is kept.
        const std::string path = dir.file("sub/out.bin");
        auto record = tovi::test::runDownload(localUrl(server, "/file"), path);
        ASSERT_EQ(record->completionCount(), 1);
        EXPECT_EQ(record->code, c.code);
        // Fatal when an expected error is missing, because the branches below dereference it.
        ASSERT_TRUE(record->error || c.code == 200);
        if (c.code == 200) {
            EXPECT_EQ(record->error, nullptr);
        } else if (c.code == -1) {
            EXPECT_EQ(record->error->domain(), "ToviErrorDomain");
            EXPECT_EQ(record->error->code(), -1);
            // Comparing the whole map also shows that no other key is present. The two kinds of
            // failure differ in domain, code and key: "message" here, "LocalizedDescription" for a
            // status error.
            EXPECT_EQ(record->error->userInfo(), (ToviError::UserInfo{{"message", "no response"}}));
        } else {
            EXPECT_EQ(record->error->domain(), "com.tovi.error.downloader");
            EXPECT_EQ(record->error->code(), 1001);
            EXPECT_EQ(record->error->localizedDescription(), c.errorText);
            EXPECT_EQ(record->error->userInfo(), (ToviError::UserInfo{{"LocalizedDescription", c.errorText}}));
        }
        EXPECT_EQ(ToviUtil::fileExistsAtPath(path, nullptr), c.fileKept);
        if (c.fileKept) {
            // Comparing digests keeps a mismatch in a 300,000-byte body from flooding the test
            // output.
            EXPECT_EQ(ToviUtil::md5File(path), ToviUtil::md5String(c.content));
        }
        EXPECT_EQ(record->progressCount() > 0, c.progress);
        EXPECT_TRUE(ToviUtil::isDirectory(dir.file("sub")));
    }
}

// A file published as ".gz" and labelled with its coding, as a stock static server does for that
// extension: the request asks for no coding, so the file is stored as published and its digest is
// the publisher's.
TEST(Downloader, KeepsAGzipFileThatTheServerLabelsWithItsCoding) {
    const std::string tar = patternBody(200 * 1000);
    const std::string published = compressed(tar, true);
    struct Case {
        const char* label;
        bool chunked;
    };
    for (const Case& c : {Case{"gzip", false}, Case{"x-gzip", false}, Case{"gzip", true}}) {
        SCOPED_TRACE(std::string(c.label) + (c.chunked ? ", chunked" : ""));
        // The list is filled on a server thread and read on the test's, hence the mutex. Both are
        // declared before the server, so they outlive its handler.
        std::mutex mutex;
        std::vector<std::string> acceptEncodings;
        tovi::test::TestHttpServer server;
        server.server().Get("/pkg.tar.gz", [&](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                acceptEncodings.push_back(req.has_header("Accept-Encoding") ? req.get_header_value("Accept-Encoding")
                                                                            : "(none)");
            }
            res.set_header("Content-Encoding", c.label);
            if (!c.chunked) {
                res.set_content(published, "application/x-tar");
                return;
            }
            res.set_chunked_content_provider("application/x-tar", [&published](size_t offset, httplib::DataSink& sink) {
                // Called again with a growing offset. A body of 15,000 bytes would go out as 7000,
                // 7000 and 1000; at offset 15,000 n is 0, and done() ends the chunked body.
                const size_t n = std::min<size_t>(7000, published.size() - offset);
                if (n > 0) return sink.write(published.data() + offset, n);
                sink.done();
                return true;
            });
        });
        ASSERT_TRUE(server.start());
        TempDir dir;
        auto record = tovi::test::runDownload(server.url("/pkg.tar.gz"), dir.file("pkg.tar.gz"));
        EXPECT_EQ(record->code, 200);
        EXPECT_EQ(record->error, nullptr);
        EXPECT_EQ(ToviUtil::md5File(dir.file("pkg.tar.gz")), ToviUtil::md5String(published));
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(acceptEncodings, std::vector<std::string>{"(none)"});
    }
}

// Each server redirects `hops` times to itself, then answers 200.
TEST(Downloader, FollowsTwentyRedirectsAndNoMore) {
    struct Case {
        int redirects;
        int code;
        size_t requests;
    };
    // The limit counts redirects followed, so a download makes at most 21 requests. Counting from
    // 0, with 20 redirects requests 0 to 19 are redirected and request 20 gets the file; with 21,
    // request 20 is answered by yet another redirect, which is not followed, and the download ends
    // with -1.
    for (const Case& c : std::vector<Case>{{0, 200, 1}, {1, 200, 2}, {20, 200, 21}, {21, -1, 21}}) {
        SCOPED_TRACE(c.redirects);
        // Atomic because each connection runs on its own worker thread, and declared before the
        // server so that it outlives them.
        std::atomic<int> served{0};
        RawHttpServer server([&](RawHttpServer::Connection& connection) {
            int n = served++;
            if (n < c.redirects) {
                // n % 5 walks through the five statuses, so a run of 20 redirects uses each one
                // four times.
                static const char* kStatus[] = {"301 Moved Permanently", "302 Found", "303 See Other",
                                                "307 Temporary Redirect", "308 Permanent Redirect"};
                connection.send("HTTP/1.1 " + std::string(kStatus[n % 5]) + "\r\nLocation: /hop" + std::to_string(n + 1) +
                                "?n=" + std::to_string(n + 1) + "\r\nContent-Length: 5\r\n\r\nmoved");
            } else {
                connection.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
            }
        });
        TempDir dir;
        auto record = tovi::test::runDownload(localUrl(server, "/hop0"), dir.file("f"));
        EXPECT_EQ(record->code, c.code);
        EXPECT_EQ(server.requestCount(), c.requests);
        if (c.code == 200) {
            EXPECT_EQ(tovi::test::readFile(dir.file("f")), "done");  // no redirect body in the file
            // This Connection only parses the recorded head; with -1 as its descriptor it must not
            // send. After 20 redirects the expected target is "/hop20?n=20".
            EXPECT_EQ(RawHttpServer::Connection(server, -1, server.requests().back()).target(),
                      c.redirects ? "/hop" + std::to_string(c.redirects) + "?n=" + std::to_string(c.redirects) : "/hop0");
        } else {
            EXPECT_FALSE(ToviUtil::fileExistsAtPath(dir.file("f"), nullptr));
        }
    }
}

// The server answers each request with the same redirect, so the limit of 20 has to end the
// download: the first request and 20 followed ones make 21. A return to the same URL is not
// detected any sooner.
TEST(Downloader, GivesUpOnARedirectLoop) {
    RawHttpServer server([](RawHttpServer::Connection& c) {
        c.send("HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n");
    });
    TempDir dir;
    auto record = tovi::test::runDownload(localUrl(server, "/loop"), dir.file("f"));
    EXPECT_EQ(record->code, -1);
    EXPECT_EQ(tovi::test::errorText(record->error), "no response");
    EXPECT_EQ(server.requestCount(), 21u);
    EXPECT_FALSE(ToviUtil::fileExistsAtPath(dir.file("f"), nullptr));
}

// The Location's path and query reach the next server exactly as they were sent: a signed URL
// keeps its escapes. Relative references resolve against the request that got them.
TEST(Downloader, KeepsTheLocationOfARedirectByteForByte) {
    RawHttpServer final([](RawHttpServer::Connection& c) { c.send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsigned"); });
    // Holds escapes that decoding and encoding again could alter: the lower-case %e2%82%ac could
    // come back in upper case, and a decoded %26 or %23 would split the query or start a fragment.
    const std::string signedQuery = "/obj.zip?X-Credential=AK%2F2024%2Fus%2Fs3&X-Sig=ab%2Bc%3D%3D&n=%26%25%23&e=%e2%82%ac";
    struct Case {
        std::string location;
        std::string target;
    };
    // In the second row the dot segments of the path are resolved, /a/../b/./c to /b/c, while
    // %2e%2E in the query stays as it is. The third row takes its scheme from the request that was
    // redirected.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:" + std::to_string(final.port()) + signedQuery, signedQuery},
        {"http://127.0.0.1:" + std::to_string(final.port()) + "/a/../b/./c?q=%2e%2E", "/b/c?q=%2e%2E"},
        {"//127.0.0.1:" + std::to_string(final.port()) + "/scheme-relative", "/scheme-relative"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        RawHttpServer first([&](RawHttpServer::Connection& connection) {
            connection.send("HTTP/1.1 302 Found\r\nLocation: " + c.location + "\r\nContent-Length: 0\r\n\r\n");
        });
        const size_t before = final.requestCount();
        TempDir dir;
        auto record = tovi::test::runDownload(localUrl(first, "/start"), dir.file("f"));
        EXPECT_EQ(record->code, 200);
        ASSERT_EQ(final.requestCount(), before + 1);
        EXPECT_EQ(RawHttpServer::Connection(final, -1, final.requests().back()).target(), c.target);
        EXPECT_NE(final.requests().back().find("\r\nHost: 127.0.0.1:" + std::to_string(final.port()) + "\r\n"),
                  std::string::npos);
    }

    // A relative reference stays on the same server and directory.
    std::atomic<int> served{0};
    // The reference replaces the last path segment and the old query: "next.zip?t=%2F" against
    // "/dir/first.zip?old=1" gives "/dir/next.zip?t=%2F". The redirect declares no length, so its
    // body ends with the connection.
    RawHttpServer same([&](RawHttpServer::Connection& c) {
        if (served++ == 0) {
            c.send("HTTP/1.1 307 Temporary Redirect\r\nLocation: next.zip?t=%2F\r\n\r\n");
        } else {
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx");
        }
    });
    TempDir dir;
    auto record = tovi::test::runDownload(localUrl(same, "/dir/first.zip?old=1"), dir.file("f"));
    EXPECT_EQ(record->code, 200);
    ASSERT_EQ(same.requestCount(), 2u);
    EXPECT_EQ(RawHttpServer::Connection(same, -1, same.requests()[1]).target(), "/dir/next.zip?t=%2F");
}

TEST(Downloader, FollowsARedirectToAnotherServer) {
    const std::string body = patternBody(1 << 20);
    tovi::test::TestHttpServer target;
    target.server().Get("/real.zip", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/zip");
    });
    ASSERT_TRUE(target.start());
    tovi::test::TestHttpServer origin;
    origin.server().Get("/start", [&](const httplib::Request&, httplib::Response& res) {
        // The address is built when the request arrives; target has been started by then and,
        // being declared first, outlives origin.
        res.set_redirect(target.url("/real.zip"));
    });
    ASSERT_TRUE(origin.start());
    TempDir dir;
    auto record = tovi::test::runDownload(origin.url("/start"), dir.file("real.zip"));
    EXPECT_EQ(record->code, 200);
    EXPECT_EQ(record->error, nullptr);
    EXPECT_EQ(ToviUtil::md5File(dir.file("real.zip")), ToviUtil::md5String(body));
}

TEST(Downloader, RefusesRedirectsToOtherSchemes) {
    RawHttpServer server([](RawHttpServer::Connection& c) {
        c.send("HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/x\r\n\r\n");
    });
    TempDir dir;
    auto record = tovi::test::runDownload(localUrl(server, "/"), dir.file("f"));
    EXPECT_EQ(record->code, -1);
    // The Location is turned down before another request is made. Such a redirect completes with
    // -1, unlike one without a Location, which completes with its status 302.
    EXPECT_EQ(server.requestCount(), 1u);
}

// stop() wakes a transfer that would otherwise never end: the server keeps sending a byte now and
// then, so no read ever times out.
TEST(Downloader, StopEndsARunningTransferAndRemovesTheFile) {
    RawHttpServer server([](RawHttpServer::Connection& c) {
        // At one byte every 20 ms this length would take 2,000,000 seconds, so the transfer cannot
        // end by finishing.
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n");
        while (!c.stopping() && c.send("x")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    TempDir dir;
    const std::string path = dir.file("f");
    tovi::Downloader downloader(localUrl(server, "/slow"), path);
    std::atomic<int> progressed{0};
    downloader.progress = [&](long long, long long) { ++progressed; };
    // Download() blocks the test thread, so stop() has to come from another one. Waiting for the
    // first progress makes sure that it meets a transfer under way.
    std::thread stopper([&] {
        while (progressed == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        downloader.stop();
    });
    tovi::DownloadResult result = downloader.Download(downloader.requestPath, downloader.outputPath);
    // Destroying a std::thread that is still joinable ends the process, and the lambda uses locals
    // of this test, so the join has to come before the scope ends.
    stopper.join();
    EXPECT_FALSE(result);
    EXPECT_FALSE(ToviUtil::fileExistsAtPath(path, nullptr));
}

// A stop that comes while the connection is still being set up is not lost.
TEST(Downloader, StopBeforeTheTransferMeansNoRequest) {
    RawHttpServer server([](RawHttpServer::Connection& c) { c.send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"); });
    TempDir dir;
    tovi::Downloader downloader(localUrl(server, "/"), dir.file("f"));
    // No transfer exists yet at this point, so the downloader has to remember the stop until
    // Download() is called.
    downloader.stop();
    EXPECT_FALSE(downloader.Download(downloader.requestPath, downloader.outputPath));
    // The server counts complete request heads, so 0 shows that no request was sent, but not
    // whether a connection was opened.
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_FALSE(ToviUtil::fileExistsAtPath(dir.file("f"), nullptr));
}

}  // namespace
