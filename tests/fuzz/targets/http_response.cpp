// The HTTP client's response reader (status line, fields, chunked and length framing, gzip and
// deflate bodies) over a local socket pair. An input is the server's answer, byte for byte, read
// once by a request that asks for compressed bodies and once by one that does not (as every request
// of the library): nothing crashes, every ending is either a whole response or a classified
// failure, and what is delivered stays within what the answer can hold; unasked, a labelled body
// arrives as its framing sends it. An input that starts with byte 0x01 instead describes a
// well-formed answer that this target builds (framing, coding, whether the request asked for it,
// chunk sizes, an optional cut): the body read must be exactly the one sent (decoded only when
// asked for), or a failure when the cut broke the framing.
// max_len: 16384

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/FuzzTarget.h"
#include "net/HttpClient.h"
#include "support/CompressedBody.h"

namespace {

using tovi::HttpClient;
using tovi::HttpFailure;
using tovi::HttpResponseHead;

struct Exchange {
    bool complete = false;
    HttpResponseHead head;
    HttpFailure failure = HttpFailure::None;
    std::string body;
    bool progressInOrder = true;
    uint64_t lastCurrent = 0;
    uint64_t lastTotal = 0;
    size_t progressCount = 0;
};

// Writes the answer into one end of a socket pair (as much as its buffer takes), ends that
// direction and lets one Get read it from the other end.
Exchange exchange(const std::string& answer, bool acceptCompressed) {
    Exchange result;
    int ends[2];
    // Failing here means descriptors ran out: an earlier input leaked some.
    TOVI_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) == 0, "a socket pair");
    for (size_t sent = 0; sent < answer.size();) {
        const ssize_t n = ::send(ends[0], answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    ::shutdown(ends[0], SHUT_WR);

    HttpClient client(tovi::HttpTarget{false, "fuzz.invalid", 80, "/"}, nullptr);
    client.setReadTimeout(2000);
    client.setWriteTimeout(2000);
    client.setAcceptCompressed(acceptCompressed);
    client.useConnectedStream(ends[1]);
    result.complete = client.Get(
        [](const HttpResponseHead&) { return true; },
        [&result](const char* data, size_t size) {
            result.body.append(data, size);
            return true;
        },
        [&result](uint64_t current, uint64_t total) {
            if (current < result.lastCurrent || current > total ||
                (result.progressCount > 0 && total != result.lastTotal)) {
                result.progressInOrder = false;
            }
            result.lastCurrent = current;
            result.lastTotal = total;
            ++result.progressCount;
            return true;
        },
        &result.head);
    result.failure = client.failure();
    ::close(ends[0]);
    return result;
}

std::string lowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return text;
}

bool hasCoding(const HttpResponseHead& head) {
    for (const auto& field : head.fields) {
        if (lowerCase(field.first) == "content-encoding") return true;
    }
    return false;
}

// ---- A plain second reading of the framing ----
// Simple and slow, without limits: sizes are compared as digit strings, so no number can wrap.
// It reads the answer's final head by lines and its body by the framing the client saw in the
// head; nothing for compressed bodies.

struct Lines {
    const std::string& text;
    size_t position = 0;
    // The next line without its line end; false when no line end is left.
    bool next(std::string* line) {
        const size_t end = text.find('\n', position);
        if (end == std::string::npos) return false;
        *line = text.substr(position, end - position);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        position = end + 1;
        return true;
    }
};

std::vector<std::string> tokensOf(const HttpResponseHead& head, const std::string& name) {
    std::vector<std::string> tokens;
    for (const auto& [key, value] : head.fields) {
        if (lowerCase(key) != name) continue;
        std::string token;
        for (size_t i = 0; i <= value.size(); ++i) {
            if (i == value.size() || value[i] == ',') {
                const size_t first = token.find_first_not_of(" \t");
                const size_t last = token.find_last_not_of(" \t");
                if (first != std::string::npos) tokens.push_back(lowerCase(token.substr(first, last - first + 1)));
                token.clear();
            } else {
                token.push_back(value[i]);
            }
        }
    }
    return tokens;
}

// A run of digits (leading zeros allowed, none at all read as 0) as a number, when it is at most
// limit.
bool smallNumber(const std::string& digits, int base, uint64_t limit, uint64_t* value) {
    const size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) {
        *value = 0;
        return true;
    }
    const std::string significant = digits.substr(first);
    if (significant.size() > 12) return false;  // more than any answer here can hold
    *value = std::stoull(significant, nullptr, base);
    return *value <= limit;
}

// The body the framing gives, and whether it is whole.
struct Framed {
    bool whole = false;
    std::string body;
};

Framed readFraming(const std::string& answer, const HttpResponseHead& head) {
    Framed framed;
    Lines lines{answer};
    std::string line;
    // Heads: interim ones (1xx but 101) are skipped; the status sits at 9 to 11.
    for (;;) {
        if (!lines.next(&line) || line.size() < 12) return framed;
        const int status = std::stoi(line.substr(9, 3));
        while (lines.next(&line) && !line.empty()) {
        }
        if (status >= 200 || status == 101) break;
    }
    std::vector<std::string> codings = tokensOf(head, "transfer-encoding");
    codings.erase(std::remove(codings.begin(), codings.end(), "identity"), codings.end());
    const uint64_t left = answer.size() - lines.position;
    if (!codings.empty()) {
        for (;;) {
            if (!lines.next(&line)) return framed;
            size_t digits = 0;
            while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) ++digits;
            uint64_t size = 0;
            if (!smallNumber(line.substr(0, digits), 16, answer.size(), &size)) return framed;
            if (size == 0) {
                // Trailers up to an empty line.
                while (lines.next(&line)) {
                    if (line.empty()) {
                        framed.whole = true;
                        break;
                    }
                }
                return framed;
            }
            if (answer.size() - lines.position < size) return framed;
            framed.body.append(answer, lines.position, size);
            lines.position += size;
            if (!lines.next(&line) || !line.empty()) return framed;
        }
    }
    const std::vector<std::string> lengths = tokensOf(head, "content-length");
    if (!lengths.empty()) {
        uint64_t length = 0;
        if (!smallNumber(lengths.front(), 10, left, &length)) return framed;
        framed.body = answer.substr(lines.position, length);
        framed.whole = true;
        return framed;
    }
    framed.body = answer.substr(lines.position);
    framed.whole = true;
    return framed;
}

void checkAnyAnswer(const std::string& answer, bool acceptCompressed) {
    const Exchange got = exchange(answer, acceptCompressed);
    TOVI_FUZZ_CHECK(got.complete == (got.failure == HttpFailure::None), "an exchange ends whole or with a failure");
    if (got.complete) TOVI_FUZZ_CHECK(got.head.status >= 200, "a whole exchange has a final head");
    TOVI_FUZZ_CHECK(got.head.status == 0 || (got.head.status >= 100 && got.head.status <= 999),
                    "a status has three digits");
    for (const auto& [name, value] : got.head.fields) {
        TOVI_FUZZ_CHECK(!name.empty() && name.find_first_of(" \t\r\n:") == std::string::npos,
                        "field names hold no blank, line end or colon");
        TOVI_FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos, "field values hold no line end");
    }
    TOVI_FUZZ_CHECK(got.head.reason.find_first_of("\r\n") == std::string::npos, "the reason holds no line end");
    TOVI_FUZZ_CHECK(got.progressInOrder, "progress only grows, up to a fixed total");
    if (!acceptCompressed || !hasCoding(got.head)) {
        TOVI_FUZZ_CHECK(got.body.size() <= answer.size(), "an uncoded body is no longer than the answer");
        if (got.complete && got.head.status != 204 && got.head.status != 304) {
            const Framed framed = readFraming(answer, got.head);
            TOVI_FUZZ_CHECK(framed.whole && framed.body == got.body, "a whole body is the one its framing sends");
        }
        // A whole body framed by its length is exactly that long.
        if (got.complete && got.progressCount > 0) {
            TOVI_FUZZ_CHECK(got.lastCurrent == got.lastTotal && got.body.size() == got.lastTotal,
                            "a whole body has its Content-Length");
        }
    }
}

// ---- Answers built from a description ----

class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t next() { return position_ < size_ ? data_[position_++] : 0; }
    std::string rest() {
        std::string out(reinterpret_cast<const char*>(data_) + position_, size_ - position_);
        position_ = size_;
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

std::string hexSize(size_t size, bool upper, int zeros) {
    char digits[32];
    std::snprintf(digits, sizeof(digits), upper ? "%zX" : "%zx", size);
    return std::string(static_cast<size_t>(zeros), '0') + digits;
}

void checkBuiltAnswer(Bytes in) {
    const uint8_t framing = in.next() % 3;  // 0 Content-Length, 1 chunked, 2 to the end of the stream
    const uint8_t coding = in.next() % 4;   // 0 none, 1 gzip, 2 deflate, 3 "identity"
    const uint8_t style = in.next();        // line ends, extensions, trailers, case, zeros, a cut, unasked
    const uint8_t seed = in.next();
    const uint8_t cutHigh = in.next();
    const uint16_t cutAt = static_cast<uint16_t>(cutHigh << 8 | in.next());
    const std::string body = in.rest();
    const bool bareLineFeeds = style & 1;
    const bool extensions = style & 2;
    const bool trailers = style & 4;
    const bool upper = style & 8;
    const int zeros = (style >> 4) & 3;
    const bool cut = style & 64;
    const bool asked = !(style & 128);  // whether the request offered the codings
    const char* eol = bareLineFeeds ? "\n" : "\r\n";

    std::string coded = body;
    if (coding == 1 || coding == 2) {
        coded = tovi::test::compressed(body, coding == 1, seed % 10);
        if (coded.empty()) return;
    }
    std::string answer = std::string("HTTP/1.1 200 OK") + eol;
    if (coding == 1) answer += std::string("Content-Encoding: gzip") + eol;
    if (coding == 2) answer += std::string("Content-Encoding: deflate") + eol;
    if (coding == 3) answer += std::string("Content-Encoding: identity") + eol;
    if (framing == 0) answer += "Content-Length: " + std::to_string(coded.size()) + eol;
    if (framing == 1) answer += std::string("Transfer-Encoding: chunked") + eol;
    answer += eol;
    const size_t headSize = answer.size();

    if (framing == 1) {
        uint32_t x = 0x9e3779b9u ^ seed;
        for (size_t done = 0; done < coded.size();) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            const size_t chunk = std::min<size_t>(coded.size() - done, 1 + x % (seed % 2 ? 7 : 3000));
            answer += hexSize(chunk, upper, zeros) + (extensions ? ";a=b" : "") + eol;
            answer.append(coded, done, chunk);
            answer += eol;
            done += chunk;
        }
        answer += hexSize(0, upper, zeros) + eol;
        if (trailers) answer += std::string("X-Trailer: t") + eol;
        answer += eol;
    } else {
        answer += coded;
    }

    const bool cutShort = cut && cutAt % (answer.size() + 1) < answer.size();
    const size_t kept = cutShort ? cutAt % (answer.size() + 1) : answer.size();
    const Exchange got = exchange(answer.substr(0, kept), asked);
    // Unasked, the coded bytes are the body.
    const std::string& expected = asked ? body : coded;
    if (!cutShort) {
        TOVI_FUZZ_CHECK(got.complete, "a well-formed answer is read whole");
        TOVI_FUZZ_CHECK(got.head.status == 200, "its status is read");
        TOVI_FUZZ_CHECK(got.body == expected, "its body arrives exactly as sent");
        return;
    }
    if (framing == 2 && (coding == 0 || coding == 3 || !asked) && kept >= headSize) {
        // Without framing the end of the stream is the end of the body.
        TOVI_FUZZ_CHECK(got.complete && got.body == expected.substr(0, kept - headSize), "a cut stream ends the body");
        return;
    }
    if (framing == 2 && kept == headSize) {
        // Nothing at all after the head is an empty body, compressed or not.
        TOVI_FUZZ_CHECK(got.complete && got.body.empty(), "an answer cut right after its head has an empty body");
        return;
    }
    TOVI_FUZZ_CHECK(!got.complete && got.failure != HttpFailure::None, "a cut answer is a failure");
    TOVI_FUZZ_CHECK(got.body.size() <= expected.size() && got.body == expected.substr(0, got.body.size()),
                    "what arrived of a cut answer is the start of its body");
}

}  // namespace

TOVI_FUZZ_TARGET(http_response) {
    if (size > 0 && data[0] == 0x01) {
        checkBuiltAnswer(Bytes(data + 1, size - 1));
    } else {
        const std::string answer(reinterpret_cast<const char*>(data), size);
        checkAnyAnswer(answer, true);
        checkAnyAnswer(answer, false);
    }
    return 0;
}
