#include "defaults/download/UrlPattern.h"

#include <cstring>

namespace tovi {

namespace {

// The class \s of the "C" locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

bool matchesDownloadUrlPattern(const std::string& url) {
    size_t start;
    if (startsWith(url, "http://")) {
        start = 7;
    } else if (startsWith(url, "https://")) {
        start = 8;
    } else if (startsWith(url, "ftp://")) {
        start = 6;
    } else {
        return false;
    }
    if (url.size() < start + 2) return false;
    const char first = url[start];
    if (isSpace(first) || first == '/' || first == '$' || first == '.' || first == '?' || first == '#') return false;
    // '.' matches any character but a line terminator.
    const char second = url[start + 1];
    if (second == '\n' || second == '\r') return false;
    for (size_t i = start + 2; i < url.size(); ++i) {
        if (isSpace(url[i])) return false;
    }
    return true;
}

}  // namespace tovi
