#include "StorageRoots.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "LowerCase.h"

namespace tovi::host {

namespace {

// The nearest of the path and its parents that exists.
std::filesystem::path nearestExisting(std::filesystem::path path) {
    std::error_code error;
    while (!path.empty() && !std::filesystem::exists(path, error)) {
        const std::filesystem::path parent = path.parent_path();
        if (parent == path) break;
        path = parent;
    }
    return path;
}

}  // namespace

std::string StorageRoots::problem(const std::string& root) {
    std::error_code error;
    const std::filesystem::path existing = nearestExisting(root);
    if (!existing.empty() && !std::filesystem::is_directory(existing, error)) {
        return existing.string() + " is not a folder";
    }
    std::filesystem::create_directories(root, error);
    if (error) return "cannot make " + root + ": " + lowerCase(error.message());

    std::string probe = root + "/.tovi-host-XXXXXX";
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) return "cannot write in " + root + ": " + errnoText(errno);
    ::close(fd);
    ::unlink(probe.c_str());
    return "";
}

}  // namespace tovi::host
