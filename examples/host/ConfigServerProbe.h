#pragma once

// The host's own look at the configuration server: before the library starts, so a server that is
// not there is named in one clear line instead of one failed load after another; and after a scene
// has loaded, to learn the scene's order. It fetches the way the library's configuration client
// fetches (redirects followed, TLS verified alike, the same time-outs), so what it says of a server
// is what the client meets. The library finds its server on its own (the endpoint file).

#include <string>
#include <vector>

namespace tovi::host {

// A base URL taken apart: http:// or https://, a host (a name, an IPv4 address, or an IPv6 address
// in brackets), an optional port and an optional path.
struct ServerUrl {
    std::string scheme;  // "http" or "https"
    std::string host;    // without brackets
    int port = 0;
    std::string path;    // "" or starting with "/", trailing "/" removed

    // False (and the result untouched) for anything else: no scheme, no host, a bad port, user
    // information, a query or a fragment, blanks or control characters.
    static bool parse(const std::string& url, ServerUrl* result);
};

// Where one request of a fetch goes.
struct ProbeTarget {
    bool secure = false;
    std::string host;  // without brackets
    int port = 0;
    std::string target = "/";  // path and query, as sent
};

struct ProbeResult {
    enum class Outcome { Answered, Unreachable };
    Outcome outcome = Outcome::Unreachable;
    // The status of the final answer, after the redirects followed.
    int httpStatus = 0;
    int redirects = 0;
    // A final 200's body, when it was asked for.
    std::string body;
    // Why it is unreachable, in lower case ("connection refused", "no connection within 5 s",
    // "tls: certificate has expired", "more than 20 redirects").
    std::string problem;
};

class ConfigServerProbe {
public:
    static constexpr int kConnectTimeoutSeconds = 5;
    static constexpr int kReadTimeoutSeconds = 10;
    static constexpr int kMaxRedirects = 20;
    // A body beyond this is not read (a scene's list is small).
    static constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;

    // The full data file of an identity: <base>/<appId>/<target>/<environment>/all.json, the
    // segments percent-encoded and the environment named as the configuration client names it
    // ("1" is "test").
    static std::string treePath(const ServerUrl& base, const std::string& appId, const std::string& target,
                                const std::string& env);
    // A scene's file: <base>/<appId>/<target>/<environment>/scenes/<sceneId>.json.
    static std::string scenePath(const ServerUrl& base, const std::string& appId, const std::string& target,
                                 const std::string& env, const std::string& sceneId);
    // One GET of the path below the base's server, following 301, 302, 303, 307 and 308 with a
    // Location (at most kMaxRedirects, never from https to http), as the configuration client does.
    // Answered with the final status (and, with readBody, a final 200's body); Unreachable when no
    // final answer came.
    static ProbeResult probe(const ServerUrl& base, const std::string& path, bool readBody = false);
    // Bytes A-Z a-z 0-9 - . _ ~ stay, every other byte becomes %XX; "." and ".." are encoded whole.
    static std::string encodeSegment(const std::string& segment);
    // A redirect's Location (an absolute URL, //host..., /path, or a relative reference) resolved
    // against the request that received it; dot segments removed, the fragment dropped. False for
    // one that cannot be followed (another scheme, no host, user information).
    static bool resolveLocation(const ProbeTarget& from, const std::string& location, ProbeTarget* next);
    // The resource ids of a scene's file ({"entries": [{"key": ...}, ...]}), in its order; empty
    // when the text is not such a file.
    static std::vector<std::string> sceneKeys(const std::string& body);
};

}  // namespace tovi::host
