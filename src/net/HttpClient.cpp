#include "net/HttpClient.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace tovi {

namespace {

constexpr size_t kBufferSize = 64 * 1024;
// Limits on what a server may send before the body: one line, and all fields of one head.
constexpr size_t kMaxLineLength = 8192;
constexpr size_t kMaxHeadSize = 64 * 1024;
constexpr size_t kMaxFieldCount = 256;
constexpr uint64_t kMaxChunkSize = uint64_t(1) << 60;

// value * base + digit, refused (false, value unchanged) when the result would pass limit. Checked
// before multiplying: a number read from the wire must never wrap into a smaller one.
bool appendDigit(uint64_t* value, unsigned base, unsigned digit, uint64_t limit) {
    if (digit > limit || *value > (limit - digit) / base) return false;
    *value = *value * base + digit;
    return true;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// The comma-separated tokens of every field with that name, trimmed and in lower case.
std::vector<std::string> fieldTokens(const HttpResponseHead& head, std::string_view name) {
    std::vector<std::string> tokens;
    for (const auto& [key, value] : head.fields) {
        if (!equalsIgnoringCase(key, name)) continue;
        size_t start = 0;
        while (start <= value.size()) {
            size_t comma = value.find(',', start);
            if (comma == std::string::npos) comma = value.size();
            std::string token(trimBlanks(std::string_view(value).substr(start, comma - start)));
            for (char& c : token) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (!token.empty()) tokens.push_back(token);
            start = comma + 1;
        }
    }
    return tokens;
}

bool hasField(const HttpResponseHead& head, std::string_view name) { return head.field(name) != nullptr; }

std::string opensslErrorText() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "TLS failure";
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

// Decodes a gzip or zlib ("deflate") body. Bytes after the end of the compressed stream are ignored.
class Inflater {
public:
    Inflater() : out_(kBufferSize) {}
    ~Inflater() {
        if (ready_) inflateEnd(&stream_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    bool init() {
        std::memset(&stream_, 0, sizeof(stream_));
        ready_ = inflateInit2(&stream_, 15 + 32) == Z_OK;  // 32: detect the gzip or zlib header
        return ready_;
    }

    enum class Fed { Ok, Corrupt, Stopped };
    Fed feed(const char* data, size_t size, const HttpClient::BodyReceiver& sink) {
        if (size == 0 || ended_) return Fed::Ok;
        seenInput_ = true;
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        stream_.avail_in = static_cast<uInt>(size);
        for (;;) {
            stream_.next_out = reinterpret_cast<Bytef*>(out_.data());
            stream_.avail_out = static_cast<uInt>(out_.size());
            int ret = inflate(&stream_, Z_NO_FLUSH);
            if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) return Fed::Corrupt;
            size_t produced = out_.size() - stream_.avail_out;
            if (produced > 0 && sink && !sink(out_.data(), produced)) return Fed::Stopped;
            if (ret == Z_STREAM_END) {
                ended_ = true;
                return Fed::Ok;
            }
            if (stream_.avail_out != 0 || (ret == Z_BUF_ERROR && produced == 0)) return Fed::Ok;
        }
    }

    // An empty body counts as complete; otherwise the compressed stream must have ended.
    bool complete() const { return ended_ || !seenInput_; }

private:
    z_stream stream_;
    bool ready_ = false;
    bool ended_ = false;
    bool seenInput_ = false;
    std::vector<char> out_;
};

}  // namespace

const std::string* HttpResponseHead::field(std::string_view name) const {
    for (const auto& [key, value] : fields) {
        if (equalsIgnoringCase(key, name)) return &value;
    }
    return nullptr;
}

// One stream to the server, plain or TLS, over a non-blocking socket.
class HttpClient::Connection {
public:
    Connection(platform::NetInterrupt* interrupt, int readTimeoutMs, int writeTimeoutMs)
        : interrupt_(interrupt), readTimeoutMs_(readTimeoutMs), writeTimeoutMs_(writeTimeoutMs) {}

    ~Connection() {
        if (ssl_) {
            ERR_clear_error();
            // One attempt at close_notify, never after a fatal error; the connection ends either way.
            if (sessionUsable_) SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        if (ctx_) SSL_CTX_free(ctx_);
        platform::closeSocket(socket_);
        ERR_clear_error();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool open(const HttpTarget& target, int connectTimeoutMs) {
        std::string text;
        switch (platform::connectTcp(target.host, target.port, connectTimeoutMs, interrupt_, &socket_, &text)) {
            case platform::NetResult::Ok:
                break;
            case platform::NetResult::TimedOut:
                return fail(HttpFailure::TimedOut, "connect: " + text);
            case platform::NetResult::Interrupted:
                return fail(HttpFailure::Interrupted, "interrupted");
            case platform::NetResult::Failed:
                return fail(HttpFailure::Connect, "connect: " + text);
        }
        return !target.secure || handshake(target.host);
    }

    // A stream connected elsewhere, used as it is (no TLS); closed with this connection.
    void adopt(platform::SocketHandle stream) { socket_ = stream; }

    bool writeAll(const char* data, size_t size) {
        while (size > 0) {
            if (ssl_) {
                ERR_clear_error();
                size_t written = 0;
                int r = SSL_write_ex(ssl_, data, size, &written);
                if (r == 1) {
                    data += written;
                    size -= written;
                    continue;
                }
                int e = SSL_get_error(ssl_, r);
                if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
                    if (!wait(e == SSL_ERROR_WANT_WRITE)) return false;
                    continue;
                }
                sessionUsable_ = false;
                return fail(HttpFailure::Write, "TLS write: " + opensslErrorText());
            }
            int error = 0;
            int64_t n = platform::sendSome(socket_, data, size, &error);
            if (n < 0) return fail(HttpFailure::Write, "write: " + platform::errorText(error));
            if (n == 0) {
                if (!wait(true)) return false;
                continue;
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    // Bytes read, 0 at the end of the stream, -1 on failure.
    int64_t readSome(char* buffer, size_t size) {
        for (;;) {
            if (ssl_) {
                ERR_clear_error();
                size_t got = 0;
                int r = SSL_read_ex(ssl_, buffer, size, &got);
                if (r == 1) return static_cast<int64_t>(got);
                int e = SSL_get_error(ssl_, r);
                if (e == SSL_ERROR_ZERO_RETURN) return 0;
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                    if (!wait(e == SSL_ERROR_WANT_WRITE)) return -1;
                    continue;
                }
                // Includes an end of stream without close_notify: the data may have been cut.
                sessionUsable_ = false;
                fail(HttpFailure::Read, "TLS read: " + opensslErrorText());
                return -1;
            }
            bool endOfStream = false;
            int error = 0;
            int64_t n = platform::receiveSome(socket_, buffer, size, &endOfStream, &error);
            if (n > 0) return n;
            if (endOfStream) return 0;
            if (n < 0) {
                fail(HttpFailure::Read, "read: " + platform::errorText(error));
                return -1;
            }
            if (!wait(false)) return -1;
        }
    }

    HttpFailure failure = HttpFailure::None;
    std::string failureText;

private:
    bool fail(HttpFailure kind, const std::string& text) {
        failure = kind;
        failureText = text;
        return false;
    }

    bool wait(bool forWriting) {
        switch (platform::waitForSocket(socket_, forWriting, forWriting ? writeTimeoutMs_ : readTimeoutMs_,
                                        interrupt_)) {
            case platform::NetResult::Ok:
                return true;
            case platform::NetResult::TimedOut:
                return fail(HttpFailure::TimedOut, forWriting ? "write timed out" : "read timed out");
            case platform::NetResult::Interrupted:
                return fail(HttpFailure::Interrupted, "interrupted");
            case platform::NetResult::Failed:
                break;
        }
        return fail(forWriting ? HttpFailure::Write : HttpFailure::Read,
                    forWriting ? "waiting to write failed" : "waiting to read failed");
    }

    // A failure of the TLS set-up or handshake, named as such.
    bool failTls(const std::string& text) { return fail(HttpFailure::Tls, "TLS handshake: " + text); }

    bool handshake(const std::string& host) {
        ERR_clear_error();
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (!ctx_) return failTls(opensslErrorText());
        if (SSL_CTX_set_default_verify_paths(ctx_) != 1) return failTls(opensslErrorText());
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx_);
        if (!ssl_ || SSL_set_fd(ssl_, static_cast<int>(socket_)) != 1) return failTls(opensslErrorText());
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
            // A name: checked against the certificate's names, and sent as the server name.
            ERR_clear_error();
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) != 1 ||
                SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1) {
                return failTls(opensslErrorText());
            }
        }
        for (;;) {
            ERR_clear_error();
            int r = SSL_connect(ssl_);
            if (r == 1) break;
            int e = SSL_get_error(ssl_, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                if (!wait(e == SSL_ERROR_WANT_WRITE)) return false;
                continue;
            }
            // The certificate check's own words ("certificate has expired", "hostname mismatch",
            // "self-signed certificate"...) say more than the handshake's error queue.
            long verify = SSL_get_verify_result(ssl_);
            return failTls(verify != X509_V_OK ? X509_verify_cert_error_string(verify) : opensslErrorText());
        }
        if (SSL_get_verify_result(ssl_) != X509_V_OK || !SSL_get0_peer_certificate(ssl_)) {
            return failTls("server certificate not verified");
        }
        sessionUsable_ = true;
        return true;
    }

    platform::NetInterrupt* interrupt_;
    int readTimeoutMs_;
    int writeTimeoutMs_;
    platform::SocketHandle socket_ = platform::kInvalidSocket;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool sessionUsable_ = false;
};

HttpClient::HttpClient(const HttpTarget& target, platform::NetInterrupt* interrupt)
    : target_(target), interrupt_(interrupt) {}

HttpClient::~HttpClient() { platform::closeSocket(connectedStream_); }

void HttpClient::useConnectedStream(platform::SocketHandle stream) {
    platform::closeSocket(connectedStream_);
    connectedStream_ = stream;
}

std::string HttpClient::encodeTarget(const std::string& target) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(target.size());
    for (char ch : target) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case ' ': out += "%20"; break;
            case '+': out += "%2B"; break;
            case '\r': out += "%0D"; break;
            case '\n': out += "%0A"; break;
            case '\'': out += "%27"; break;
            case ',': out += "%2C"; break;
            case ';': out += "%3B"; break;
            case '\0': out += "%00"; break;
            default:
                if (c >= 0x80) {
                    out += '%';
                    out += kHex[c >> 4];
                    out += kHex[c & 0x0F];
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

std::string HttpClient::requestText(const HttpTarget& target, bool acceptCompressed) {
    // The fields in the order and spelling of the client library whose name the User-Agent carries.
    return "GET " + encodeTarget(target.target) + " HTTP/1.1\r\n" +
           "Accept: */*\r\n" + (acceptCompressed ? "Accept-Encoding: gzip, deflate\r\n" : "") +
           "Connection: close\r\n"
           "Host: " + hostFieldFor(target) + "\r\n" +
           "User-Agent: cpp-httplib/0.14.2\r\n"
           "\r\n";
}

bool HttpClient::fail(HttpFailure failure, const std::string& text) {
    if (failure_ == HttpFailure::None) {
        failure_ = failure;
        failureText_ = text;
    }
    return false;
}

bool HttpClient::Get(const HeadHandler& onHead, const BodyReceiver& onBody, const ProgressHandler& onProgress,
                     HttpResponseHead* head) {
    HttpResponseHead local;
    if (!head) head = &local;
    *head = HttpResponseHead();
    failure_ = HttpFailure::None;
    failureText_.clear();
    begin_ = end_ = 0;
    endOfStream_ = false;
    buffer_.resize(kBufferSize);

    connection_ = std::make_unique<Connection>(interrupt_, readTimeoutMs_, writeTimeoutMs_);
    const std::string request = requestText(target_, acceptCompressed_);
    bool opened = true;
    if (connectedStream_ != platform::kInvalidSocket) {
        connection_->adopt(connectedStream_);
        connectedStream_ = platform::kInvalidSocket;
    } else {
        opened = connection_->open(target_, connectTimeoutMs_);
    }
    if (!opened || !connection_->writeAll(request.data(), request.size())) {
        fail(connection_->failure, connection_->failureText);
        connection_.reset();
        return false;
    }
    bool ok = true;
    for (;;) {
        HttpResponseHead interim;
        if (!readHead(&interim)) {
            ok = false;
            break;
        }
        if (interim.status >= 200) {
            *head = std::move(interim);
            break;
        }
        if (interim.status == 101) {  // nothing asked to switch protocols
            ok = fail(HttpFailure::Protocol, "unexpected protocol switch");
            break;
        }
    }
    if (ok && (!onHead || onHead(*head))) ok = readBody(*head, onBody, onProgress);
    connection_.reset();
    std::vector<char>().swap(buffer_);
    return ok;
}

bool HttpClient::fill() {
    if (begin_ == end_) {
        begin_ = end_ = 0;
    } else if (end_ == buffer_.size()) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == buffer_.size()) return fail(HttpFailure::Protocol, "buffer full");  // no line is this long
    int64_t n = connection_->readSome(buffer_.data() + end_, buffer_.size() - end_);
    if (n < 0) return fail(connection_->failure, connection_->failureText);
    if (n == 0) {
        endOfStream_ = true;
        return fail(HttpFailure::Read, "connection closed early");
    }
    end_ += static_cast<size_t>(n);
    return true;
}

bool HttpClient::readLine(std::string* line) {
    size_t scanned = 0;
    for (;;) {
        const char* start = buffer_.data() + begin_;
        const void* found = std::memchr(start + scanned, '\n', end_ - begin_ - scanned);
        if (found) {
            size_t length = static_cast<size_t>(static_cast<const char*>(found) - start);
            line->assign(start, length);
            begin_ += length + 1;
            if (!line->empty() && line->back() == '\r') line->pop_back();
            if (line->size() > kMaxLineLength) return fail(HttpFailure::Protocol, "line too long");
            // A carriage return not followed by a line feed is invalid in every line of the framing;
            // read as part of a name or value it would make one line of what others see as two.
            if (line->find('\r') != std::string::npos) return fail(HttpFailure::Protocol, "bare carriage return");
            return true;
        }
        scanned = end_ - begin_;
        if (scanned > kMaxLineLength + 1) return fail(HttpFailure::Protocol, "line too long");
        if (!fill()) return false;
    }
}

bool HttpClient::readHead(HttpResponseHead* head) {
    std::string line;
    if (!readLine(&line)) return false;
    // HTTP/1.x SP 3DIGIT [SP reason]
    if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || !std::isdigit(static_cast<unsigned char>(line[7])) ||
        line[8] != ' ' || !std::isdigit(static_cast<unsigned char>(line[9])) ||
        !std::isdigit(static_cast<unsigned char>(line[10])) || !std::isdigit(static_cast<unsigned char>(line[11])) ||
        (line.size() > 12 && line[12] != ' ')) {
        return fail(HttpFailure::Protocol, "malformed status line");
    }
    const int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    if (status < 100) return fail(HttpFailure::Protocol, "malformed status line");
    head->status = 0;
    head->reason = line.size() > 13 ? line.substr(13) : std::string();
    head->fields.clear();
    size_t total = line.size();
    for (;;) {
        if (!readLine(&line)) return false;
        if (line.empty()) break;
        total += line.size();
        if (total > kMaxHeadSize || head->fields.size() >= kMaxFieldCount) {
            return fail(HttpFailure::Protocol, "response head too large");
        }
        size_t colon = line.find(':');
        if (colon == 0 || colon == std::string::npos || isBlank(line[0])) {
            return fail(HttpFailure::Protocol, "malformed field");
        }
        std::string name = line.substr(0, colon);
        if (name.find_first_of(" \t") != std::string::npos) return fail(HttpFailure::Protocol, "malformed field");
        head->fields.emplace_back(std::move(name), std::string(trimBlanks(std::string_view(line).substr(colon + 1))));
    }
    head->status = status;
    return true;
}

bool HttpClient::readBody(const HttpResponseHead& head, const BodyReceiver& onBody, const ProgressHandler& onProgress) {
    if (head.status == 204 || head.status == 304) return true;

    // Framing: chunked, else Content-Length, else up to the end of the stream.
    bool chunked = false;
    bool closeDelimited = false;
    uint64_t length = 0;
    std::vector<std::string> codings = fieldTokens(head, "Transfer-Encoding");
    codings.erase(std::remove(codings.begin(), codings.end(), "identity"), codings.end());
    if (!codings.empty()) {
        // No other transfer coding was offered, so no other may come.
        if (codings.size() != 1 || codings.front() != "chunked") {
            return fail(HttpFailure::Decode, "unsupported transfer coding");
        }
        chunked = true;
    } else if (hasField(head, "Content-Length")) {
        std::vector<std::string> values = fieldTokens(head, "Content-Length");
        if (values.empty()) return fail(HttpFailure::Protocol, "malformed Content-Length");
        for (const std::string& value : values) {
            uint64_t parsed = 0;
            for (char c : value) {
                if (c < '0' || c > '9' || !appendDigit(&parsed, 10, static_cast<unsigned>(c - '0'), UINT64_MAX)) {
                    return fail(HttpFailure::Protocol, "malformed Content-Length");
                }
            }
            if (&value != &values.front() && parsed != length) {
                return fail(HttpFailure::Protocol, "conflicting Content-Length");
            }
            length = parsed;
        }
    } else {
        closeDelimited = true;
    }

    // A coding that was not asked for is part of what the server sends: the body goes on as it is.
    std::unique_ptr<Inflater> inflater;
    std::vector<std::string> encodings;
    if (acceptCompressed_) encodings = fieldTokens(head, "Content-Encoding");
    encodings.erase(std::remove(encodings.begin(), encodings.end(), "identity"), encodings.end());
    if (!encodings.empty()) {
        const std::string& coding = encodings.front();
        if (encodings.size() != 1 || (coding != "gzip" && coding != "x-gzip" && coding != "deflate")) {
            return fail(HttpFailure::Decode, "unsupported content encoding");
        }
        inflater = std::make_unique<Inflater>();
        if (!inflater->init()) return fail(HttpFailure::Decode, "decoder unavailable");
    }
    auto deliver = [&](const char* data, size_t size) {
        if (inflater) {
            switch (inflater->feed(data, size, onBody)) {
                case Inflater::Fed::Ok: return true;
                case Inflater::Fed::Corrupt: return fail(HttpFailure::Decode, "corrupt compressed body");
                case Inflater::Fed::Stopped: return fail(HttpFailure::Aborted, "stopped by the receiver");
            }
        }
        if (!onBody || onBody(data, size)) return true;
        return fail(HttpFailure::Aborted, "stopped by the receiver");
    };
    // Hands over up to `limit` buffered or newly read bytes.
    auto pass = [&](uint64_t limit, size_t* passed) {
        if (begin_ == end_ && !fill()) return false;
        size_t n = static_cast<size_t>(std::min<uint64_t>(limit, end_ - begin_));
        const char* data = buffer_.data() + begin_;
        begin_ += n;
        *passed = n;
        return deliver(data, n);
    };

    if (closeDelimited) {
        for (;;) {
            size_t n = 0;
            if (begin_ == end_) {
                if (!fill()) {
                    if (!endOfStream_) return false;
                    failure_ = HttpFailure::None;  // the end of the stream is the end of this body
                    failureText_.clear();
                    break;
                }
            }
            if (!pass(UINT64_MAX, &n)) return false;
        }
    } else if (chunked) {
        std::string line;
        for (;;) {
            if (!readLine(&line)) return false;
            uint64_t size = 0;
            size_t i = 0;
            while (i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i]))) {
                const char c = line[i];
                const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
                if (!appendDigit(&size, 16, static_cast<unsigned>(digit), kMaxChunkSize)) {
                    return fail(HttpFailure::Protocol, "chunk too large");
                }
                ++i;
            }
            while (i < line.size() && isBlank(line[i])) ++i;
            if (i == 0 || (i < line.size() && line[i] != ';')) return fail(HttpFailure::Protocol, "malformed chunk");
            if (size == 0) {
                size_t trailers = 0;
                for (;;) {
                    if (!readLine(&line)) return false;
                    if (line.empty()) break;
                    trailers += line.size();
                    if (trailers > kMaxHeadSize) return fail(HttpFailure::Protocol, "trailer too large");
                }
                break;
            }
            while (size > 0) {
                size_t n = 0;
                if (!pass(size, &n)) return false;
                size -= n;
            }
            if (!readLine(&line)) return false;
            if (!line.empty()) return fail(HttpFailure::Protocol, "malformed chunk");
        }
    } else {
        uint64_t received = 0;
        while (received < length) {
            size_t n = 0;
            if (!pass(length - received, &n)) return false;
            received += n;
            if (onProgress && !onProgress(received, length)) return fail(HttpFailure::Aborted, "stopped by progress");
        }
    }
    if (inflater && !inflater->complete()) return fail(HttpFailure::Decode, "compressed body ends early");
    return true;
}

}  // namespace tovi
