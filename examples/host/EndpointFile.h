#pragma once

// The configuration client's endpoint file, <kvRoot>/dalva/endpoint.json ({"baseUrl": "..."}).
// tovi-host names its server there rather than in the DALVA_BASE_URL variable: the file stays with
// the storage roots, so a second run with the same roots reaches the same server without being
// told again, and no other process's environment matters.

#include <string>

namespace tovi::host {

class EndpointFile {
public:
    // <kvRoot>/dalva/endpoint.json
    static std::string pathFor(const std::string& kvRoot);
    // Replaces the file whole (an owner-only temporary with a name of its own, renamed over it), so
    // several hosts may write it at once; makes <kvRoot>/dalva owner-only when it is new. False with
    // problem set when it cannot be written.
    static bool write(const std::string& kvRoot, const std::string& baseUrl, std::string* problem);
    // The base URL the file names; "" when there is no file or it names none.
    static std::string read(const std::string& kvRoot);
};

}  // namespace tovi::host
