/*
 * Reads back the state of an output folder so that a new run can compare itself with it. read()
 * loads the items of one identity's all.json into memory, keyed by id, while the package queries
 * look at the disk at the time they are called. The two sources can disagree: a package folder may
 * exist for an id that all.json does not list. State that cannot be read or listed is mostly
 * reported as an error instead of being taken as empty, since version choices rest on it.
 */
#include "publish/PublishedTree.h"

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "publish/Names.h"
#include "publish/PublishError.h"
#include "publish/PublishTexts.h"
#include "tovi/ToviUtil.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace tovi::publish {

namespace {

// A canonical decimal from 1 to 2^31-1 ("07" and "0" are not versions this tool writes).
bool parseVersionName(const std::string& name, int32_t* version) {
    // The length limit keeps the sum far inside int64_t: ten digits reach at most 9999999999. A
    // name such as 2147483648 passes here and is refused by the range test after the loop.
    if (name.empty() || name.size() > 10 || name[0] == '0') return false;
    int64_t value = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value > std::numeric_limits<int32_t>::max()) return false;
    *version = static_cast<int32_t>(value);
    return true;
}

Json parseJson(const std::string& text, const std::string& where) {
    try {
        Json value = Json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
        // The JSON parser takes a NUL byte as the end of its input, so "{}" followed by a NUL and
        // other text would parse as an empty object. PublishError is not a Json::exception, so it
        // passes the handler below unchanged.
        if (text.find('\0') != std::string::npos) throw PublishError(where + " holds a NUL byte");
        return value;
    } catch (const Json::exception& e) {
        throw PublishError(where + " is not valid JSON: " + e.what());
    }
}

}  // namespace

PublishedTree PublishedTree::read(const std::string& outFolder, const std::string& treeFolder) {
    PublishedTree tree;
    tree.packagesFolder_ = outFolder + "/" + kPackagesFolder;
    const std::string path = treeFolder + "/all.json";
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    // A missing parent folder gives not_found as well, so a first run returns an empty tree. A
    // link is not followed and fails the regular-file test.
    if (status.type() == fs::file_type::not_found) return tree;
    const std::string where = "the published " + inQuotes(path);
    if (!fs::is_regular_file(status)) throw PublishError(where + " is not a regular file");
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in && !in.eof()) throw PublishError(where + " cannot be read");

    const Json document = parseJson(text.str(), where);
    if (!document.is_object() || !document.contains("entries") || !document["entries"].is_array()) {
        throw PublishError(where + " has no \"entries\" list");
    }
    for (const Json& entry : document["entries"]) {
        if (!entry.is_object() || !entry.contains("key") || !entry["key"].is_string()) {
            throw PublishError(where + " has an entry without a text \"key\"");
        }
        const std::string key = entry["key"].get<std::string>();
        const Json* value = entry.contains("value") ? &entry["value"] : nullptr;
        // Stays null when the entry has no "value", so the is_object() test below refuses that
        // entry too.
        Json item;
        if (value && value->is_string()) {
            // An item may be stored as text, which needs a second parse: the string
            // "{\"version\":3}" becomes an object with version 3.
            item = parseJson(value->get<std::string>(), where + ", the item " + inQuotes(key) + ",");
        } else if (value) {
            item = *value;
        }
        if (!item.is_object()) throw PublishError(where + ": the item " + inQuotes(key) + " is not an object");
        tree.items_[key] = std::move(item);  // the later of two entries wins, as for the client
    }
    return tree;
}

const Json* PublishedTree::item(const std::string& id) const {
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : &it->second;
}

int32_t PublishedTree::highestPackageVersion(const std::string& id) const {
    int32_t highest = 0;
    const std::string folder = packagesFolder_ + "/" + id;
    std::error_code ec;
    if (fs::symlink_status(folder, ec).type() == fs::file_type::not_found) return 0;
    // A folder that cannot be listed could hide a version; guessing might publish it a second time.
    fs::directory_iterator it(folder, ec);
    // A failed increment(ec) also ends the loop, so ec must be tested afterwards, or a partial
    // listing would pass for a full one. Names 9, 10 and 07 give 10: the comparison is numeric,
    // and 07 is ignored.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        int32_t version = 0;
        if (parseVersionName(it->path().filename().string(), &version) && version > highest) highest = version;
    }
    if (ec) throw PublishError("the package versions in " + inQuotes(folder) + " cannot be listed: " + ec.message());
    return highest;
}

std::string PublishedTree::packagePath(const std::string& id, int32_t version, const std::string& name) const {
    return packagesFolder_ + "/" + id + "/" + std::to_string(version) + "/" + name;
}

PackageOnDisk PublishedTree::packageAt(const std::string& id, int32_t version, const std::string& name,
                                       const std::string& md5) const {
    const std::string path = packagePath(id, version, name);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (status.type() == fs::file_type::not_found) return PackageOnDisk::Absent;
    // A folder or a link at the path counts as Different, so the digest is computed for regular
    // files only.
    if (!fs::is_regular_file(status)) return PackageOnDisk::Different;
    return ToviUtil::md5File(path) == md5 ? PackageOnDisk::Same : PackageOnDisk::Different;
}

}  // namespace tovi::publish
