#pragma once

#include <cstdint>
#include <string>

namespace tovi::host {

// What a save path the library chose for a download names: <folder>/<id>_<version>.<extension>
// (the extension may be empty).
struct SavePathName {
    std::string id;
    int64_t version = 0;
};

// False for a path of another shape.
bool parseSavePath(const std::string& savePath, SavePathName* name);

// The resource id of such a path; "" for a path of another shape.
std::string resourceIdFromSavePath(const std::string& savePath);

}  // namespace tovi::host
