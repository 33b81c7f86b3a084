#pragma once

#include <cstddef>
#include <string>

namespace dalva {

// Where the client finds its server: <root>/dalva/endpoint.json ({"baseUrl": "..."}), else the
// environment variable DALVA_BASE_URL, else none (offline).
class Endpoint {
public:
    static constexpr const char* kFileName = "endpoint.json";
    static constexpr const char* kVariable = "DALVA_BASE_URL";
    static constexpr size_t kMaxFileSize = 64 * 1024;

    enum class FileResult { Missing, Usable, Unusable };

    // Reads the file; Usable sets base to the normalised base URL (RemotePaths::normalizeBase).
    // Unusable: unreadable, not a JSON object with a text "baseUrl", or a base URL not accepted.
    static FileResult readFile(const std::string& path, std::string* base);
};

}  // namespace dalva
