#include "EndpointFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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
    const std::string path = pathFor(kvRoot);
    const std::string temporary = path + ".tmp";
    const std::string text = nlohmann::json{{"baseUrl", baseUrl}}.dump() + "\n";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            *problem = "cannot write " + temporary;
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        *problem = "cannot write " + path + ": " + errnoText();
        std::remove(temporary.c_str());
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
    if (!value.is_object() || !value.contains("baseUrl") || !value["baseUrl"].is_string()) return "";
    return value["baseUrl"].get<std::string>();
}

}  // namespace tovi::host
