#pragma once

// One look at the configuration server before the library starts, so a server that is not there
// is named in one clear line instead of one failed load after another. Only the host does this;
// the library finds its server on its own (the endpoint file).

#include <string>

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

struct ProbeResult {
    enum class Outcome { Answered, Unreachable };
    Outcome outcome = Outcome::Unreachable;
    // The HTTP status of the answer; 0 for an https server, which is only connected to.
    int httpStatus = 0;
    // Why it is unreachable, in lower case ("connection refused", "no answer within 5 s").
    std::string problem;
};

class ConfigServerProbe {
public:
    static constexpr int kTimeoutSeconds = 5;

    // The full data file of an identity: <base>/<appId>/<target>/<environment>/all.json, the
    // segments percent-encoded and the environment named as the configuration client names it
    // ("1" is "test").
    static std::string treePath(const ServerUrl& base, const std::string& appId, const std::string& target,
                                const std::string& env);
    // An http server gets one GET of the path and answers with its status; an https server is only
    // connected to (the host has no TLS of its own). Each step waits at most kTimeoutSeconds.
    static ProbeResult probe(const ServerUrl& base, const std::string& path);
    // Bytes A-Z a-z 0-9 - . _ ~ stay, every other byte becomes %XX; "." and ".." are encoded whole.
    static std::string encodeSegment(const std::string& segment);
};

}  // namespace tovi::host
