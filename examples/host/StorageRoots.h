#pragma once

// The storage roots tovi-host hands to the library, looked at before any load: the library itself
// only fails later and less clearly (a download that cannot be written ends as "no response"; a
// key-value root it cannot write to records nothing, so every run downloads again).

#include <string>

namespace tovi::host {

class StorageRoots {
public:
    // "" when the root can be used: it is made when missing (with its parents), it is a folder, and
    // a file can be made in it (one is made and removed again). Otherwise why not, in one lower-case
    // phrase: "/a/f is not a folder", "cannot make /r: permission denied", "cannot write in /r:
    // read-only file system".
    static std::string problem(const std::string& root);
};

}  // namespace tovi::host
