// Numbers read from the wire (chunk sizes, Content-Length, status codes, ports in a Location):
// each one too large or too long is refused, never wrapped into a smaller one that frames the
// response differently from what the server sent.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "defaults/download/RawHttpServer.h"
#include "net/HttpClient.h"
#include "net/HttpFetch.h"
#include "support/CompressedBody.h"

namespace {

using tovi::HttpClient;
using tovi::HttpFailure;
using tovi::HttpTarget;
using tovi::test::compressed;
using tovi::test::RawHttpServer;

// Uses the loopback address as a literal, so no name lookup is involved.
HttpTarget localTarget(const RawHttpServer& server) { return HttpTarget{false, "127.0.0.1", server.port(), "/"}; }

// One raw response and what the client must make of it. The body is what reached the receiver,
// which can be filled even when the transfer fails: a body cut short by the close has already
// delivered "hello".
struct WireCase {
    const char* name;
    std::string response;  // sent as is, then the connection is closed
    bool complete;         // what Get returns
    int status;            // of the head it reports
    HttpFailure failure;
    std::string body;
    uint64_t lastTotal;  // the total of the last progress report (0: none)
};

// Sends raw bytes with oversized numbers around a five-byte body. The sizes are chosen so that a
// wrapped value would frame "hello" neatly and look like success. The chunk size limit is 2^60,
// hex 1 followed by fifteen zeros: exactly that is accepted as a size, one more is a Protocol
// failure.
TEST(HttpClient, RefusesWireNumbersThatWouldWrap) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    // The length is passed as text because 2^64 and above fit no integer type here, and it need
    // not match the body. For example, 18446744073709551621 is 2^64 + 5 and would wrap to 5, the
    // true size of "hello".
    auto withLength = [&](const std::string& length, const std::string& body) {
        return ok + "Content-Length: " + length + "\r\n\r\n" + body;
    };
    const std::vector<WireCase> cases = {
        // 2^60 + 5: read as 16 * 2^60 + 5, which is 5 modulo 2^64.
        {"chunk size past 2^64 that wraps to 5", chunked + "10000000000000005\r\nhello\r\n0\r\n\r\n", false, 200,
         HttpFailure::Protocol, "", 0},
        // 2^64: would wrap to 0, the last chunk, and "hello" would pass for a trailer.
        {"chunk size 2^64 that wraps to the last chunk", chunked + "10000000000000000\r\nhello\r\n0\r\n\r\n", false,
         200, HttpFailure::Protocol, "", 0},
        {"chunk size of seventeen f", chunked + "fffffffffffffffff\r\nhello\r\n0\r\n\r\n", false, 200,
         HttpFailure::Protocol, "", 0},
        {"chunk size just past the limit", chunked + "1000000000000001\r\nhello\r\n0\r\n\r\n", false, 200,
         HttpFailure::Protocol, "", 0},
        // Exactly the limit is a size: the chunk is then cut short by the close.
        {"chunk size of exactly the limit", chunked + "1000000000000000\r\nhello", false, 200, HttpFailure::Read,
         "hello", 0},
        {"chunk size with many leading zeros", chunked + "00000000000000000000000005\r\nhello\r\n0\r\n\r\n", true, 200,
         HttpFailure::None, "hello", 0},
        {"Content-Length 2^64", withLength("18446744073709551616", "hello"), false, 200, HttpFailure::Protocol, "", 0},
        {"Content-Length 2^64 + 5", withLength("18446744073709551621", "hello"), false, 200, HttpFailure::Protocol, "",
         0},
        {"Content-Length 2^65 + 5", withLength("36893488147419103237", "hello"), false, 200, HttpFailure::Protocol, "",
         0},
        {"Content-Length of twenty-five nines", withLength(std::string(25, '9'), "hello"), false, 200,
         HttpFailure::Protocol, "", 0},
        // The largest length there is: a number, so the body is then cut short by the close.
        {"Content-Length 2^64 - 1", withLength("18446744073709551615", "hello"), false, 200, HttpFailure::Read, "hello",
         UINT64_MAX},
        {"Content-Length with many leading zeros", withLength("0000000000000000000000000005", "hello"), true, 200,
         HttpFailure::None, "hello", 5},
        {"status of four digits", "HTTP/1.1 2000 OK\r\nContent-Length: 5\r\n\r\nhello", false, 0,
         HttpFailure::Protocol, "", 0},
        {"status with a leading zero", "HTTP/1.1 0200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 0,
         HttpFailure::Protocol, "", 0},
        {"status of twenty digits", "HTTP/1.1 20000000000000000200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 0,
         HttpFailure::Protocol, "", 0},
        {"status run into the reason", "HTTP/1.1 200OK\r\nContent-Length: 5\r\n\r\nhello", false, 0,
         HttpFailure::Protocol, "", 0},
        {"status below 100", "HTTP/1.1 099 Low\r\nContent-Length: 5\r\n\r\nhello", false, 0, HttpFailure::Protocol, "",
         0},
        {"version of two digits", "HTTP/1.10 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 0,
         HttpFailure::Protocol, "", 0},
    };
    // Each case gets its own server and client, so no connection or failure state carries over to
    // the next.
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler writes the response untouched; the server adds no framing of its own that
        // could hide the malformed part. It holds c by reference, which is fine because the server
        // ends with the iteration.
        RawHttpServer server([&](RawHttpServer::Connection& connection) { connection.send(c.response); });
        ASSERT_TRUE(server.listening());
        HttpClient client(localTarget(server), nullptr);
        std::string body;
        uint64_t lastTotal = 0;
        tovi::HttpResponseHead head;
        // All three callbacks return true, so they never ask for a stop, and an incomplete result
        // comes from the client's own checks or from the connection closing.
        const bool complete = client.Get(
            [](const tovi::HttpResponseHead&) { return true; },
            [&body](const char* data, size_t size) {
                body.append(data, size);
                return true;
            },
            [&lastTotal](uint64_t, uint64_t total) {
                // Chunked responses announce no total, so this stays 0 even when the body arrives
                // whole. With a Content-Length it is that number, up to UINT64_MAX in the 2^64 - 1
                // case.
                lastTotal = total;
                return true;
            },
            &head);
        EXPECT_EQ(complete, c.complete) << client.failureText();
        // 0 means that the status line itself was refused. An oversized length or chunk size still
        // leaves 200, because the status had been read by then.
        EXPECT_EQ(head.status, c.status);
        // Protocol means that the framing was refused, Read that it was valid but the connection
        // closed too early. This is what tells 2^64 from 2^64 - 1.
        EXPECT_EQ(client.failure(), c.failure) << client.failureText();
        EXPECT_EQ(body, c.body);
        EXPECT_EQ(lastTotal, c.lastTotal);
    }
}

// A carriage return without its line feed inside a line of the framing is refused: taken as part
// of a name or value it would hide a line that other readers see.
TEST(HttpClient, RefusesABareCarriageReturnInAnyLine) {
    // Status and completeness are enough here; the expected failure follows from complete further
    // down.
    struct Case {
        const char* name;
        std::string response;
        bool complete;
        int status;
    };
    // Where the carriage return sits decides the status. In the status line or a field the whole
    // head is refused and the status stays 0; in a chunk size line or a trailer the head was
    // already accepted, so it is 200. The last case has the same kind of response with proper line
    // ends and must pass, which shows that the others fail because of the stray character.
    const std::vector<Case> cases = {
        {"in the status line", "HTTP/1.1 200 OK\rX\r\nContent-Length: 2\r\n\r\nok", false, 0},
        {"in a field name", "HTTP/1.1 200 OK\r\nX\rContent-Length: 2\r\n\r\nok", false, 0},
        {"in a field value", "HTTP/1.1 200 OK\r\nX: a\rContent-Length: 9\r\nContent-Length: 2\r\n\r\nok", false, 0},
        {"in a chunk size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r;x\r\nok\r\n0\r\n\r\n",
         false, 200},
        {"in a trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nT: a\rb\r\n\r\n",
         false, 200},
        {"one ending each line", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpServer server([&](RawHttpServer::Connection& connection) { connection.send(c.response); });
        ASSERT_TRUE(server.listening());
        HttpClient client(localTarget(server), nullptr);
        tovi::HttpResponseHead head;
        // Get works without callbacks: the body is read and dropped, and the framing is still
        // checked to the end, trailers included.
        EXPECT_EQ(client.Get(nullptr, nullptr, nullptr, &head), c.complete) << client.failureText();
        EXPECT_EQ(head.status, c.status);
        EXPECT_EQ(client.failure(), c.complete ? HttpFailure::None : HttpFailure::Protocol) << client.failureText();
    }
}

// A Content-Encoding is a label of what the server sends. Not asked for, it changes nothing: the
// body arrives as sent, whatever the label. Asked for, gzip and deflate are decoded and anything
// else, or a body that does not decode, fails.
TEST(HttpClient, DecodesACodingOnlyWhenTheRequestAskedForIt) {
    // Large enough that the decoded body is far bigger than the compressed one sent, so passing
    // the wrong one on cannot go unnoticed.
    std::string plain(100 * 1000, '\0');
    // A fixed pattern, the same on each run: byte 1 is 7919 >> 3 = 989, whose low eight bits are
    // 221. It repeats every 2048 bytes, so it compresses well without being uniform.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>((i * 7919) >> 3);
    const std::string gzip = compressed(plain, true);
    // HTTP's "deflate" coding means deflate data in a zlib wrapper, so this form goes with that
    // label and the gzip form with "gzip" and "x-gzip".
    const std::string zlib = compressed(plain, false);
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    // Content-Length counts the bytes as sent, that is the compressed size and not the decoded
    // one.
    auto withLength = [&](const std::string& coding, const std::string& body) {
        return ok + "Content-Encoding: " + coding + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    };
    // asked is whether the client offers compression; the same response then expects a different
    // body or failure depending on it.
    struct Case {
        const char* name;
        std::string response;
        bool asked;
        bool complete;
        HttpFailure failure;
        std::string body;
    };
    // The cut stream is sent without a Content-Length, so the close is a valid end of the body.
    // Not asked for, it is therefore a complete response of halfGzip; asked for, the framing is
    // still fine and the decoder fails because its stream has not ended.
    const std::string halfGzip = gzip.substr(0, gzip.size() / 2);
    const std::vector<Case> cases = {
        {"gzip, not asked", withLength("gzip", gzip), false, true, HttpFailure::None, gzip},
        {"gzip, asked", withLength("gzip", gzip), true, true, HttpFailure::None, plain},
        {"x-gzip, not asked", withLength("x-gzip", gzip), false, true, HttpFailure::None, gzip},
        {"x-gzip, asked", withLength("x-gzip", gzip), true, true, HttpFailure::None, plain},
        {"deflate, not asked", withLength("deflate", zlib), false, true, HttpFailure::None, zlib},
        {"deflate, asked", withLength("deflate", zlib), true, true, HttpFailure::None, plain},
        {"half a gzip stream, not asked", ok + "Content-Encoding: gzip\r\n\r\n" + halfGzip, false, true,
         HttpFailure::None, halfGzip},
        {"half a gzip stream, asked", ok + "Content-Encoding: gzip\r\n\r\n" + halfGzip, true, false,
         HttpFailure::Decode, ""},
        {"labelled gzip but not gzip, not asked", withLength("gzip", "0123456789"), false, true, HttpFailure::None,
         "0123456789"},
        {"labelled gzip but not gzip, asked", withLength("gzip", "0123456789"), true, false, HttpFailure::Decode, ""},
        {"a coding never offered, not asked", withLength("br", "abc"), false, true, HttpFailure::None, "abc"},
        {"a coding never offered, asked", withLength("br", "abc"), true, false, HttpFailure::Decode, ""},
        {"identity, asked", withLength("identity", "abc"), true, true, HttpFailure::None, "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpServer server([&](RawHttpServer::Connection& connection) { connection.send(c.response); });
        ASSERT_TRUE(server.listening());
        HttpClient client(localTarget(server), nullptr);
        // This one setting does both: it adds Accept-Encoding to the request and turns on decoding
        // of the response. It has to be set before Get.
        client.setAcceptCompressed(c.asked);
        std::string body;
        const bool complete = client.Get(nullptr,
                                         [&body](const char* data, size_t size) {
                                             body.append(data, size);
                                             return true;
                                         },
                                         nullptr, nullptr);
        EXPECT_EQ(complete, c.complete) << client.failureText();
        EXPECT_EQ(client.failure(), c.failure) << client.failureText();
        // The body is compared for complete transfers only. A decoder may have passed on some
        // output before it met the damage, so the empty body in the failing cases is not checked.
        if (c.complete) {
            // Compared as a bool so that a mismatch prints the size and not a hundred thousand
            // binary bytes.
            EXPECT_TRUE(body == c.body) << "body of " << body.size() << " bytes";
        }
        // An assertion rather than an expectation, since the next line takes element 0. One
        // request also shows that a decoding failure is not retried in the other mode.
        ASSERT_EQ(server.requestCount(), 1u);
        const std::string request = server.requests()[0];
        // The bytes on the wire must equal what requestText builds; without its second argument it
        // builds the request that offers no compression.
        EXPECT_EQ(request, c.asked ? HttpClient::requestText(localTarget(server), true)
                                   : HttpClient::requestText(localTarget(server)));
        EXPECT_EQ(request.find("Accept-Encoding") != std::string::npos, c.asked);
    }
    // Fixes the request byte for byte, including the order of the fields. Port 80 is left out of
    // the Host field.
    EXPECT_EQ(HttpClient::requestText({false, "h", 80, "/x"}, true),
              "GET /x HTTP/1.1\r\nAccept: */*\r\nAccept-Encoding: gzip, deflate\r\nConnection: close\r\nHost: h\r\n"
              "User-Agent: cpp-httplib/0.14.2\r\n\r\n");
}

// A redirect to a port that a wrapping reader would take for this server's own port is refused
// without another request.
TEST(HttpClient, RedirectToAWrappingPortIsNotFollowed) {
    // The server that a wrapped port would lead to. It would answer with a good 200, so following
    // the redirect would look like success.
    RawHttpServer server([](RawHttpServer::Connection& connection) {
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nhere");
    });
    ASSERT_TRUE(server.listening());
    // Widened to 64 bits so that the sums below are exact.
    const uint64_t port = static_cast<uint64_t>(server.port());
    // With port 5000 the first two would be 4294972296 and 70536, which come back to 5000 when cut
    // to 32 and 16 bits. The third is 10^20, above 2^64, so it does not even fit the widest
    // integer.
    const std::vector<std::string> wrapping = {std::to_string((uint64_t(1) << 32) + port),
                                               std::to_string((uint64_t(1) << 16) + port), "1" + std::string(20, '0')};
    for (const std::string& text : wrapping) {
        SCOPED_TRACE(text);
        // A separate server sends the redirect, so that a request reaching the first one can only
        // come from following it.
        RawHttpServer redirector([&](RawHttpServer::Connection& connection) {
            connection.send("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + text +
                            "/x\r\nContent-Length: 0\r\n\r\n");
        });
        ASSERT_TRUE(redirector.listening());
        int clients = 0;
        // The fetch asks this factory for a client for each target it contacts, so counting the
        // calls counts the hops it tried.
        const tovi::HttpFetchResult result = tovi::HttpFetch::get(
            localTarget(redirector),
            [&clients](const HttpTarget& target, int) {
                ++clients;
                return std::make_shared<HttpClient>(target, nullptr);
            },
            nullptr, nullptr, nullptr);
        // The refused redirect is not handed over as a response: the status is 0 and not 302.
        EXPECT_EQ(result.head.status, 0);
        // One client, for the redirector alone: the bad port is turned down before a client for
        // the new target is even made.
        EXPECT_EQ(clients, 1);
        EXPECT_EQ(server.requestCount(), 0u);
    }
}

}  // namespace
