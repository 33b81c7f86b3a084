#pragma once

// Makes the file one resource is published as, and everything the item says about it.

#include <cstdint>
#include <map>
#include <string>

#include "publish/Manifest.h"
#include "publish/SourcePaths.h"

namespace tovi::publish {

struct BuiltPackage {
    std::string path;                             // where the package's bytes are (a temporary until it is placed)
    std::string name;                             // its file name below packages/<id>/<version>/
    std::string md5;                              // of the package file, lower-case hexadecimal
    uint64_t size = 0;                            // of the package file, in bytes
    bool zipped = false;                          // the client unzips it
    std::map<std::string, std::string> innerMd5;  // path below the unzip folder -> digest, when zipped
};

class PackageBuilder {
public:
    // Writes the resource's package into the existing (empty) file at path: the folder zipped with
    // PackageZipWriter, or the file copied as it is. The digests are read back from what was
    // written, so they describe exactly the bytes a client downloads and the files it unzips.
    // Throws PublishError (message starting with the resource) when the sources cannot be packaged.
    static BuiltPackage build(const ResourceEntry& resource, const SourcePaths& sources, const std::string& path);
};

}  // namespace tovi::publish
