#pragma once

// The zip a folder resource is published as. The same files give the same bytes, whenever and
// wherever the tool runs with the same zlib: entries in the order given (SourcePaths sorts them),
// every entry deflated at one fixed level with one fixed time stamp and mode, no comment, no extra
// fields but the zip64 one a file of 4 GiB or more needs.

#include <string>
#include <vector>

#include "publish/SourcePaths.h"

namespace tovi::publish {

class PackageZipWriter {
public:
    static constexpr int kCompressionLevel = 6;

    // Writes the files as entries named by their relative paths into zipPath (created or cut to
    // nothing), synced to the disk. Throws PublishError when a file cannot be read or the zip written.
    static void write(const std::vector<SourceFile>& files, const std::string& zipPath);
};

}  // namespace tovi::publish
