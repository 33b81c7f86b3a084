#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "dalva/DalvaConfig.h"

namespace dalva {

// The URLs of one identity's data below a base URL B (docs/configuration-wire-format.md):
//   P = B/<appId>/<"app" when targetFlag is 1, else "common">/<environment name>
// with P/all.json, P/items/<key>.json and P/scenes/<sceneId>.json, and the properties as the query
// string in key order. Every segment and every query component is percent-encoded, so no id, key,
// scene or property can leave P or add to the query.
class RemotePaths {
public:
    using Properties = std::map<std::string, std::string>;

    // base: a base URL accepted by normalizeBase.
    RemotePaths(const std::string& base, const DalvaConfig& config);

    // The URL to request, and the same without the query (for the log: property values stay out).
    std::string fullData(const Properties& properties) const;
    std::string item(const std::string& key, const Properties& properties) const;
    std::string scene(int64_t sceneId, const Properties& properties) const;
    static std::string withoutQuery(const std::string& url);

    // "online" for "", "test" for "1", else the text itself.
    static std::string environmentName(const std::string& environment);
    // "app" for 1, "common" for anything else.
    static std::string targetName(int32_t targetFlag);

    // Unreserved bytes (A-Z a-z 0-9 - . _ ~) as they are, every other byte as %XX (upper-case hex).
    static std::string percentEncode(const std::string& text);
    // As percentEncode, except that "." and ".." are encoded whole ("%2E", "%2E%2E").
    static std::string encodeSegment(const std::string& text);
    // "" for no properties, else "?k1=v1&k2=v2" with keys and values percent-encoded.
    static std::string query(const Properties& properties);

    // The base without trailing '/', when it is an http:// or https:// URL with a valid host (and
    // port) and a path free of '?', '#', blanks and control bytes; "" when it is not acceptable.
    static std::string normalizeBase(const std::string& base);

private:
    std::string prefix_;  // P
};

}  // namespace dalva
