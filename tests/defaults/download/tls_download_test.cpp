/*
 * Runs downloads against local TLS servers and checks that the client accepts only a certificate
 * that chains to the test root and names the host asked for. The fixture makes certificates for
 * each test, points SSL_CERT_FILE at their root and builds the body that the servers hand out. One
 * test drives tovi::HttpClient directly to see the kind of failure; the others go through
 * runDownload and judge the record, the saved file and the requests that reached a server. Routes
 * are registered before a server starts, and its port is used only once it runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "defaults/download/DownloadTestSupport.h"
#include "net/HttpClient.h"
#include "defaults/download/RawHttpServer.h"
#include "defaults/download/TestCertificates.h"
#include "support/TestHttpServer.h"
#include "support/TestSupport.h"
#include "tovi/ToviUtil.h"

namespace {

using tovi::test::RawHttpServer;
using tovi::test::TempDir;
using tovi::test::TestHttpServer;

// The test's own root is the only trusted one: OpenSSL's default paths honour SSL_CERT_FILE.
class TlsDownloads : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT in SetUp keeps the test body from running, so no test goes on with
        // missing certificates.
        ASSERT_TRUE(tovi::test::makeTestCertificates(certs_.path(), &certificates_)) << "openssl command failed";
        // Has to be in place before the first TLS connection: the trusted root is found through
        // this variable, and without it the downloads that should succeed would be refused too.
        certFile_ = std::make_unique<tovi::test::ScopedEnvironmentVariable>("SSL_CERT_FILE", certificates_.root);
        body_ = std::string(700 * 1000, 'z');
        // Every seventh byte takes the low eight bits of its index: index 7 holds 7, index 259
        // holds 3. The pattern repeats only after 7 * 256 = 1792 bytes, so data written in the
        // wrong order shows in the MD5, which equal letters would hide.
        for (size_t i = 0; i < body_.size(); i += 7) body_[i] = static_cast<char>(i);
    }

    // The handler captures this and runs on a server thread, so the server must not outlive the
    // fixture; the tests keep it as a local.
    void serveFile(TestHttpServer& server) {
        server.server().Get("/file.zip", [this](const httplib::Request&, httplib::Response& res) {
            ++served_;
            res.set_content(body_, "application/zip");
        });
    }

    TempDir certs_;
    TempDir dir_;
    tovi::test::TestCertificates certificates_;
    std::string body_;
    // Atomic because handlers add to it on server threads while the test thread reads it.
    std::atomic<int> served_{0};
    // Declared last and so destroyed first, before the folder the certificates were made in.
    std::unique_ptr<tovi::test::ScopedEnvironmentVariable> certFile_;
};

TEST_F(TlsDownloads, DownloadsFromATrustedServer) {
    TestHttpServer server(certificates_.serverCert, certificates_.serverKey);
    ASSERT_TRUE(server.valid());
    serveFile(server);
    ASSERT_TRUE(server.start());
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        // Each host gets its own file, so the second round cannot pass on what the first one
        // saved.
        const std::string path = dir_.file(host + "/file.zip");
        auto record = tovi::test::runDownload("https://" + host + ":" + std::to_string(server.port()) + "/file.zip", path);
        EXPECT_EQ(record->code, 200);
        EXPECT_EQ(record->error, nullptr);
        EXPECT_EQ(ToviUtil::md5File(path), ToviUtil::md5String(body_));
        EXPECT_FALSE(record->progress.empty());
    }
}

struct RefusedCase {
    const char* name;
    bool wrongName;  // else untrusted
};

TEST_F(TlsDownloads, RefusesUntrustedServersAndWrongNames) {
    for (const RefusedCase& c : {RefusedCase{"untrusted root", false}, RefusedCase{"wrong host name", true}}) {
        SCOPED_TRACE(c.name);
        TestHttpServer server(c.wrongName ? certificates_.wrongNameCert : certificates_.untrustedCert,
                              c.wrongName ? certificates_.wrongNameKey : certificates_.untrustedKey);
        ASSERT_TRUE(server.valid());
        serveFile(server);
        ASSERT_TRUE(server.start());
        const std::string path = dir_.file("refused.zip");
        // With an older file planted here, its absence afterwards shows that the failed download
        // removed it, not merely that nothing was written.
        tovi::test::writeFile(path, "old");
        auto record = tovi::test::runDownload(server.url("/file.zip", "https"), path);
        EXPECT_EQ(record->completionCount(), 1);
        EXPECT_EQ(record->code, -1);
        EXPECT_EQ(tovi::test::errorText(record->error), "no response");
        EXPECT_FALSE(ToviUtil::fileExistsAtPath(path, nullptr));
        EXPECT_EQ(served_, 0);  // not a byte of the request was sent
    }
}

// The refusals above are the certificate check's, not some other failure.
TEST_F(TlsDownloads, TheCertificateCheckIsWhatRefuses) {
    struct Case {
        std::string cert, key, host;
        tovi::HttpFailure failure;
    };
    // Client, route and call are the same in each row, so the two rows that succeed show that the
    // Tls results come from the certificate and not from the setup.
    const std::vector<Case> cases = {
        {certificates_.serverCert, certificates_.serverKey, "127.0.0.1", tovi::HttpFailure::None},
        {certificates_.serverCert, certificates_.serverKey, "localhost", tovi::HttpFailure::None},
        {certificates_.untrustedCert, certificates_.untrustedKey, "127.0.0.1", tovi::HttpFailure::Tls},
        {certificates_.wrongNameCert, certificates_.wrongNameKey, "127.0.0.1", tovi::HttpFailure::Tls},
        {certificates_.wrongNameCert, certificates_.wrongNameKey, "localhost", tovi::HttpFailure::Tls},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert + " as " + c.host);
        TestHttpServer server(c.cert, c.key);
        serveFile(server);
        ASSERT_TRUE(server.start());
        // Used without the download layer, which reports a refused handshake only as "no
        // response"; failure() keeps the kind apart.
        tovi::HttpClient client({true, c.host, server.port(), "/file.zip"}, nullptr);
        tovi::HttpResponseHead head;
        std::string received;
        bool complete = false;
        // On a thread of its own, as in the library: SIGPIPE blocked there only.
        std::thread([&] {
            tovi::platform::blockBrokenPipeSignalInThisThread();
            complete = client.Get(nullptr, [&](const char* d, size_t n) { received.append(d, n); return true; }, nullptr,
                                  &head);
        }).join();
        // The thread has been joined, so the locals it filled by reference can be read without a
        // lock.
        EXPECT_EQ(client.failure(), c.failure) << client.failureText();
        EXPECT_EQ(complete, c.failure == tovi::HttpFailure::None);
        if (complete) {
            EXPECT_EQ(head.status, 200);
            EXPECT_EQ(received, body_);
        } else {
            EXPECT_EQ(head.status, 0);
        }
    }
}

// Plain HTTP spoken to a TLS port, and TLS to a plain port: no response either way.
TEST_F(TlsDownloads, SchemeAndServerMustAgree) {
    TestHttpServer tls(certificates_.serverCert, certificates_.serverKey);
    serveFile(tls);
    ASSERT_TRUE(tls.start());
    TestHttpServer plain;
    serveFile(plain);
    ASSERT_TRUE(plain.start());
    EXPECT_EQ(tovi::test::runDownload(tls.url("/file.zip", "http"), dir_.file("a"))->code, -1);
    EXPECT_EQ(tovi::test::runDownload(plain.url("/file.zip", "https"), dir_.file("b"))->code, -1);
    EXPECT_EQ(served_, 0);
}

TEST_F(TlsDownloads, FollowsARedirectFromHttpToHttps) {
    TestHttpServer tls(certificates_.serverCert, certificates_.serverKey);
    serveFile(tls);
    ASSERT_TRUE(tls.start());
    // The TLS server already runs, so its port is known when the Location is built. The record
    // reports the last response, 200, and not the 301.
    RawHttpServer plain([&](RawHttpServer::Connection& c) {
        c.send("HTTP/1.1 301 Moved Permanently\r\nLocation: " + tls.url("/file.zip", "https") + "\r\n\r\n");
    });
    auto record = tovi::test::runDownload("http://127.0.0.1:" + std::to_string(plain.port()) + "/file.zip",
                                          dir_.file("f.zip"));
    EXPECT_EQ(record->code, 200);
    EXPECT_EQ(ToviUtil::md5File(dir_.file("f.zip")), ToviUtil::md5String(body_));
}

// Leaving TLS on a redirect would void the certificate check: refused before any plain request.
TEST_F(TlsDownloads, RefusesARedirectFromHttpsToHttp) {
    // Answers any request with a complete 200, so a client that did follow the downgrade would
    // succeed and be noticed.
    RawHttpServer plain([](RawHttpServer::Connection& c) { c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno"); });
    TestHttpServer tls(certificates_.serverCert, certificates_.serverKey);
    const std::string downgrade = "http://127.0.0.1:" + std::to_string(plain.port()) + "/file.zip";
    tls.server().Get("/absolute", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(downgrade); });
    // A target that starts with two slashes names a new host but keeps the scheme of the request,
    // so this redirect stays on https and must be followed.
    tls.server().Get("/scheme-relative-stays", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("//127.0.0.1:" + std::to_string(tls.port()) + "/file.zip");
    });
    serveFile(tls);
    ASSERT_TRUE(tls.start());
    // The server did answer with a redirect, yet the refusal is reported as no response and not
    // with the redirect's own status.
    auto refused = tovi::test::runDownload(tls.url("/absolute", "https"), dir_.file("refused"));
    EXPECT_EQ(refused->code, -1);
    EXPECT_EQ(tovi::test::errorText(refused->error), "no response");
    EXPECT_FALSE(ToviUtil::fileExistsAtPath(dir_.file("refused"), nullptr));
    EXPECT_EQ(plain.requestCount(), 0u);

    auto kept = tovi::test::runDownload(tls.url("/scheme-relative-stays", "https"), dir_.file("kept"));
    EXPECT_EQ(kept->code, 200);
    EXPECT_EQ(ToviUtil::md5File(dir_.file("kept")), ToviUtil::md5String(body_));
}

}  // namespace
