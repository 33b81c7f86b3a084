#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/HttpTarget.h"
#include "platform/Platform.h"

namespace tovi {

// Status line and fields of a response; field values are the bytes received, trimmed of blanks.
struct HttpResponseHead {
    int status = 0;  // 0 until a response head has arrived
    std::string reason;
    std::vector<std::pair<std::string, std::string>> fields;

    // The first value of the field, its name compared without case; nullptr when absent.
    const std::string* field(std::string_view name) const;
};

// Why an exchange (or, for Redirect, a fetch) ended without the whole response.
enum class HttpFailure { None, Connect, Tls, Write, Read, TimedOut, Protocol, Decode, Interrupted, Aborted, Redirect };

// One GET over a fresh connection ("Connection: close"), plain or over TLS. With TLS the server's
// certificate chain is verified against the default trusted roots (OpenSSL's default paths, which
// honour SSL_CERT_FILE and SSL_CERT_DIR) and its name or address against the host; nothing turns
// this off. Every wait is bounded by its time-out and ends early when the interrupt fires.
class HttpClient {
public:
    using HeadHandler = std::function<bool(const HttpResponseHead& head)>;
    using BodyReceiver = std::function<bool(const char* data, size_t size)>;
    using ProgressHandler = std::function<bool(uint64_t current, uint64_t total)>;

    HttpClient(const HttpTarget& target, platform::NetInterrupt* interrupt);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    void setConnectionTimeout(int milliseconds) { connectTimeoutMs_ = milliseconds; }
    void setReadTimeout(int milliseconds) { readTimeoutMs_ = milliseconds; }
    void setWriteTimeout(int milliseconds) { writeTimeoutMs_ = milliseconds; }
    // Whether the next Get offers gzip and deflate. Off by default, and off in every request the
    // library sends: then no Accept-Encoding goes out and the body reaches the receiver as sent,
    // whatever Content-Encoding labels it, since a server that labels a ".gz" file "gzip" means
    // that file. On, the request offers both and a body in either coding is decoded.
    void setAcceptCompressed(bool accept) { acceptCompressed_ = accept; }

    // The next Get talks plain HTTP over this connected, non-blocking stream instead of connecting
    // to the target, and closes it when done (so does the destructor when no Get came). Lets a
    // test run the exchange over a local socket pair.
    void useConnectedStream(platform::SocketHandle stream);

    // Sends the request and reads the response head (interim 1xx heads are skipped). onHead decides
    // whether the body is read: when it returns true, the body is unframed (chunked or by length)
    // into onBody, decoded from gzip or deflate only when setAcceptCompressed asked for them, and
    // onProgress gets (bytes so far, Content-Length) after each block when the response has a
    // Content-Length. Either returning false aborts. True when a head arrived and the body, if
    // wanted, arrived whole; head->status stays 0 when no head arrived.
    bool Get(const HeadHandler& onHead, const BodyReceiver& onBody, const ProgressHandler& onProgress,
             HttpResponseHead* head);

    HttpFailure failure() const { return failure_; }
    // What went wrong, in words fit for a log line ("connect: Connection refused", "TLS handshake:
    // certificate has expired", "read timed out", "connection closed early"...): never a URL.
    const std::string& failureText() const { return failureText_; }

    // The request target as written into the request line: space, '+', CR, LF, '\'', ',', ';' and
    // NUL as %20, %2B, %0D, %0A, %27, %2C, %3B and %00, every byte of 0x80 or above as '%' and two
    // upper-case hexadecimal digits, everything else unchanged.
    static std::string encodeTarget(const std::string& target);
    // The whole request: request line and the fields Accept, Connection, Host and User-Agent, and
    // Accept-Encoding after Accept when compressed bodies are accepted.
    static std::string requestText(const HttpTarget& target, bool acceptCompressed = false);

private:
    class Connection;

    bool fail(HttpFailure failure, const std::string& text);
    bool fill();
    bool readLine(std::string* line);
    bool readHead(HttpResponseHead* head);
    bool readBody(const HttpResponseHead& head, const BodyReceiver& onBody, const ProgressHandler& onProgress);

    HttpTarget target_;
    platform::NetInterrupt* interrupt_;
    int connectTimeoutMs_ = 300 * 1000;
    int readTimeoutMs_ = 5 * 1000;
    int writeTimeoutMs_ = 5 * 1000;
    bool acceptCompressed_ = false;
    std::unique_ptr<Connection> connection_;
    platform::SocketHandle connectedStream_ = platform::kInvalidSocket;
    std::vector<char> buffer_;
    size_t begin_ = 0;
    size_t end_ = 0;
    bool endOfStream_ = false;
    HttpFailure failure_ = HttpFailure::None;
    std::string failureText_;
};

}  // namespace tovi
