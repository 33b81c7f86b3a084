#include "defaults/file/ToviZipEntryName.h"

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

ToviZipEntryName ToviZipEntryName::parse(const std::string& name) {
    ToviZipEntryName entry;
    if (name.find("__MACOSX/") != std::string::npos || name.find("__MACOSX\\") != std::string::npos) {
        entry.skipped = true;
        return entry;
    }
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = start;
        while (end < name.size() && !isSeparator(name[end])) ++end;
        std::string segment = name.substr(start, end - start);
        if (segment == "..") {
            entry.skipped = true;
            entry.segments.clear();
            return entry;
        }
        if (!segment.empty() && segment != ".") entry.segments.push_back(std::move(segment));
        start = end + 1;
    }
    entry.isDirectory = entry.segments.empty() || isSeparator(name.back());
    return entry;
}
