#pragma once

// The configuration item a resource is published as: the keys the library reads to download,
// check and unzip it, and nothing else.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "publish/Manifest.h"
#include "publish/PackageBuilder.h"

namespace tovi::publish {

class ItemJson {
public:
    // "<base>/packages/<id>/<version>/<name>", id and name percent-encoded as the configuration
    // client encodes a segment; base without a trailing '/'.
    static std::string downloadUrl(const std::string& base, const std::string& id, int32_t version,
                                   const std::string& name);

    // {"id", "version", "md5", "downloadUrl", "size", "noNeedUnZip", plus "innerMd5" for a zipped
    // package and "app_min_ver", "app_max_ver", "downloadOrder" when the manifest gives them}.
    // noNeedUnZip is 1 for a plain file, 0 for a zip; the library unzips a package whose URL ends in
    // ".zip" and checks every innerMd5 path below its unzip folder.
    static nlohmann::json make(const ResourceEntry& resource, const BuiltPackage& package, int32_t version,
                               const std::string& base);
};

}  // namespace tovi::publish
