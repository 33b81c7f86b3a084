#pragma once

// What earlier runs left in an output folder: the identity's published items (from its all.json)
// and the package versions already on disk for each id.

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace tovi::publish {

enum class PackageOnDisk {
    Absent,     // nothing at the package's path
    Same,       // a regular file with the expected digest
    Different,  // anything else: that version of the package is taken
};

class PublishedTree {
public:
    // outFolder: the output folder; treeFolder: the identity's folder below it. A missing all.json
    // is a first run. Throws PublishError for an all.json that cannot be read or is not a full-data
    // file: not JSON, no "entries" list, an entry without a text key, or a value that is neither an
    // item object nor a text holding one.
    static PublishedTree read(const std::string& outFolder, const std::string& treeFolder);

    // The item all.json lists for the id, or null.
    const nlohmann::json* item(const std::string& id) const;
    // The highest version that has a folder below packages/<id>/ (decimal names from 1 to 2^31-1),
    // 0 when there is none. Versions of other apps sharing the output folder count too.
    int32_t highestPackageVersion(const std::string& id) const;
    // packages/<id>/<version>/<name>
    std::string packagePath(const std::string& id, int32_t version, const std::string& name) const;
    // What is at that path, compared with the digest md5.
    PackageOnDisk packageAt(const std::string& id, int32_t version, const std::string& name,
                            const std::string& md5) const;

private:
    std::string packagesFolder_;
    std::map<std::string, nlohmann::json> items_;
};

}  // namespace tovi::publish
