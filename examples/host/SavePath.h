#pragma once

#include <string>

namespace tovi::host {

// The resource id in a save path the library chose for a download:
// <folder>/<id>_<version>.<extension> (the extension may be empty). "" for a path of another shape.
std::string resourceIdFromSavePath(const std::string& savePath);

}  // namespace tovi::host
