#pragma once

// One connection of the host's own look at the configuration server: TCP within a time-out, and for
// https a TLS session verified the way the library's configuration client verifies it (OpenSSL's
// default trusted roots, so SSL_CERT_FILE and SSL_CERT_DIR apply; the certificate's names checked
// against the host, no partial wildcards; the server name sent for names, not for IP addresses).
// There is no way to skip the check. Every failure is one lower-case line.

#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace tovi::host {

class ProbeConnection {
public:
    ProbeConnection(int connectTimeoutSeconds, int readTimeoutSeconds);
    ~ProbeConnection();
    ProbeConnection(const ProbeConnection&) = delete;
    ProbeConnection& operator=(const ProbeConnection&) = delete;

    // Resolves the host, connects to the first address that answers and, when secure, completes
    // the verified TLS handshake. False with problem set ("connection refused", "tls: hostname
    // mismatch", "no connection within 5 s").
    bool open(const std::string& host, int port, bool secure, std::string* problem);
    // All of data, or false with problem set.
    bool sendAll(const std::string& data, std::string* problem);
    // Some bytes appended to received; 0 at the end of the stream; -1 with problem set (a read that
    // waited longer than the read time-out among them).
    long receive(std::string* received, std::string* problem);

private:
    // 1 ready, 0 time-out, -1 failure.
    int waitFor(short events, int timeoutSeconds);
    bool handshake(const std::string& host, std::string* problem);

    const int connectTimeoutSeconds_;
    const int readTimeoutSeconds_;
    int fd_ = -1;
    SSL_CTX* context_ = nullptr;
    SSL* tls_ = nullptr;
};

}  // namespace tovi::host
