// The downloader's URL check, the client's URL, host and port reading and its redirect
// resolution. The input is a URL, then after the first line feed a Location. The URL check agrees
// with the regular expression it stands for; an accepted authority has a port of 1 to 65535 that
// is the decimal number written (never a wrapped one); a resolved target starts with "/", carries
// no "#", and resolving it again does not change it.
// max_len: 2048

// The standard regular expression is the oracle of the URL check; GCC 12 under the sanitizers
// reports a false "maybe uninitialized" inside its header.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <string>

#include "defaults/download/UrlPattern.h"
#include "fuzz/FuzzTarget.h"
#include "net/HttpClient.h"
#include "net/HttpTarget.h"

namespace {

using tovi::HttpTarget;

// std::regex recurses once per character; longer URLs are checked by the other properties only.
constexpr size_t kRegexLimit = 512;

bool same(const HttpTarget& a, const HttpTarget& b) {
    return a.secure == b.secure && a.host == b.host && a.port == b.port && a.target == b.target;
}

bool isDecimal(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The port a decimal text names, found without arithmetic that could wrap: 0 when it is not one
// of 1 to 65535.
int portNamed(const std::string& text) {
    if (!isDecimal(text)) return 0;
    const size_t first = text.find_first_not_of('0');
    if (first == std::string::npos) return 0;
    const std::string digits = text.substr(first);
    if (digits.size() > 5 || (digits.size() == 5 && digits > "65535")) return 0;
    return std::stoi(digits);
}

bool isPlainHost(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '-' && c != '.' && c != '_' && c != '~') return false;
    }
    return true;
}

void checkAuthority(const std::string& text, bool secure) {
    std::string host = "unchanged";
    int port = -1;
    const bool valid = tovi::parseHostAndPort(text, secure, &host, &port);
    // The port part, when there is one: after "]:" of a bracketed address, else after the first ':'.
    bool hasPort = false;
    std::string portText;
    std::string name = text;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close != std::string::npos && text.compare(close + 1, 1, ":") == 0) {
            hasPort = true;
            portText = text.substr(close + 2);
        }
    } else if (text.find(':') != std::string::npos) {
        hasPort = true;
        name = text.substr(0, text.find(':'));
        portText = text.substr(text.find(':') + 1);
    }
    if (!valid) {
        TOVI_FUZZ_CHECK(host == "unchanged" && port == -1, "a refused authority leaves the outputs alone");
        TOVI_FUZZ_CHECK(!(isPlainHost(name) && (!hasPort || portNamed(portText) != 0)),
                        "a plain host with a port of 1 to 65535 is accepted");
        return;
    }
    TOVI_FUZZ_CHECK(!host.empty(), "an accepted authority has a host");
    TOVI_FUZZ_CHECK(port >= 1 && port <= 65535, "an accepted port is 1 to 65535");
    if (hasPort) {
        TOVI_FUZZ_CHECK(portNamed(portText) == port, "the port is the number written");
    } else {
        TOVI_FUZZ_CHECK(port == (secure ? 443 : 80), "no port means the scheme's");
    }
}

std::string absoluteUrl(const HttpTarget& target) {
    return std::string(target.secure ? "https" : "http") + "://" + tovi::hostFieldFor(target) + target.target;
}

void checkTarget(const HttpTarget& target, const char* what) {
    TOVI_FUZZ_CHECK(!target.target.empty() && target.target[0] == '/', what);
    TOVI_FUZZ_CHECK(!target.host.empty() && target.port >= 1 && target.port <= 65535, "a target names a server");
    // The Host field reads back as the same host and port.
    const std::string field = tovi::hostFieldFor(target);
    std::string host;
    int port = 0;
    TOVI_FUZZ_CHECK(tovi::parseHostAndPort(field, target.secure, &host, &port) && host == target.host &&
                        port == target.port,
                    "the Host field reads back");
    // The request line stays one line with three parts.
    const std::string request = tovi::HttpClient::requestText(target);
    const std::string line = request.substr(0, request.find("\r\n"));
    TOVI_FUZZ_CHECK(line.find_first_of(std::string("\r\n\0", 3)) == std::string::npos, "the request line is one line");
    TOVI_FUZZ_CHECK(line.find(' ') == 3 && line.find(' ', 4) == line.rfind(' '), "the request line has three parts");
}

void checkResolution(const HttpTarget& base, const std::string& location) {
    HttpTarget next;
    if (!tovi::resolveLocation(base, location, &next)) return;
    checkTarget(next, "a resolved target starts with /");
    TOVI_FUZZ_CHECK(next.target.find('#') == std::string::npos, "a resolved target carries no fragment");
    TOVI_FUZZ_CHECK(!(base.secure && !next.secure) || location.find("://") != std::string::npos,
                    "only an absolute URL leaves TLS");

    // Resolving it again, as the absolute URL it stands for, gives the same, from either base.
    const std::string url = absoluteUrl(next);
    HttpTarget again;
    TOVI_FUZZ_CHECK(tovi::resolveLocation(next, url, &again) && same(again, next), "resolving again keeps it");
    TOVI_FUZZ_CHECK(tovi::resolveLocation(base, url, &again) && same(again, next),
                    "resolving again from the first base keeps it");
    // As a bare target too, unless it starts with "//", which a reference reads as a server.
    if (next.target.compare(0, 2, "//") != 0) {
        TOVI_FUZZ_CHECK(tovi::resolveLocation(next, next.target, &again) && same(again, next),
                        "resolving the target again keeps it");
    }
}

}  // namespace

TOVI_FUZZ_TARGET(http_url) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t lineEnd = input.find('\n');
    const std::string url = input.substr(0, lineEnd);
    const std::string location = lineEnd == std::string::npos ? std::string() : input.substr(lineEnd + 1);

    if (url.size() <= kRegexLimit) {
        static const std::regex pattern("^(https?|ftp)://[^\\s/$.?#].[^\\s]*", std::regex::ECMAScript);
        TOVI_FUZZ_CHECK(tovi::matchesDownloadUrlPattern(url) == std::regex_match(url, pattern),
                        "the URL check agrees with its expression");
    }

    checkAuthority(url, false);
    checkAuthority(url, true);

    HttpTarget target;
    if (tovi::targetForUrl(url, &target)) {
        checkTarget(target, "a URL's target starts with /");
        checkResolution(target, location);
    }
    // Any bytes as the target of the request that received the redirect.
    checkResolution(HttpTarget{false, "h", 80, "/" + url}, location);
    checkResolution(HttpTarget{true, "h", 443, "/" + url}, url);
    return 0;
}
