#include "SavePath.h"

namespace tovi::host {

std::string resourceIdFromSavePath(const std::string& savePath) {
    const size_t slash = savePath.find_last_of('/');
    std::string name = slash == std::string::npos ? savePath : savePath.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos) return "";
    name.resize(dot);
    const size_t underscore = name.find_last_of('_');
    if (underscore == std::string::npos || underscore == 0 || underscore + 1 == name.size()) return "";
    size_t digits = underscore + 1;
    if (name[digits] == '-') ++digits;  // a version is a signed number
    if (digits == name.size()) return "";
    for (size_t i = digits; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return "";
    }
    return name.substr(0, underscore);
}

}  // namespace tovi::host
