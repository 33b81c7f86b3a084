/*
 * Fetches files from a configuration server by GET, one new connection per request, and follows
 * redirects itself. probe turns a ServerUrl and a path into a ProbeTarget and loops: requestOnce
 * opens the connection, sends the request and lets a ResponseReader take the answer apart, and
 * resolveLocation turns a redirect into the next ProbeTarget. readHead has to run before readBody,
 * because it leaves behind the framing fields and any body bytes that came with the head. A
 * failure travels up as false plus a problem text, which probe hands out in its ProbeResult.
 * treePath and scenePath build paths for probe, and sceneKeys takes the ids out of a fetched scene
 * file.
 */
#include "ConfigServerProbe.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "LowerCase.h"
#include "ProbeConnection.h"

namespace tovi::host {

namespace {

// A response head longer than this is not HTTP as a configuration server speaks it.
constexpr size_t kMaxHeadBytes = 64 * 1024;

// Shared by parseAuthority and encodeSegment: a character added here for host names would also
// stop being percent-encoded in paths. Bytes above 0x7F fail the test, so a host name has to be
// plain ASCII.
bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Checks the characters, not the shape of the address. A zone suffix such as %eth0 is refused
// because '%' is not in the set.
bool isIpv6Char(char c) {
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

// Strips spaces and tabs, the blanks HTTP allows around a field's value. Text made of nothing else
// becomes "".
std::string trimmed(const std::string& text) {
    size_t start = 0;
    size_t end = text.size();
    while (start < end && (text[start] == ' ' || text[start] == '\t')) ++start;
    while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    return text.substr(start, end - start);
}

// "host", "host:port", "[v6]" or "[v6]:port"; the port 1 to 65535, defaultPort when absent.
bool parseAuthority(const std::string& authority, int defaultPort, std::string* host, int* port) {
    std::string name;
    std::string portText;
    bool hasPort = false;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        // No closing bracket, or "[]" with nothing between the brackets.
        if (close == std::string::npos || close == 1) return false;
        name = authority.substr(1, close - 1);
        for (char c : name) {
            if (!isIpv6Char(c)) return false;
        }
        // What follows the bracket is either nothing or a colon and the port: "[::1]:8080" gives
        // "::1" and "8080", while "[::1]8080" is refused.
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return false;
            portText = after.substr(1);
            hasPort = true;
        }
    } else {
        // The first colon splits name and port, so an IPv6 address without brackets fails: "::1"
        // leaves an empty name, and "a:1:2" leaves the port text "1:2", which is not all digits.
        const size_t colon = authority.find(':');
        name = authority.substr(0, colon);
        if (colon != std::string::npos) {
            portText = authority.substr(colon + 1);
            hasPort = true;
        }
        for (char c : name) {
            if (!isNameChar(c)) return false;
        }
    }
    if (name.empty()) return false;
    int number = defaultPort;
    if (hasPort) {
        // Five digits at most keep the sum below within an int; 99999 still gets that far and is
        // refused by the range check. "host:" with nothing after the colon is refused here rather
        // than given the default port.
        if (portText.empty() || portText.size() > 5) return false;
        number = 0;
        for (char c : portText) {
            if (c < '0' || c > '9') return false;
            number = number * 10 + (c - '0');
        }
        if (number < 1 || number > 65535) return false;
    }
    *host = name;
    *port = number;
    return true;
}

// RFC 3986's removal of "." and ".." segments from an absolute path.
std::string removeDotSegments(const std::string& path) {
    // Works as a stack of segments: "/a/b/../c" pushes a and b, pops b at "..", pushes c and gives
    // "/a/c". A ".." with nothing left to pop is dropped, so the path cannot climb above the root.
    std::vector<std::string> kept;
    size_t start = path.empty() || path[0] != '/' ? 0 : 1;
    bool endsInFolder = false;
    // The bound includes path.size() so that the empty segment after a final "/" is kept: "/a/"
    // yields "a" and "", which join to "/a/" again.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        const std::string segment = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // Ends up describing the last segment. A path that ends in a dot segment names a folder,
        // so "/a/b/.." becomes "/a/" and not "/a".
        endsInFolder = segment == "." || segment == "..";
        if (segment == "..") {
            if (!kept.empty()) kept.pop_back();
        } else if (segment != ".") {
            kept.push_back(segment);
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    std::string out;
    for (const std::string& segment : kept) out += "/" + segment;
    if (endsInFolder || out.empty()) out += "/";
    return out;
}

// Builds the Host field's value: brackets go back around an IPv6 address, recognised by its colon,
// and the port is named only when it is not the scheme's default. Host "::1" with port 8080 gives
// "[::1]:8080".
std::string hostField(const ProbeTarget& target) {
    const bool ipv6 = target.host.find(':') != std::string::npos;
    std::string field = ipv6 ? "[" + target.host + "]" : target.host;
    if (target.port != (target.secure ? 443 : 80)) field += ":" + std::to_string(target.port);
    return field;
}

// A response as far as the probe reads it.
struct Response {
    int status = 0;
    std::string location;
    std::string body;
};

// Reads one response from one connection. buffer_ holds what was received but not yet used, since
// a single receive may bring the end of the head together with the start of the body. Each step
// erases what it has consumed, and the loops rely on receive adding to the buffer's end.
class ResponseReader {
public:
    ResponseReader(ProbeConnection& connection, std::string* problem) : connection_(connection), problem_(problem) {}

    // The status line and the fields; false with problem set.
    bool readHead(Response* response) {
        size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            // Tested before each further receive, so a server that sends no blank line cannot make
            // the buffer grow without end; it may pass the limit by what one receive brings.
            if (buffer_.size() > kMaxHeadBytes) return fail("the server's answer is not HTTP");
            const long n = connection_.receive(&buffer_, problem_);
            if (n < 0) return false;
            if (n == 0) {
                return fail(buffer_.empty() ? "the server closed the connection without an answer"
                                            : "the server's answer is not HTTP");
            }
        }
        const std::string head = buffer_.substr(0, end);
        // Drops the head and its blank line, so the buffer now starts with the first byte of the
        // body.
        buffer_.erase(0, end + 4);
        size_t lineEnd = head.find("\r\n");
        const std::string statusLine = head.substr(0, lineEnd);
        // "HTTP/1.1 200 OK"
        if (statusLine.compare(0, 5, "HTTP/") != 0) return fail("the server's answer is not HTTP");
        const size_t space = statusLine.find(' ');
        // Makes sure three characters follow the space before they are read. "HTTP/1.1 200" has
        // its space at 8 and a length of 12, so it passes without a reason phrase.
        if (space == std::string::npos || statusLine.size() < space + 4) return fail("the server's answer is not HTTP");
        for (size_t i = space + 1; i < space + 4; ++i) {
            if (statusLine[i] < '0' || statusLine[i] > '9') return fail("the server's answer is not HTTP");
            // Builds on the value already there (2, 20, 200), so the caller has to pass a Response
            // whose status is still 0.
            response->status = response->status * 10 + (statusLine[i] - '0');
        }
        // lineEnd is npos at once when the head is a status line alone. When a field is repeated,
        // the later one replaces the earlier.
        while (lineEnd != std::string::npos) {
            const size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            const std::string name = lowerCase(trimmed(line.substr(0, colon)));
            const std::string value = trimmed(line.substr(colon + 1));
            if (name == "location") response->location = value;
            if (name == "content-length") contentLength_ = value;
            if (name == "transfer-encoding") chunked_ = lowerCase(value).find("chunked") != std::string::npos;
        }
        return true;
    }

    // The body that follows the head: chunked, of a Content-Length, or up to the end of the stream.
    bool readBody(Response* response) {
        // Chunked framing goes first because HTTP lets Transfer-Encoding override a Content-Length
        // sent along with it.
        if (chunked_) return readChunked(&response->body);
        if (!contentLength_.empty()) {
            char* end = nullptr;
            const unsigned long long length = std::strtoull(contentLength_.c_str(), &end, 10);
            // Trailing text such as "12abc" is refused. The minus sign needs its own test because
            // strtoull accepts it and wraps the number round; a number too big for the type comes
            // back as the largest value and is caught by the size limit below.
            if (end == nullptr || *end != '\0' || contentLength_[0] == '-') return fail("the server's answer is not HTTP");
            if (length > ConfigServerProbe::kMaxBodyBytes) return tooLarge();
            if (!fill(static_cast<size_t>(length))) return false;
            response->body = buffer_.substr(0, static_cast<size_t>(length));
            return true;
        }
        // With neither framing field, the end of the stream marks the end of the body, so here a
        // receive of 0 is success and not a broken answer.
        for (;;) {
            if (buffer_.size() > ConfigServerProbe::kMaxBodyBytes) return tooLarge();
            const long n = connection_.receive(&buffer_, problem_);
            if (n < 0) return false;
            if (n == 0) break;
        }
        response->body = buffer_;
        return true;
    }

private:
    bool fail(const std::string& why) {
        *problem_ = why;
        return false;
    }
    bool tooLarge() {
        return fail("the answer is longer than " + std::to_string(ConfigServerProbe::kMaxBodyBytes >> 20) + " MiB");
    }
    // At least size bytes in the buffer; false when the stream ends first.
    bool fill(size_t size) {
        // The buffer may end up holding more than was asked for; callers cut out their part by
        // size.
        while (buffer_.size() < size) {
            const long n = connection_.receive(&buffer_, problem_);
            if (n < 0) return false;
            if (n == 0) return fail("the answer broke off");
        }
        return true;
    }
    bool readLine(std::string* line) {
        size_t end;
        while ((end = buffer_.find("\r\n")) == std::string::npos) {
            if (buffer_.size() > kMaxHeadBytes) return fail("the server's answer is not HTTP");
            const long n = connection_.receive(&buffer_, problem_);
            if (n < 0) return false;
            if (n == 0) return fail("the answer broke off");
        }
        *line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return true;
    }
    // Each round takes a size line in hexadecimal, then that many bytes and their line break. "5",
    // "hello", "0" appends five bytes, erases seven and stops at the zero.
    bool readChunked(std::string* body) {
        for (;;) {
            std::string line;
            if (!readLine(&line)) return false;
            char* end = nullptr;
            const unsigned long long size = std::strtoull(line.c_str(), &end, 16);
            // Nothing was parsed as a number. Text after the digits, such as a chunk extension
            // behind ";", is ignored.
            if (end == line.c_str()) return fail("the server's answer is not HTTP");
            if (size == 0) return true;  // trailers are not read
            // The first comparison keeps the addition in the second from overflowing on a huge
            // chunk size.
            if (size > ConfigServerProbe::kMaxBodyBytes || body->size() + size > ConfigServerProbe::kMaxBodyBytes) {
                return tooLarge();
            }
            // Two more than the chunk's size, for the line break that closes its data.
            if (!fill(static_cast<size_t>(size) + 2)) return false;
            body->append(buffer_, 0, static_cast<size_t>(size));
            buffer_.erase(0, static_cast<size_t>(size) + 2);
        }
    }

    // The connection and the problem string are borrowed, so both have to outlive the reader.
    ProbeConnection& connection_;
    std::string* problem_;
    std::string buffer_;
    // Kept as text so that an absent field ("") differs from a length of "0", which means an empty
    // body.
    std::string contentLength_;
    bool chunked_ = false;
};

// Other 3xx statuses, such as 304, are not followed; probe reports them as the final answer.
bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request; false with problem set when no answer came.
bool requestOnce(const ProbeTarget& target, bool readBody, Response* response, std::string* problem) {
    ProbeConnection connection(ConfigServerProbe::kConnectTimeoutSeconds, ConfigServerProbe::kReadTimeoutSeconds);
    if (!connection.open(target.host, target.port, target.secure, problem)) return false;
    // "Connection: close" makes the server end the stream after its answer, which readBody needs
    // when the body has no stated length. Target and host go in unescaped, so blanks and line
    // breaks must have been kept out earlier, as ServerUrl::parse, encodeSegment and
    // resolveLocation do.
    const std::string request = "GET " + target.target + " HTTP/1.1\r\nHost: " + hostField(target) +
                                "\r\nAccept: */*\r\nUser-Agent: tovi-host\r\nConnection: close\r\n\r\n";
    if (!connection.sendAll(request, problem)) return false;
    ResponseReader reader(connection, problem);
    if (!reader.readHead(response)) return false;
    // For any other status the body stays unread, which is harmless because the connection is
    // dropped on return.
    if (readBody && response->status == 200) return reader.readBody(response);
    return true;
}

}  // namespace

bool ServerUrl::parse(const std::string& url, ServerUrl* result) {
    for (char c : url) {
        // The cast matters where char is signed: without it, bytes from 0x80 up would be negative
        // and count as control characters. '?', '#' and '@' are refused anywhere in the URL, the
        // path included.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '?' || c == '#' || c == '@') return false;
    }
    ServerUrl parsed;
    std::string rest;
    if (url.compare(0, 7, "http://") == 0) {
        parsed.scheme = "http";
        rest = url.substr(7);
    } else if (url.compare(0, 8, "https://") == 0) {
        parsed.scheme = "https";
        rest = url.substr(8);
    } else {
        return false;
    }
    const size_t slash = rest.find('/');
    parsed.path = slash == std::string::npos ? "" : rest.substr(slash);
    while (!parsed.path.empty() && parsed.path.back() == '/') parsed.path.pop_back();
    if (!parseAuthority(rest.substr(0, slash), parsed.scheme == "https" ? 443 : 80, &parsed.host, &parsed.port)) {
        return false;
    }
    *result = parsed;
    return true;
}

// '/' is encoded too, as %2F, so an id stays one segment. The dot names are treated apart because
// their characters would otherwise pass unchanged and be read as steps in the path.
std::string ConfigServerProbe::encodeSegment(const std::string& segment) {
    static const char kHex[] = "0123456789ABCDEF";
    if (segment == ".") return "%2E";
    if (segment == "..") return "%2E%2E";
    std::string encoded;
    for (char c : segment) {
        if (isNameChar(c)) {
            encoded += c;
        } else {
            // Unsigned, so that the shift cannot give a negative index: byte 0xE9 gives 14 and 9,
            // written "%E9".
            const auto byte = static_cast<unsigned char>(c);
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        }
    }
    return encoded;
}

namespace {

// Relies on base.path being "" or starting with "/" and not ending in one. With "/cfg", "demo",
// "app" and "1" the result is "/cfg/demo/app/test".
std::string identityFolder(const ServerUrl& base, const std::string& appId, const std::string& target,
                           const std::string& env) {
    // The library hands "test" on as "1", and the client names "1" "test" again.
    const std::string environment = env == "1" ? "test" : env;
    return base.path + "/" + ConfigServerProbe::encodeSegment(appId) + "/" + ConfigServerProbe::encodeSegment(target) +
           "/" + ConfigServerProbe::encodeSegment(environment);
}

}  // namespace

std::string ConfigServerProbe::treePath(const ServerUrl& base, const std::string& appId, const std::string& target,
                                        const std::string& env) {
    return identityFolder(base, appId, target, env) + "/all.json";
}

std::string ConfigServerProbe::scenePath(const ServerUrl& base, const std::string& appId, const std::string& target,
                                         const std::string& env, const std::string& sceneId) {
    return identityFolder(base, appId, target, env) + "/scenes/" + encodeSegment(sceneId) + ".json";
}

bool ConfigServerProbe::resolveLocation(const ProbeTarget& from, const std::string& location, ProbeTarget* next) {
    std::string reference = location.substr(0, location.find('#'));
    if (location.empty()) return false;
    ProbeTarget out;
    std::string pathAndQuery;
    const size_t colon = reference.find(':');
    const size_t firstSlash = reference.find('/');
    // A colon counts as a scheme's end only when it comes before the first slash, so "/a:b" and
    // "a/b:c" stay relative. The loop below then wants a letter first and scheme characters after
    // it.
    bool hasScheme = colon != std::string::npos && colon > 0 && (firstSlash == std::string::npos || colon < firstSlash);
    for (size_t i = 0; hasScheme && i < colon; ++i) {
        const char c = reference[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        hasScheme = letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    }
    if (hasScheme || reference.compare(0, 2, "//") == 0) {
        if (hasScheme) {
            const std::string scheme = lowerCase(reference.substr(0, colon));
            if (scheme != "http" && scheme != "https") return false;
            out.secure = scheme == "https";
            reference.erase(0, colon + 1);
        } else {
            out.secure = from.secure;
        }
        if (reference.compare(0, 2, "//") != 0) return false;  // "http:path" names no server
        reference.erase(0, 2);
        const size_t end = reference.find_first_of("/?");
        if (!parseAuthority(reference.substr(0, end), out.secure ? 443 : 80, &out.host, &out.port)) return false;
        pathAndQuery = end == std::string::npos ? "" : reference.substr(end);
    } else {
        out.secure = from.secure;
        out.host = from.host;
        out.port = from.port;
        const std::string fromPath = from.target.substr(0, from.target.find('?'));
        if (reference.empty() || reference[0] == '?') {
            pathAndQuery = fromPath + reference;
        } else if (reference[0] == '/') {
            pathAndQuery = reference;
        } else {
            // Replaces what follows the last slash: "../d" received from "/a/b/c?x" becomes
            // "/a/b/../d", then "/a/d" once the dot segments are removed.
            pathAndQuery = fromPath.substr(0, fromPath.find_last_of('/') + 1) + reference;
        }
    }
    // The query is split off first, so that dots and slashes inside it are left as they are.
    const size_t question = pathAndQuery.find('?');
    std::string path = removeDotSegments(pathAndQuery.substr(0, question));
    out.target = question == std::string::npos ? path : path + pathAndQuery.substr(question);
    // The target goes into the request line as it is, where a blank or a line break would end it
    // early.
    for (char c : out.target) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    }
    *next = out;
    return true;
}

// The outcome stays Unreachable until a final answer sets it, so the early returns need to fill in
// problem alone.
ProbeResult ConfigServerProbe::probe(const ServerUrl& base, const std::string& path, bool readBody) {
    ProbeResult result;
    ProbeTarget target;
    target.secure = base.scheme == "https";
    target.host = base.host;
    target.port = base.port;
    target.target = path.empty() ? "/" : path;
    for (;;) {
        // A new one for each request; a location or status digits left from the previous answer
        // would mix into this one.
        Response response;
        if (!requestOnce(target, readBody, &response, &result.problem)) return result;
        // A redirect status without a Location leads nowhere, so it is reported as the final
        // answer with its own status.
        if (!isRedirect(response.status) || response.location.empty()) {
            result.outcome = ProbeResult::Outcome::Answered;
            result.httpStatus = response.status;
            result.body = std::move(response.body);
            return result;
        }
        ProbeTarget next;
        // Compared before counting: 20 redirects are followed and the 21st ends the probe.
        if (result.redirects == kMaxRedirects) {
            result.problem = "more than " + std::to_string(kMaxRedirects) + " redirects";
            return result;
        }
        if (!resolveLocation(target, response.location, &next)) {
            result.problem = "a redirect to " + response.location + " that cannot be followed";
            return result;
        }
        // Tested at each hop, so a chain that moves from http to https cannot drop back later. The
        // step from http to https is allowed.
        if (target.secure && !next.secure) {
            result.problem = "a redirect from https to http, which is not followed";
            return result;
        }
        ++result.redirects;
        // The next relative Location is resolved against the address that sent it, not against the
        // base.
        target = next;
    }
}

std::vector<std::string> ConfigServerProbe::sceneKeys(const std::string& body) {
    std::vector<std::string> keys;
    // With exceptions switched off, bad JSON gives a discarded value, which is not an object and
    // so yields an empty list.
    const nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
    // The order of the tests matters: value is const, and operator[] on a const object must not be
    // used with a missing key.
    if (!value.is_object() || !value.contains("entries") || !value["entries"].is_array()) return keys;
    for (const nlohmann::json& entry : value["entries"]) {
        // One malformed entry empties the whole result, so a caller does not get a partial order;
        // an empty key is merely left out.
        if (!entry.is_object() || !entry.contains("key") || !entry["key"].is_string()) return {};
        const std::string key = entry["key"].get<std::string>();
        if (!key.empty()) keys.push_back(key);
    }
    return keys;
}

}  // namespace tovi::host
