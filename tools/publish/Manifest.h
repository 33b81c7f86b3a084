#pragma once

// What a manifest asks to publish, as ManifestReader checked it: every field valid, every path
// resolved inside the manifest's folder, every id unique, every scene naming known ids.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovi::publish {

enum class SourceKind {
    Folder,  // zipped into "<id>.zip", which the client unzips
    File,    // published as it is; a zip the client unzips when unzip is set
};

struct ResourceEntry {
    std::string id;
    int32_t version = 1;  // the lowest version to publish
    SourceKind kind = SourceKind::File;
    std::string source;      // the path as the manifest gives it
    std::string sourcePath;  // its canonical path, inside the manifest's folder
    bool unzip = false;      // always true for a folder
    std::optional<std::string> appMinVer;
    std::optional<std::string> appMaxVer;
    std::optional<int32_t> downloadOrder;

    // The package's file name: "<id>.zip" for a folder, else the source file's base name.
    std::string packageName() const;
};

struct SceneEntry {
    int64_t id = 0;
    std::vector<std::string> resources;  // ids of the manifest's resources, in scene order
};

struct Manifest {
    std::string appId;
    std::string target = "app";          // "app" or "common"
    std::string environment = "online";  // the folder name: "" is read as "online", "1" as "test"
    std::vector<ResourceEntry> resources;
    std::vector<SceneEntry> scenes;
    std::string folder;  // the canonical folder the resources' paths are relative to

    // "<appId>/<target>/<environment>", the identity's folder below the output folder.
    std::string treePath() const;
};

class ManifestReader {
public:
    // Reads and checks the manifest file; throws PublishError "<path>: <fault>" for the first fault.
    static Manifest readFile(const std::string& path);

    // Checks a manifest text whose paths are relative to folder. Throws PublishError naming the
    // first fault: text that is not one JSON object (or repeats a key in one object), unknown keys,
    // wrong types, missing or empty ids, names that cannot be one file name and URL segment, a
    // version below 1, not exactly one of "folder" and "file", a path refused by SourcePaths,
    // a folder that is no folder or a file that is no regular file, "unzip" on a file that is not
    // named *.zip, duplicate resource or scene ids, and a scene naming an unknown id (or one twice).
    static Manifest parse(const std::string& text, const std::string& folder);
};

}  // namespace tovi::publish
