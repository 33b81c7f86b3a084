/*
 * Reads a JSON endpoint file into a normalised base URL. The file is read in blocks up to a size
 * limit, parsed without exceptions, and its address passed through RemotePaths; the caller's base
 * is written only when the result is Usable.
 */
#include "dalva/Endpoint.h"

#include <nlohmann/json.hpp>

#include "dalva/RemotePaths.h"
#include "platform/Platform.h"

namespace dalva {

Endpoint::FileResult Endpoint::readFile(const std::string& path, std::string* base) {
    namespace platform = tovi::platform;
    // Only NotFound counts as Missing; with any other status the open decides, so a file that
    // exists but cannot be opened is Unusable.
    if (platform::fileStatus(path, nullptr, nullptr) == platform::StatusResult::NotFound) return FileResult::Missing;
    platform::FileHandle file = platform::openForReading(path, nullptr);
    if (file == platform::kInvalidFile) return FileResult::Unusable;
    std::string text;
    char buffer[4096];
    bool ok = true;
    for (;;) {
        const int64_t n = platform::readFile(file, buffer, sizeof(buffer));
        if (n == 0) break;
        // Checked before appending: 65536 bytes in total still pass, one more fails. Breaking out
        // rather than returning lets the handle be closed below.
        if (n < 0 || text.size() + static_cast<size_t>(n) > kMaxFileSize) {
            ok = false;
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    platform::closeFile(file, nullptr);
    if (!ok) return FileResult::Unusable;
    const nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return FileResult::Unusable;
    auto url = root.find("baseUrl");
    if (url == root.end() || !url->is_string()) return FileResult::Unusable;
    std::string normalised = RemotePaths::normalizeBase(url->get<std::string>());
    if (normalised.empty()) return FileResult::Unusable;
    *base = std::move(normalised);
    return FileResult::Usable;
}

}  // namespace dalva
