#pragma once

#include <string>

namespace tovi {

// Where one request goes: TLS or not, the host (an IPv6 address without its brackets), the port and
// the request target (path and query, bytes as received).
struct HttpTarget {
    bool secure = false;
    std::string host;
    int port = 0;
    std::string target = "/";
};

// Splits a URL as the default downloader reads it: the host and port part after "://" (or from the
// start when there is none) up to the first '/', '?' or '#', and the rest as the path, which always
// starts with '/': "/" when it is empty, "/?q" for a URL that goes straight to a query.
void splitUrl(const std::string& url, std::string* hostAndPort, std::string* path);

// The target of a URL split by splitUrl: TLS when the scheme before "://" is exactly "https", plain
// HTTP for any other scheme or none. False when parseHostAndPort refuses the authority.
bool targetForUrl(const std::string& url, HttpTarget* target);

// Splits an authority "host", "host:port", "[v6]" or "[v6]:port". The port is 1 to 65535 in decimal,
// 443 (secure) or 80 when absent. A host is letters, digits, '-', '.', '_' and '~', or an IPv6
// address in brackets; anything else (user info, spaces, an empty port) is refused.
bool parseHostAndPort(const std::string& hostAndPort, bool secure, std::string* host, int* port);

// The Host field: the host, in brackets when it is an IPv6 address, and ":port" unless the port is
// the default of the connection's scheme.
std::string hostFieldFor(const HttpTarget& target);

// Resolves a redirect's Location (an absolute URL, a network-path, absolute-path or relative
// reference) against the target of the request that received it, whose target is a path and a
// query (one that starts with "//" names no server). Only http and https are followed;
// the path and the query keep their bytes (no decoding), dot segments are removed, the fragment
// is dropped.
bool resolveLocation(const HttpTarget& base, const std::string& location, HttpTarget* next);

}  // namespace tovi
