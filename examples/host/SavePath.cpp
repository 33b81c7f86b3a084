#include "SavePath.h"

#include <cerrno>
#include <cstdlib>

namespace tovi::host {

bool parseSavePath(const std::string& savePath, SavePathName* result) {
    const size_t slash = savePath.find_last_of('/');
    std::string name = slash == std::string::npos ? savePath : savePath.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos) return false;
    name.resize(dot);
    const size_t underscore = name.find_last_of('_');
    if (underscore == std::string::npos || underscore == 0 || underscore + 1 == name.size()) return false;
    size_t digits = underscore + 1;
    if (name[digits] == '-') ++digits;  // a version is a signed number
    if (digits == name.size()) return false;
    for (size_t i = digits; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    errno = 0;
    const long long version = std::strtoll(name.c_str() + underscore + 1, nullptr, 10);
    if (errno == ERANGE) return false;
    result->id = name.substr(0, underscore);
    result->version = version;
    return true;
}

std::string resourceIdFromSavePath(const std::string& savePath) {
    SavePathName name;
    return parseSavePath(savePath, &name) ? name.id : "";
}

}  // namespace tovi::host
