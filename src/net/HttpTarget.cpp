/*
 * Turns URLs, authorities and redirect Locations into an HttpTarget, and a target back into a Host
 * field. targetForUrl cuts a URL with splitUrl and checks its authority with parseHostAndPort;
 * resolveLocation splits the Location and the base target into a Reference each, combines them,
 * and uses the same authority check when the Location names a server. The parsers build their
 * results in locals and write the caller's outputs only on success, so a refused input leaves
 * those untouched.
 */
#include "net/HttpTarget.h"

#include <algorithm>
#include <cctype>

namespace tovi {

namespace {

// The cast matters: std::isalnum has undefined behaviour for a negative char, which bytes from
// 0x80 up are where char is signed.
bool isHostChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isIpv6Char(char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }

bool parsePort(const std::string& text, int* port) {
    if (text.empty()) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        // Checked before multiplying, so no run of digits can wrap into a valid port.
        const int digit = c - '0';
        // With value 6553, digit 5 gives a limit of 65530 / 10 = 6553 and passes as 65535; digit 6
        // gives 65529 / 10 = 6552 and is refused.
        if (value > (65535 - digit) / 10) return false;
        value = value * 10 + digit;
    }
    if (value < 1) return false;
    *port = value;
    return true;
}

int defaultPort(bool secure) { return secure ? 443 : 80; }

// RFC 3986 5.2.4, on a path without query or fragment.
std::string removeDotSegments(const std::string& path) {
    // Consumes path from i while building out, one segment per turn. For "/a/b/../c", "/a" and
    // "/b" are copied, "/../" pops "/b" and leaves i on the '/' before "c", and "/c" is copied,
    // which gives "/a/c".
    std::string out;
    size_t i = 0;
    const size_t n = path.size();
    // at tests for a prefix of what remains, rest for all of what remains. The end-of-path cases
    // need rest because they must put back the '/' that ends a directory: "/a/." becomes "/a/".
    auto at = [&](const char* prefix) { return path.compare(i, std::char_traits<char>::length(prefix), prefix) == 0; };
    auto rest = [&](const char* whole) { return path.compare(i, std::string::npos, whole) == 0; };
    auto popSegment = [&] {
        size_t slash = out.rfind('/');
        // With nothing left to pop this erases nothing, so surplus ".." segments stop at the root:
        // "/../x" becomes "/x".
        out.erase(slash == std::string::npos ? 0 : slash);
    };
    while (i < n) {
        if (at("../")) {
            i += 3;
        } else if (at("./")) {
            i += 2;
        } else if (at("/./")) {
            i += 2;  // keep the second '/'
        } else if (rest("/.")) {
            out += '/';
            i = n;
        } else if (at("/../")) {
            i += 3;
            popSegment();
        } else if (rest("/..")) {
            popSegment();
            out += '/';
            i = n;
        } else if (rest(".") || rest("..")) {
            i = n;
        } else {
            // A segment is copied together with its leading '/', so the search starts after that
            // slash. Starting on it would find it at once, copy nothing and never advance i.
            size_t end = path.find('/', i + (path[i] == '/' ? 1 : 0));
            if (end == std::string::npos) end = n;
            out.append(path, i, end - i);
            i = end;
        }
    }
    return out;
}

struct Reference {
    bool hasScheme = false;
    std::string scheme;
    bool hasAuthority = false;
    std::string authority;
    std::string path;
    bool hasQuery = false;
    std::string query;
};

// RFC 3986 appendix B, without the fragment.
Reference splitReference(const std::string& text) {
    // The text before a ':' counts as a scheme only if it starts with a letter and holds no other
    // character than those allowed below. "x/y:z" is therefore a plain path, while "host:8080/x"
    // has the scheme "host", which resolveLocation refuses.
    Reference ref;
    size_t i = 0;
    if (!text.empty() && std::isalpha(static_cast<unsigned char>(text[0]))) {
        size_t j = 1;
        while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '+' ||
                                   text[j] == '-' || text[j] == '.')) {
            ++j;
        }
        if (j < text.size() && text[j] == ':') {
            ref.hasScheme = true;
            ref.scheme = text.substr(0, j);
            // Lower-cased so that resolveLocation can compare with "http" and "https" directly.
            for (char& c : ref.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            i = j + 1;
        }
    }
    if (text.compare(i, 2, "//") == 0) {
        size_t end = text.find_first_of("/?#", i + 2);
        if (end == std::string::npos) end = text.size();
        ref.hasAuthority = true;
        ref.authority = text.substr(i + 2, end - i - 2);
        i = end;
    }
    size_t pathEnd = text.find_first_of("?#", i);
    if (pathEnd == std::string::npos) pathEnd = text.size();
    ref.path = text.substr(i, pathEnd - i);
    i = pathEnd;
    if (i < text.size() && text[i] == '?') {
        size_t end = text.find('#', i);
        if (end == std::string::npos) end = text.size();
        // Kept apart from the text so that an empty query ("/a?") still differs from no query
        // ("/a").
        ref.hasQuery = true;
        ref.query = text.substr(i + 1, end - i - 1);
    }
    return ref;
}

// A request target as a base: its path (never an authority, even when it starts with "//") and
// its query; a fragment kept from the URL is dropped.
Reference splitRequestTarget(const std::string& target) {
    Reference ref;
    // std::min turns npos, the largest size_t, into the length of the target when neither
    // character occurs.
    const size_t pathEnd = std::min(target.find_first_of("?#"), target.size());
    ref.path = target.substr(0, pathEnd);
    if (pathEnd < target.size() && target[pathEnd] == '?') {
        const size_t end = std::min(target.find('#', pathEnd), target.size());
        ref.hasQuery = true;
        ref.query = target.substr(pathEnd + 1, end - pathEnd - 1);
    }
    return ref;
}

// The last segment of the base gives way to the reference: "/a/b" with "c" gives "/a/c", and "/a/"
// with "c" gives the same.
std::string mergePaths(const std::string& basePath, const std::string& path) {
    if (basePath.empty()) return "/" + path;
    size_t slash = basePath.rfind('/');
    return slash == std::string::npos ? path : basePath.substr(0, slash + 1) + path;
}

}  // namespace

void splitUrl(const std::string& url, std::string* hostAndPort, std::string* path) {
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    // User information is not split off here. It stays in the host part, where parseHostAndPort
    // refuses the '@'.
    const size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) {
        *hostAndPort = url.substr(start);
        *path = "/";
        return;
    }
    *hostAndPort = url.substr(start, end - start);
    *path = url[end] == '/' ? url.substr(end) : "/" + url.substr(end);
}

bool targetForUrl(const std::string& url, HttpTarget* target) {
    std::string hostAndPort;
    HttpTarget out;
    splitUrl(url, &hostAndPort, &out.target);
    const size_t schemeEnd = url.find("://");
    out.secure = schemeEnd != std::string::npos && url.compare(0, schemeEnd, "https") == 0;
    if (!parseHostAndPort(hostAndPort, out.secure, &out.host, &out.port)) return false;
    *target = out;
    return true;
}

bool parseHostAndPort(const std::string& hostAndPort, bool secure, std::string* host, int* port) {
    std::string name;
    std::string portText;
    bool hasPort = false;
    if (!hostAndPort.empty() && hostAndPort[0] == '[') {
        size_t close = hostAndPort.find(']');
        if (close == std::string::npos) return false;
        name = hostAndPort.substr(1, close - 1);
        // A bracketed host must contain a colon. hostFieldFor relies on this: it recognises an
        // IPv6 address by its colon and puts the brackets back.
        if (name.empty() || name.find(':') == std::string::npos) return false;
        for (char c : name) {
            if (!isIpv6Char(c)) return false;
        }
        if (close + 1 < hostAndPort.size()) {
            // After the bracket only a port may follow: "[::1]8080" is refused here, and "[::1]:"
            // later for its empty port.
            if (hostAndPort[close + 1] != ':') return false;
            hasPort = true;
            portText = hostAndPort.substr(close + 2);
        }
    } else {
        // Splitting at the first colon also refuses an IPv6 address without brackets: "::1" leaves
        // an empty name, and "1::2" leaves the port text ":2".
        size_t colon = hostAndPort.find(':');
        name = hostAndPort.substr(0, colon);
        if (name.empty()) return false;
        for (char c : name) {
            if (!isHostChar(c)) return false;
        }
        if (colon != std::string::npos) {
            hasPort = true;
            portText = hostAndPort.substr(colon + 1);
        }
    }
    // Starts as the scheme's default, which parsePort replaces only when a port was given and is
    // valid.
    int value = defaultPort(secure);
    if (hasPort && !parsePort(portText, &value)) return false;
    *host = name;
    *port = value;
    return true;
}

std::string hostFieldFor(const HttpTarget& target) {
    // Host "::1" with port 8080 gives "[::1]:8080"; "example" over TLS on port 443 gives just
    // "example".
    std::string field = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    if (target.port != defaultPort(target.secure)) field += ":" + std::to_string(target.port);
    return field;
}

bool resolveLocation(const HttpTarget& base, const std::string& location, HttpTarget* next) {
    if (location.empty()) return false;
    const Reference ref = splitReference(location);
    const Reference from = splitRequestTarget(base.target);

    HttpTarget out;
    std::string path;
    std::string query;
    bool hasQuery = false;
    if (ref.hasScheme || ref.hasAuthority) {
        // A network-path reference such as "//other/x" has no scheme of its own and takes over the
        // base's.
        out.secure = ref.hasScheme ? ref.scheme == "https" : base.secure;
        if (ref.hasScheme && ref.scheme != "http" && ref.scheme != "https") return false;
        if (!ref.hasAuthority) return false;  // "http:path" names no server
        if (!parseHostAndPort(ref.authority, out.secure, &out.host, &out.port)) return false;
        path = removeDotSegments(ref.path);
        hasQuery = ref.hasQuery;
        query = ref.query;
    } else {
        // Without an authority the request stays on the same server, whose host and port are taken
        // over as they are.
        out.secure = base.secure;
        out.host = base.host;
        out.port = base.port;
        if (ref.path.empty()) {
            // The request's own path may still hold dot segments (a URL is requested as written);
            // the target it redirects to does not, so that resolving that target again keeps it.
            path = removeDotSegments(from.path);
            // "?q" replaces the base's query, while a reference holding just a fragment keeps it:
            // from "/a?x", "?y" leads to "/a?y" and "#f" to "/a?x".
            hasQuery = ref.hasQuery || from.hasQuery;
            query = ref.hasQuery ? ref.query : from.query;
        } else {
            path = removeDotSegments(ref.path[0] == '/' ? ref.path : mergePaths(from.path, ref.path));
            hasQuery = ref.hasQuery;
            query = ref.query;
        }
    }
    if (path.empty() || path[0] != '/') path.insert(0, "/");
    out.target = hasQuery ? path + "?" + query : path;
    *next = out;
    return true;
}

}  // namespace tovi
