/*
 * Opens a non-blocking socket, optionally wraps it in a verified TLS session, and then sends and
 * receives over whichever of the two is in place. open must succeed before sendAll or receive is
 * called; a non-null tls_ is what sends them down the TLS path. Calls are tried first, and poll is
 * used only when they report that they would block. The time-outs therefore limit each single
 * wait, not a whole transfer.
 */
#include "ProbeConnection.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>

#include "LowerCase.h"

namespace tovi::host {

namespace {

// Only peeks at the newest entry of the thread's OpenSSL error queue, so callers clear the queue
// before the call they want explained; otherwise an older failure could be quoted. An empty queue
// or an unknown reason gives the general text.
std::string opensslText() {
    const unsigned long code = ERR_peek_last_error();
    if (code == 0) return "the handshake failed";
    const char* reason = ERR_reason_error_string(code);
    return reason ? lowerCase(reason) : "the handshake failed";
}

}  // namespace

ProbeConnection::ProbeConnection(int connectTimeoutSeconds, int readTimeoutSeconds)
    : connectTimeoutSeconds_(connectTimeoutSeconds), readTimeoutSeconds_(readTimeoutSeconds) {}

// Cleans up after a partly completed open as well, since members not reached are still null or -1.
// SSL_set_fd does not pass ownership of the socket to the TLS session, so the descriptor is closed
// here separately.
ProbeConnection::~ProbeConnection() {
    if (tls_) SSL_free(tls_);
    if (context_) SSL_CTX_free(context_);
    if (fd_ >= 0) ::close(fd_);
}

// A socket with an error or a hang-up also counts as ready, so 1 means that the next call will not
// block, not that it will succeed.
int ProbeConnection::waitFor(short events, int timeoutSeconds) {
    pollfd entry{fd_, events, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, timeoutSeconds * 1000);
    } while (ready < 0 && errno == EINTR);
    return ready;
}

bool ProbeConnection::open(const std::string& host, int port, bool secure, std::string* problem) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    const int resolved = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses);
    if (resolved != 0) {
        *problem = lowerCase(::gai_strerror(resolved));
        return false;
    }
    std::string why = "no address";
    // fd_ doubles as the success flag: it is set for each attempt because waitFor polls it, and
    // put back to -1 on failure, which lets the loop go on. When every address fails, the reason
    // of the last attempt is reported.
    for (addrinfo* address = addresses; address != nullptr && fd_ < 0; address = address->ai_next) {
        // Without SOCK_NONBLOCK, connect would wait for the system's own time-out instead of
        // returning EINPROGRESS for waitFor to limit.
        const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                address->ai_protocol);
        if (fd < 0) {
            why = errnoText(errno);
            continue;
        }
        fd_ = fd;
        bool connected = ::connect(fd, address->ai_addr, address->ai_addrlen) == 0;
        if (!connected && errno == EINPROGRESS) {
            const int ready = waitFor(POLLOUT, connectTimeoutSeconds_);
            int error = ready < 0 ? errno : 0;
            socklen_t length = sizeof(error);
            // A refused connection makes the socket writable too, so SO_ERROR has to tell success
            // (0) from failure (for example ECONNREFUSED).
            if (ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
            if (ready == 0) {
                why = "no connection within " + std::to_string(connectTimeoutSeconds_) + " s";
            } else if (error != 0) {
                why = errnoText(error);
            }
            connected = ready > 0 && error == 0;
        } else if (!connected) {
            why = errnoText(errno);
        }
        if (!connected) {
            ::close(fd);
            fd_ = -1;
        }
    }
    ::freeaddrinfo(addresses);
    if (fd_ < 0) {
        *problem = why;
        return false;
    }
    return !secure || handshake(host, problem);
}

bool ProbeConnection::handshake(const std::string& host, std::string* problem) {
    auto fail = [problem](const std::string& why) {
        *problem = "tls: " + why;
        return false;
    };
    ERR_clear_error();
    context_ = SSL_CTX_new(TLS_client_method());
    if (!context_) return fail(opensslText());
    if (SSL_CTX_set_default_verify_paths(context_) != 1) return fail(opensslText());
    // Makes SSL_connect itself fail on a bad certificate chain or a name mismatch, so no request
    // is sent to an unverified server.
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    tls_ = SSL_new(context_);
    if (!tls_ || SSL_set_fd(tls_, fd_) != 1) return fail(opensslText());
    X509_VERIFY_PARAM* param = SSL_get0_param(tls_);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
        // A name: checked against the certificate's names, and sent as the server name.
        ERR_clear_error();
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) != 1 ||
            SSL_set_tlsext_host_name(tls_, host.c_str()) != 1) {
            return fail(opensslText());
        }
    }
    // On a non-blocking socket the handshake takes several calls. OpenSSL names the direction it
    // is waiting for, and SSL_connect is repeated once the socket is ready for it.
    for (;;) {
        ERR_clear_error();
        const int result = SSL_connect(tls_);
        if (result == 1) break;
        const int error = SSL_get_error(tls_, result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            const int ready = waitFor(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, readTimeoutSeconds_);
            if (ready == 0) return fail("no answer within " + std::to_string(readTimeoutSeconds_) + " s");
            if (ready < 0) return fail(errnoText(errno));
            continue;
        }
        // A verification failure has a more exact reason here than in the error queue, such as a
        // hostname mismatch, so it is preferred.
        const long verify = SSL_get_verify_result(tls_);
        return fail(verify != X509_V_OK ? lowerCase(X509_verify_cert_error_string(verify)) : opensslText());
    }
    // The verify result is also X509_V_OK when the peer sent no certificate, so its presence is
    // checked as well. The get0 call takes no reference, so there is nothing to free.
    if (SSL_get_verify_result(tls_) != X509_V_OK || !SSL_get0_peer_certificate(tls_)) {
        return fail("server certificate not verified");
    }
    return true;
}

bool ProbeConnection::sendAll(const std::string& data, std::string* problem) {
    size_t sent = 0;
    while (sent < data.size()) {
        const size_t left = data.size() - sent;
        if (tls_) {
            ERR_clear_error();
            // When the write has to be retried, sent has not moved, so the same pointer and length
            // are passed again, as OpenSSL requires by default.
            const int n = SSL_write(tls_, data.data() + sent, static_cast<int>(left));
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            const int error = SSL_get_error(tls_, n);
            if ((error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) &&
                waitFor(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, readTimeoutSeconds_) > 0) {
                continue;
            }
            *problem = "tls: " + opensslText();
            return false;
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that would end the program.
        const ssize_t n = ::send(fd_, data.data() + sent, left, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(POLLOUT, readTimeoutSeconds_) > 0) continue;
        *problem = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK
                       ? errnoText(errno)
                       : "no answer within " + std::to_string(readTimeoutSeconds_) + " s";
        return false;
    }
    return true;
}

long ProbeConnection::receive(std::string* received, std::string* problem) {
    const std::string timeout = "no answer within " + std::to_string(readTimeoutSeconds_) + " s";
    char buffer[16384];
    for (;;) {
        if (tls_) {
            ERR_clear_error();
            // Reading comes before any poll because the session may already hold decrypted bytes,
            // which poll on the socket cannot see.
            const int n = SSL_read(tls_, buffer, sizeof(buffer));
            if (n > 0) {
                received->append(buffer, static_cast<size_t>(n));
                return n;
            }
            const int error = SSL_get_error(tls_, n);
            // The peer's TLS close notice, the regular end of the stream.
            if (error == SSL_ERROR_ZERO_RETURN) return 0;
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                const int ready = waitFor(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, readTimeoutSeconds_);
                if (ready > 0) continue;
                *problem = ready == 0 ? timeout : errnoText(errno);
                return -1;
            }
            // A server that closes without a TLS close notice ends the stream like a plain one.
            if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0;
            *problem = "tls: " + opensslText();
            return -1;
        }
        const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
        if (n > 0) {
            received->append(buffer, static_cast<size_t>(n));
            return static_cast<long>(n);
        }
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const int ready = waitFor(POLLIN, readTimeoutSeconds_);
            if (ready > 0) continue;
            *problem = ready == 0 ? timeout : errnoText(errno);
            return -1;
        }
        *problem = errnoText(errno);
        return -1;
    }
}

}  // namespace tovi::host
