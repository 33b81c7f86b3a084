#include "dalva/RemotePaths.h"

#include "net/HttpTarget.h"

namespace dalva {

namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

RemotePaths::RemotePaths(const std::string& base, const DalvaConfig& config)
    : prefix_(base + "/" + encodeSegment(config.appId) + "/" + targetName(config.targetFlag) + "/" +
              encodeSegment(environmentName(config.environment))) {}

std::string RemotePaths::fullData(const Properties& properties) const {
    return prefix_ + "/all.json" + query(properties);
}

std::string RemotePaths::item(const std::string& key, const Properties& properties) const {
    // The segment is "<key>.json", never a dot segment, whatever the key.
    return prefix_ + "/items/" + percentEncode(key) + ".json" + query(properties);
}

std::string RemotePaths::scene(int64_t sceneId, const Properties& properties) const {
    return prefix_ + "/scenes/" + std::to_string(sceneId) + ".json" + query(properties);
}

std::string RemotePaths::withoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

std::string RemotePaths::environmentName(const std::string& environment) {
    if (environment.empty()) return "online";
    if (environment == "1") return "test";
    return environment;
}

std::string RemotePaths::targetName(int32_t targetFlag) { return targetFlag == 1 ? "app" : "common"; }

std::string RemotePaths::percentEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string RemotePaths::encodeSegment(const std::string& text) {
    if (text == ".") return "%2E";
    if (text == "..") return "%2E%2E";
    return percentEncode(text);
}

std::string RemotePaths::query(const Properties& properties) {
    std::string out;
    for (const auto& [key, value] : properties) {
        out += out.empty() ? '?' : '&';
        out += percentEncode(key);
        out += '=';
        out += percentEncode(value);
    }
    return out;
}

std::string RemotePaths::normalizeBase(const std::string& base) {
    if (!startsWith(base, "http://") && !startsWith(base, "https://")) return "";
    std::string out = base;
    while (!out.empty() && out.back() == '/') out.pop_back();
    if (!startsWith(out, "http://") && !startsWith(out, "https://")) return "";  // nothing after the scheme
    for (char ch : out) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F || c == '?' || c == '#') return "";
    }
    tovi::HttpTarget target;
    if (!tovi::targetForUrl(out, &target)) return "";
    return out;
}

}  // namespace dalva
