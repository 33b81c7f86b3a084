#pragma once

#include <cstdint>
#include <string>
#include <vector>

// File-system primitives used across the library. Paths are UTF-8 and passed to the platform as
// given. Failures are reported by the result (and mostly a log line), never by an exception, except
// a listing that fails part-way through.
class ToviFileHelper {
public:
    ToviFileHelper() = delete;

    // folder, one path separator, name; nothing is normalised (a folder that ends in a separator
    // still gets one more). Every path of the storage layout is built with it, so paths listed from
    // disk and paths the layout names compare byte for byte.
    static std::string joinPath(const std::string& folder, const std::string& name);

    // Creates the path (isDirectory) or its parent folder, with every missing ancestor. An existing
    // directory is success; an empty target (a bare file name) is a failure.
    static bool ensureDirectoryExist(const std::string& path, bool isDirectory);
    static bool ensureFolderExist(const std::string& path);

    // Entry names of the directory in the platform's order; empty when it cannot be opened. A failure
    // while stepping through the entries throws std::filesystem::filesystem_error.
    static std::vector<std::string> contentsOfDirectoryAtPath(const std::string& path);

    // Seconds since 1970-01-01 UTC, 0 when the status cannot be read.
    static int64_t fileModifyTime(const std::string& path);

    // "HOME", or the account's home directory when it is unset or empty; fixed at the first call.
    static std::string homeDirectory();

    // Removes a file, or a directory with everything below it.
    static bool removeFileAtPath(const std::string& path);
    // Removes the path, whatever its type, and everything below it. Symbolic links are removed,
    // never followed.
    static bool removeFolder(const std::string& path);
};
