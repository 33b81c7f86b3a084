/*
 * Stores the server's base URL in a small JSON file below the key-value root and reads it back.
 * write makes the folders, fills a temporary file beside the target and renames it into place, so
 * a reader sees the old content or the new. read answers "" for anything it cannot use, and both
 * get the location from pathFor.
 */
#include "EndpointFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace tovi::host {

namespace {

std::string errnoText() { return std::strerror(errno); }

}  // namespace

std::string EndpointFile::pathFor(const std::string& kvRoot) { return kvRoot + "/dalva/endpoint.json"; }

bool EndpointFile::write(const std::string& kvRoot, const std::string& baseUrl, std::string* problem) {
    const std::string folder = kvRoot + "/dalva";
    std::error_code error;
    std::filesystem::create_directories(kvRoot, error);
    if (error) {
        *problem = "cannot make " + kvRoot + ": " + error.message();
        return false;
    }
    // The client keeps its data files here and makes the folder owner-only; so does the host.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        *problem = "cannot make " + folder + ": " + errnoText();
        return false;
    }
    // A temporary of this process's own, renamed over the file: two hosts that start at once each
    // replace the file whole, and neither renames the other's half-written temporary away.
    const std::string path = pathFor(kvRoot);
    std::string temporary = folder + "/.endpoint.json.XXXXXX";
    // mkstemp fills in the X's in place, so temporary holds the real name from here on. The file
    // lies in the target's own folder because rename cannot cross file systems.
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        *problem = "cannot write " + path + ": " + errnoText();
        return false;
    }
    const std::string text = nlohmann::json{{"baseUrl", baseUrl}}.dump() + "\n";
    size_t written = 0;
    bool ok = true;
    while (ok && written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 counts as a failure; otherwise the loop could spin without
        // progress.
        ok = n > 0;
        if (ok) written += static_cast<size_t>(n);
    }
    // Flushed before the rename, so that a crash does not leave the final name on a file whose
    // data was not yet stored.
    ok = ok && ::fsync(fd) == 0;
    // Saved at once because close may overwrite errno and hide why the write or fsync failed.
    const int writeError = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        *problem = "cannot write " + temporary + ": " + std::strerror(writeError);
        ::unlink(temporary.c_str());
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        *problem = "cannot write " + path + ": " + errnoText();
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::string EndpointFile::read(const std::string& kvRoot) {
    std::ifstream in(pathFor(kvRoot), std::ios::binary);
    if (!in) return "";
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::json value = nlohmann::json::parse(text.str(), nullptr, false);
    // An empty or broken file parses to a discarded value, fails is_object and gives "".
    if (!value.is_object() || !value.contains("baseUrl") || !value["baseUrl"].is_string()) return "";
    return value["baseUrl"].get<std::string>();
}

}  // namespace tovi::host
