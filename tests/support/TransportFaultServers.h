#pragma once

// Real servers on 127.0.0.1, one per transport fault an HTTP(S) client meets in the field, each with
// the reason a client is to log for it. Every server answers whatever path it is asked, so a client
// may append the path and query it needs to a fault's base. The TLS servers' certificates are made
// for the fixture, and SSL_CERT_FILE names their root (and nothing else) while it lives.
// Header-only, so the configuration client's tests can use it too.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "defaults/download/RawHttpServer.h"
#include "defaults/download/TestCertificates.h"
#include "support/TestEnvironment.h"
#include "support/TestHttpServer.h"

namespace tovi::test {

struct TransportFault {
    std::string name;
    std::string base;    // scheme, host and port: "https://localhost:41234"
    std::string reason;  // the failure reason a client logs for it
};

class TransportFaultServers {
public:
    TransportFaultServers()
        : refusedPort_(bindWithoutListening(&refusedFd_)),
          closedEarly_([](RawHttpServer::Connection& c) {
              c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly ten b");
          }),
          // A head and a few bytes, then silence until the fixture ends.
          stalled_([](RawHttpServer::Connection& c) {
              if (c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc")) c.waitUntil(nullptr);
          }),
          notHttp_([](RawHttpServer::Connection& c) { c.send("SSH-2.0-OpenSSH_9.2\r\n"); }),
          loop_([](RawHttpServer::Connection& c) {
              c.send("HTTP/1.1 302 Found\r\nLocation: " + c.target() + "\r\nContent-Length: 0\r\n\r\n");
          }),
          plainTarget_([](RawHttpServer::Connection& c) {
              c.send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nnot here!");
          }),
          redirectToRefused_([this](RawHttpServer::Connection& c) {
              c.send("HTTP/1.1 301 Moved Permanently\r\nLocation: " + plain(refusedPort_) +
                     "/moved\r\nContent-Length: 0\r\n\r\n");
          }) {
        if (!makeTestCertificates(certs_.path(), &certificates_)) return;
        certFile_ = std::make_unique<ScopedEnvironmentVariable>("SSL_CERT_FILE", certificates_.root);
        expired_ = tlsServer(certificates_.expiredCert, certificates_.expiredKey);
        untrusted_ = tlsServer(certificates_.untrustedCert, certificates_.untrustedKey);
        wrongName_ = tlsServer(certificates_.wrongNameCert, certificates_.wrongNameKey);
        downgrade_ = tlsServer(certificates_.serverCert, certificates_.serverKey,
                               "http://127.0.0.1:" + std::to_string(plainTarget_.port()) + "/downgraded");
        ready_ = refusedPort_ > 0 && expired_ && untrusted_ && wrongName_ && downgrade_ && closedEarly_.listening() &&
                 stalled_.listening() && notHttp_.listening() && loop_.listening() && plainTarget_.listening() &&
                 redirectToRefused_.listening();
    }

    ~TransportFaultServers() {
        for (auto* server : {&expired_, &untrusted_, &wrongName_, &downgrade_}) {
            if (*server) (*server)->stop();
        }
        if (refusedFd_ >= 0) ::close(refusedFd_);
    }
    TransportFaultServers(const TransportFaultServers&) = delete;
    TransportFaultServers& operator=(const TransportFaultServers&) = delete;

    bool ready() const { return ready_; }

    // Every fault, with the reason as the library's HTTP layer words it.
    std::vector<TransportFault> faults() const {
        const std::string tls = "TLS handshake: ";
        return {
            {"connect refused", plain(refusedPort_), "connect: " + std::string(std::strerror(ECONNREFUSED))},
            {"connection closed early", plain(closedEarly_.port()), "connection closed early"},
            {"read timed out", plain(stalled_.port()), "read timed out"},
            {"not an HTTP answer", plain(notHttp_.port()), "unreadable response: malformed status line"},
            {"redirect loop", plain(loop_.port()), "too many redirects"},
            {"redirected to a refusing server", plain(redirectToRefused_.port()),
             "connect: " + std::string(std::strerror(ECONNREFUSED)) + " (at " + plain(refusedPort_) +
                 " after 1 redirect)"},
            {"HTTPS to HTTP refused", secure("localhost", downgrade_->port()), "redirect from HTTPS to HTTP refused"},
            {"certificate expired", secure("localhost", expired_->port()),
             tls + X509_verify_cert_error_string(X509_V_ERR_CERT_HAS_EXPIRED)},
            {"certificate untrusted", secure("127.0.0.1", untrusted_->port()),
             tls + X509_verify_cert_error_string(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)},
            {"wrong host name", secure("localhost", wrongName_->port()),
             tls + X509_verify_cert_error_string(X509_V_ERR_HOSTNAME_MISMATCH)},
            {"wrong address", secure("127.0.0.1", wrongName_->port()),
             tls + X509_verify_cert_error_string(X509_V_ERR_IP_ADDRESS_MISMATCH)},
        };
    }

    // Requests that reached the plain server the HTTPS one tried to send its clients to.
    size_t downgradedRequests() const { return plainTarget_.requestCount(); }

private:
    static std::string plain(int port) { return "http://127.0.0.1:" + std::to_string(port); }
    static std::string secure(const std::string& host, int port) {
        return "https://" + host + ":" + std::to_string(port);
    }

    // A port bound but not listening refuses connections, and nobody else can take it meanwhile.
    static int bindWithoutListening(int* fd) {
        *fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (*fd < 0) return 0;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(*fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::getsockname(*fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return 0;
        }
        return ntohs(address.sin_port);
    }

    // A TLS server that answers every GET with a small body, or with a redirect to redirectTo.
    static std::unique_ptr<TestHttpServer> tlsServer(const std::string& cert, const std::string& key,
                                                     const std::string& redirectTo = "") {
        auto server = std::make_unique<TestHttpServer>(cert, key);
        if (!server->valid()) return nullptr;
        server->server().Get(".*", [redirectTo](const httplib::Request&, httplib::Response& response) {
            if (redirectTo.empty()) {
                response.set_content("served over TLS", "text/plain");
            } else {
                response.set_redirect(redirectTo);
            }
        });
        return server->start() ? std::move(server) : nullptr;
    }

    // Set before the servers start, so their threads read them freely.
    int refusedFd_ = -1;
    const int refusedPort_;
    TempDir certs_;
    TestCertificates certificates_;
    std::unique_ptr<ScopedEnvironmentVariable> certFile_;
    RawHttpServer closedEarly_;
    RawHttpServer stalled_;
    RawHttpServer notHttp_;
    RawHttpServer loop_;
    RawHttpServer plainTarget_;
    RawHttpServer redirectToRefused_;
    std::unique_ptr<TestHttpServer> expired_;
    std::unique_ptr<TestHttpServer> untrusted_;
    std::unique_ptr<TestHttpServer> wrongName_;
    std::unique_ptr<TestHttpServer> downgrade_;
    bool ready_ = false;
};

}  // namespace tovi::test
