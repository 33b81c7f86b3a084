#include "publish/Manifest.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "dalva/RemotePaths.h"
#include "publish/Names.h"
#include "publish/PublishError.h"
#include "publish/PublishTexts.h"
#include "publish/SourcePaths.h"
#include "tovi/ToviUtil.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace tovi::publish {

namespace {

constexpr uintmax_t kMaxManifestSize = 64 * 1024 * 1024;

// The parser keeps the last of two equal keys without a word; a manifest that says a thing twice is
// refused instead of guessed at.
Json parseObjectText(const std::string& text) {
    std::vector<std::set<std::string>> keys;
    std::string repeated;
    Json::parser_callback_t noteKeys = [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) {
            keys.emplace_back();
        } else if (event == Json::parse_event_t::object_end) {
            if (!keys.empty()) keys.pop_back();
        } else if (event == Json::parse_event_t::key && !keys.empty()) {
            const std::string& key = parsed.get_ref<const std::string&>();
            if (!keys.back().insert(key).second && repeated.empty()) repeated = key;
        }
        return true;
    };
    Json document;
    try {
        document = Json::parse(text, noteKeys, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const Json::exception& e) {
        throw PublishError(std::string("not valid JSON: ") + e.what());
    }
    if (text.find('\0') != std::string::npos) throw PublishError("not valid JSON: it holds a NUL byte");
    if (!repeated.empty()) throw PublishError("the key " + inQuotes(repeated) + " appears twice in one object");
    if (!document.is_object()) throw PublishError("the manifest is not a JSON object");
    return document;
}

void refuseUnknownKeys(const Json& object, const std::set<std::string>& known, const std::string& where) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (known.count(it.key()) == 0) throw PublishError(where + "unknown key " + inQuotes(it.key()));
    }
}

const Json* find(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// An integer without fraction or exponent; a JSON float (1.0 too), a boolean or a text is not one.
bool readInteger(const Json& value, int64_t min, int64_t max, int64_t* out) {
    int64_t number = 0;
    if (value.is_number_unsigned()) {
        const uint64_t unsignedNumber = value.get<uint64_t>();
        if (unsignedNumber > static_cast<uint64_t>(max)) return false;  // max is never negative here
        number = static_cast<int64_t>(unsignedNumber);
    } else if (value.is_number_integer()) {
        number = value.get<int64_t>();
    } else {
        return false;
    }
    if (number < min || number > max) return false;
    *out = number;
    return true;
}

std::string readText(const Json& object, const char* key, const std::string& where) {
    const Json* value = find(object, key);
    if (!value->is_string()) throw PublishError(where + inQuotes(key) + " must be a text");
    return value->get<std::string>();
}

std::string resourceWhere(size_t index, const std::string& id) {
    if (!id.empty()) return "resource " + inQuotes(id) + ": ";
    return "resources[" + std::to_string(index) + "]: ";
}

ResourceEntry readResource(const Json& object, size_t index, const SourcePaths& sources) {
    std::string where = resourceWhere(index, "");
    if (!object.is_object()) throw PublishError(where + "must be an object");
    refuseUnknownKeys(
        object, {"id", "version", "folder", "file", "unzip", "app_min_ver", "app_max_ver", "downloadOrder"}, where);
    ResourceEntry resource;
    if (!find(object, "id")) throw PublishError(where + "\"id\" is missing");
    resource.id = readText(object, "id", where);
    if (resource.id.empty()) throw PublishError(where + "\"id\" is empty");
    if (!isPlainName(resource.id)) {
        throw PublishError(where + "the id " + inQuotes(resource.id) +
                           " cannot be one file name (no '/', '\\', control bytes, \".\" or \"..\")");
    }
    where = resourceWhere(index, resource.id);

    if (const Json* version = find(object, "version")) {
        int64_t number = 0;
        if (!readInteger(*version, 1, std::numeric_limits<int32_t>::max(), &number)) {
            throw PublishError(where + "\"version\" must be an integer from 1 to 2147483647");
        }
        resource.version = static_cast<int32_t>(number);
    }

    const bool hasFolder = find(object, "folder") != nullptr;
    const bool hasFile = find(object, "file") != nullptr;
    if (hasFolder == hasFile) throw PublishError(where + "needs exactly one of \"folder\" and \"file\"");
    resource.kind = hasFolder ? SourceKind::Folder : SourceKind::File;
    const char* pathKey = hasFolder ? "folder" : "file";
    resource.source = readText(object, pathKey, where);
    resource.sourcePath = sources.resolve(resource.source, where + inQuotes(pathKey));
    std::error_code ec;
    if (hasFolder && !fs::is_directory(resource.sourcePath, ec)) {
        throw PublishError(where + "\"folder\" " + inQuotes(resource.source) + " is not a folder");
    }
    if (hasFile && !fs::is_regular_file(resource.sourcePath, ec)) {
        throw PublishError(where + "\"file\" " + inQuotes(resource.source) + " is not a regular file");
    }

    resource.unzip = hasFolder;
    if (const Json* unzip = find(object, "unzip")) {
        if (!unzip->is_boolean()) throw PublishError(where + "\"unzip\" must be true or false");
        if (hasFolder && !unzip->get<bool>()) {
            throw PublishError(where + "a \"folder\" is always zipped and unzipped; \"unzip\" cannot be false");
        }
        resource.unzip = unzip->get<bool>();
    }
    // The client unzips a package whose URL ends in ".zip" (in any case) and none other.
    if (hasFile && resource.unzip && ToviUtil::toLowerCase(ToviUtil::pathExtension(resource.packageName())) != "zip") {
        throw PublishError(where + "\"unzip\" needs a file named *.zip, the client unzips no other");
    }

    if (find(object, "app_min_ver")) resource.appMinVer = readText(object, "app_min_ver", where);
    if (find(object, "app_max_ver")) resource.appMaxVer = readText(object, "app_max_ver", where);
    if (const Json* order = find(object, "downloadOrder")) {
        int64_t number = 0;
        if (!readInteger(*order, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), &number)) {
            throw PublishError(where + "\"downloadOrder\" must be a 32-bit integer");
        }
        resource.downloadOrder = static_cast<int32_t>(number);
    }
    return resource;
}

SceneEntry readScene(const Json& object, size_t index, const std::set<std::string>& ids) {
    std::string where = "scenes[" + std::to_string(index) + "]: ";
    if (!object.is_object()) throw PublishError(where + "must be an object");
    refuseUnknownKeys(object, {"id", "resources"}, where);
    SceneEntry scene;
    const Json* id = find(object, "id");
    if (!id) throw PublishError(where + "\"id\" is missing");
    if (!readInteger(*id, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), &scene.id)) {
        throw PublishError(where + "\"id\" must be a 64-bit integer");
    }
    where = "scene " + std::to_string(scene.id) + ": ";
    const Json* resources = find(object, "resources");
    if (!resources) throw PublishError(where + "\"resources\" is missing");
    if (!resources->is_array()) throw PublishError(where + "\"resources\" must be a list of resource ids");
    std::set<std::string> seen;
    for (const Json& element : *resources) {
        if (!element.is_string()) throw PublishError(where + "\"resources\" must be a list of resource ids");
        const std::string& resId = element.get_ref<const std::string&>();
        if (ids.count(resId) == 0) throw PublishError(where + "names " + inQuotes(resId) + ", which is no resource");
        if (!seen.insert(resId).second) throw PublishError(where + "names " + inQuotes(resId) + " twice");
        scene.resources.push_back(resId);
    }
    return scene;
}

}  // namespace

std::string ResourceEntry::packageName() const {
    if (kind == SourceKind::Folder) return id + ".zip";
    return fs::path(source).filename().string();
}

std::string Manifest::treePath() const { return appId + "/" + target + "/" + environment; }

Manifest ManifestReader::parse(const std::string& text, const std::string& folder) {
    const Json document = parseObjectText(text);
    refuseUnknownKeys(document, {"appId", "target", "environment", "resources", "scenes"}, "");

    Manifest manifest;
    const SourcePaths sources(folder);
    manifest.folder = sources.folder();

    if (!find(document, "appId")) throw PublishError("\"appId\" is missing");
    manifest.appId = readText(document, "appId", "");
    if (manifest.appId.empty()) throw PublishError("\"appId\" is empty");
    if (!isPlainName(manifest.appId)) {
        throw PublishError("the app id " + inQuotes(manifest.appId) + " cannot be one folder name");
    }
    // Its folder would share <out>/packages/ with the packages.
    if (manifest.appId == kPackagesFolder) throw PublishError("the app id \"packages\" names the packages' folder");

    if (find(document, "target")) {
        manifest.target = readText(document, "target", "");
        if (manifest.target != "app" && manifest.target != "common") {
            throw PublishError("\"target\" must be \"app\" or \"common\"");
        }
    }
    if (find(document, "environment")) {
        manifest.environment = dalva::RemotePaths::environmentName(readText(document, "environment", ""));
        if (!isPlainName(manifest.environment)) {
            throw PublishError("the environment " + inQuotes(manifest.environment) + " cannot be one folder name");
        }
    }

    const Json* resources = find(document, "resources");
    if (!resources) throw PublishError("\"resources\" is missing");
    if (!resources->is_array()) throw PublishError("\"resources\" must be a list");
    std::set<std::string> ids;
    for (size_t i = 0; i < resources->size(); ++i) {
        ResourceEntry resource = readResource((*resources)[i], i, sources);
        if (!ids.insert(resource.id).second) {
            throw PublishError("the resource id " + inQuotes(resource.id) + " appears twice");
        }
        manifest.resources.push_back(std::move(resource));
    }

    if (const Json* scenes = find(document, "scenes")) {
        if (!scenes->is_array()) throw PublishError("\"scenes\" must be a list");
        std::set<int64_t> sceneIds;
        for (size_t i = 0; i < scenes->size(); ++i) {
            SceneEntry scene = readScene((*scenes)[i], i, ids);
            if (!sceneIds.insert(scene.id).second) {
                throw PublishError("the scene id " + std::to_string(scene.id) + " appears twice");
            }
            manifest.scenes.push_back(std::move(scene));
        }
    }
    return manifest;
}

Manifest ManifestReader::readFile(const std::string& path) {
    try {
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) throw PublishError("not a readable file");
        if (fs::file_size(path, ec) > kMaxManifestSize) throw PublishError("larger than 64 MiB");
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        if (!in && !in.eof()) throw PublishError("cannot be read");
        const fs::path folder = fs::absolute(fs::path(path), ec).parent_path();
        return parse(text.str(), folder.string());
    } catch (const PublishError& e) {
        throw PublishError(path + ": " + e.what());
    }
}

}  // namespace tovi::publish
