#include "core/local/ToviLocalResRoot.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "core/mediator/ToviLog.h"
#include "core/util/ToviFileHelper.h"
#include "platform/Platform.h"

namespace {

bool isSeparator(char c) { return c == '/' || c == tovi::platform::kPathSeparator; }

// Whether the entry itself (not what it may point to) is a symbolic link. A missing entry is not;
// an entry whose type cannot be read counts as one, so that nothing is removed through it.
bool mayBeSymbolicLink(const std::string& path, bool* missing) {
    std::error_code ec;
    std::filesystem::file_status status = std::filesystem::symlink_status(std::filesystem::path(path), ec);
    if (status.type() == std::filesystem::file_type::not_found) {
        *missing = true;
        return false;
    }
    return ec || status.type() == std::filesystem::file_type::symlink;
}

}  // namespace

ToviLocalResRoot::ToviLocalResRoot(std::string root) : root_(std::move(root)) {}

bool ToviLocalResRoot::contains(const std::string& path) const {
    if (root_.empty()) return false;
    const std::string prefix = ToviFileHelper::joinPath(root_, "");
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;

    std::vector<size_t> componentEnds;
    size_t start = prefix.size();
    while (start <= path.size()) {
        size_t end = start;
        while (end < path.size() && !isSeparator(path[end])) ++end;
        const std::string component = path.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") return false;
        componentEnds.push_back(end);
        start = end + 1;
    }

    // Every directory between the root and the last component; a link there would carry the
    // removal out of the root.
    for (size_t i = 0; i + 1 < componentEnds.size(); ++i) {
        bool missing = false;
        if (mayBeSymbolicLink(path.substr(0, componentEnds[i]), &missing)) return false;
        if (missing) break;  // nothing exists below it either
    }
    return true;
}

bool ToviLocalResRoot::remove(const std::string& path) const {
    if (path.empty()) return false;
    if (!contains(path)) {
        TOVI_LOG(VELKLogLevel::Warn, "ToviLocalResRoot::remove", "not removed, outside the resource root {}: {}", root_,
                 path);
        return false;
    }
    return ToviFileHelper::removeFileAtPath(path);
}

bool ToviLocalResRoot::removeAll() const {
    if (root_.empty()) return false;
    return ToviFileHelper::removeFolder(root_);
}
