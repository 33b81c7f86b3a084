#pragma once

// The whole library as a host starts it (initSDK with the default downloader, zip extractor and
// key-value storage, our configuration client), against one FaultServer on 127.0.0.1 that serves
// both the configuration tree (under /cfg) and the packages (under /files) from one folder.
//
// Everything the library may write lies below box()/res and box()/kv; box() itself holds nothing
// else, and the served folder holds only what the world published, so a file made anywhere else
// in either shows up in outsideRoots().

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "defaults/file/ZipTestArchive.h"
#include "reliability/FaultServer.h"
#include "support/TestEnvironment.h"
#include "support/TestParam.h"
#include "support/TestSupport.h"
#include "tovi/Tovi.h"
#include "tovi/ToviCenter.h"
#include "tovi/ToviUtil.h"

namespace tovi::test::faults {

using FileSet = std::map<std::string, std::string>;  // path inside a package, or below a folder, to its content

// Printable bytes that deflate does not shrink to nothing, so a package has a body worth breaking.
inline std::string printableNoise(size_t size, uint32_t seed) {
    std::string out(size, ' ');
    uint32_t state = seed * 2654435761u + 7;
    for (char& c : out) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>('a' + state % 26);
    }
    return out;
}

// Every regular file below the folder (links not followed), by path relative to it.
inline FileSet filesBelow(const std::string& folder) {
    FileSet files;
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec)) return files;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_symlink(ec) || !it->is_directory(ec)) {
            files[std::filesystem::relative(it->path(), folder).string()] = readFile(it->path().string());
        }
    }
    return files;
}

// The paths one per line, for a failure message that names them all.
inline std::string joinedLines(const std::vector<std::string>& paths) {
    std::string out;
    for (const std::string& path : paths) out += path + "\n";
    return out;
}

// Every entry (file, folder, link) below the folder, by relative path.
inline std::set<std::string> entriesBelow(const std::string& folder) {
    std::set<std::string> entries;
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec)) return entries;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        entries.insert(std::filesystem::relative(it->path(), folder).string());
    }
    return entries;
}

// A zip of the files whose one deflated entry has bytes inverted in the middle of its data: the
// archive opens and lists, the entry inflates to something other than its content.
inline std::string damagedZip(const std::string& path, const FileSet& files, const std::string& damagedName) {
    std::vector<ZipEntry> entries;
    for (const auto& file : files) entries.emplace_back(file.first, file.second);
    writeZip(path, entries);
    std::vector<unsigned char> bytes = readBytes(path);
    const ZipLayout layout = layoutOf(bytes);
    size_t index = 0;
    for (const auto& file : files) {
        if (file.first == damagedName) break;
        ++index;
    }
    const size_t local = layout.local.at(index);
    const size_t data = local + 30 + get16(bytes, local + 26) + get16(bytes, local + 28);
    const size_t compressed = get32(bytes, layout.central.at(index) + 20);
    for (size_t at = data + compressed / 2; at < data + compressed / 2 + 8 && at < data + compressed; ++at) {
        bytes[at] = static_cast<unsigned char>(~bytes[at]);
    }
    writeBytes(path, bytes);
    return std::string(bytes.begin(), bytes.end());
}

// A private temporary folder that TMPDIR names for its life, so that whatever the library (or
// anything it calls) puts in "the" temporary folder lands where a test can see it.
class PrivateTempParent {
public:
    PrivateTempParent() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tovi-test-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!::mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
        path_ = buffer.data();
        tmpdir_ = std::make_unique<ScopedEnvironmentVariable>("TMPDIR", path_);
    }
    ~PrivateTempParent() {
        tmpdir_.reset();
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    PrivateTempParent(const PrivateTempParent&) = delete;
    PrivateTempParent& operator=(const PrivateTempParent&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::unique_ptr<ScopedEnvironmentVariable> tmpdir_;
};

class FaultWorld {
public:
    static constexpr const char* kAppId = "A";
    static constexpr const char* kEnv = "test";
    static constexpr const char* kTreePath = "/cfg/A/app/test";

    explicit FaultWorld(bool batchDownloadInOrder = false) : server_(www_.path()) {
        started_ = server_.start();
        param_ = makeDefaultPartsParam(box_.file("res"), box_.file("kv"), logger);
        param_->batchDownloadInOrder = batchDownloadInOrder;
        std::filesystem::create_directories(param_->kvStorageRoot + "/dalva");
        writeFile(param_->kvStorageRoot + "/dalva/endpoint.json", "{\"baseUrl\": \"" + server_.url("/cfg") + "\"}");
        std::filesystem::create_directories(param_->downloadStorageRoot);
        writeTree();
    }
    ~FaultWorld() {
        ToviCenter::destorySDK();
        server_.stop();
    }
    FaultWorld(const FaultWorld&) = delete;
    FaultWorld& operator=(const FaultWorld&) = delete;

    bool started() const { return started_; }
    FaultServer& server() { return server_; }
    ToviParam& param() { return *param_; }

    // A sound zip package: its item (in all.json, items/<id>.json and every scene that lists the id)
    // carries the package's digest and every inner file's digest.
    void publishZip(const std::string& id, int version, const FileSet& files) {
        std::vector<ZipEntry> entries;
        for (const auto& file : files) entries.emplace_back(file.first, file.second);
        std::filesystem::create_directories(www_.file("files"));
        writeZip(www_.file(packageName(id, version, "zip")), entries);
        published_.insert(packageName(id, version, "zip"));
        publishItem(id, version, "zip", readFile(www_.file(packageName(id, version, "zip"))), files);
    }
    // A resource that is one file, not unzipped (its URL ends in ".bin").
    void publishFile(const std::string& id, int version, const std::string& bytes) {
        std::filesystem::create_directories(www_.file("files"));
        writeFile(www_.file(packageName(id, version, "bin")), bytes);
        published_.insert(packageName(id, version, "bin"));
        publishItem(id, version, "bin", bytes, {});
    }
    // A package of the given bytes, whose item carries the bytes' own digest and the inner digests
    // of files (what the package should have held).
    void publishPackage(const std::string& id, int version, const std::string& bytes, const FileSet& files) {
        std::filesystem::create_directories(www_.file("files"));
        writeFile(www_.file(packageName(id, version, "zip")), bytes);
        published_.insert(packageName(id, version, "zip"));
        publishItem(id, version, "zip", bytes, files);
    }
    void publishScene(int sceneId, const std::vector<std::string>& ids) {
        scenes_[sceneId] = ids;
        writeTree();
    }
    // What a path of the configuration tree (itemPath, allPath, scenePath) serves instead of what
    // the world publishes there, until clearTreeOverrides; for a server that answers wrongly.
    void overrideTree(const std::string& path, const std::string& content) {
        overrides_[path] = content;
        writeTree();
    }
    void clearTreeOverrides() { setTreeOverrides({}); }
    // All overrides at once: paths no longer named serve what the world publishes again.
    void setTreeOverrides(std::map<std::string, std::string> overrides) {
        overrides_ = std::move(overrides);
        writeTree();
    }
    // The JSON text of the id's item as published.
    const std::string& itemText(const std::string& id) const { return items_.at(id); }

    // The path redirects to /loop<path> and that back to the path, for ever.
    void redirectInALoop(const std::string& path) {
        server_.setFault(path, Fault::Redirect, server_.url("/loop" + path));
        server_.setFault("/loop" + path, Fault::Redirect, server_.url(path));
    }

    // The same bytes at another path of the served folder.
    void mirror(const std::string& fromPath, const std::string& toPath) {
        std::filesystem::create_directories(std::filesystem::path(www_.path() + toPath).parent_path());
        writeFile(www_.path() + toPath, readFile(www_.path() + fromPath));
        published_.insert(toPath.substr(1));
    }

    int versionOf(const std::string& id) const { return packages_.at(id).version; }
    // Whether (id, version) was ever published, and what its package (as published last) unzips to.
    bool wasPublished(const std::string& id, int version) const { return history_.count({id, version}) > 0; }
    const FileSet& packageFiles(const std::string& id, int version) const { return history_.at({id, version}).files; }
    // The package as published last for the id, and what it should unzip to.
    const std::string& packageBytes(const std::string& id) const { return packages_.at(id).bytes; }
    const FileSet& packageFiles(const std::string& id) const { return packages_.at(id).files; }
    std::string packageDigest(const std::string& id) const { return ToviUtil::md5String(packageBytes(id)); }

    std::string packagePath(const std::string& id, int version) const {
        auto it = history_.find({id, version});
        return "/" + packageName(id, version, it == history_.end() ? "zip" : it->second.extension);
    }
    std::string packagePath(const std::string& id) const { return packagePath(id, versionOf(id)); }
    std::string itemPath(const std::string& id) const { return std::string(kTreePath) + "/items/" + id + ".json"; }
    std::string allPath() const { return std::string(kTreePath) + "/all.json"; }
    std::string scenePath(int sceneId) const {
        return std::string(kTreePath) + "/scenes/" + std::to_string(sceneId) + ".json";
    }

    // Starts the library and returns (a copy of) the facade of the world's identity.
    std::shared_ptr<Tovi> start() {
        ToviCenter::initSDK(param_);
        return ToviCenter::getInstance()->instanceWithAppId(kAppId, "key", kEnv);
    }
    void stop() { ToviCenter::destorySDK(); }
    // A parameter object of its own for the next start, with the same settings and injected objects.
    void renewParam() {
        auto fresh = std::make_shared<ToviParam>(*param_);
        fresh->mediatorCenter.reset();
        param_ = std::move(fresh);
    }

    std::string box() const { return box_.path(); }
    std::string resRoot() const { return param_->downloadStorageRoot; }
    std::string kvRoot() const { return param_->kvStorageRoot; }
    // The app identity's resource root, where every resource of the world lands.
    std::string appRoot() const { return resRoot() + "/tovi/A/app/test"; }
    std::string downloadPath(const std::string& id) const {
        return appRoot() + "/" + id + "_" + std::to_string(versionOf(id)) + "." + packages_.at(id).extension;
    }

    // What a successful load of the id leaves in the app root: its package and its unzipped files.
    FileSet loadedFiles(const std::string& id) const {
        const std::string name = id + "_" + std::to_string(versionOf(id));
        FileSet files{{name + "." + packages_.at(id).extension, packageBytes(id)}};
        for (const auto& file : packageFiles(id)) files[name + "/" + file.first] = file.second;
        return files;
    }

    // Entries made outside the storage roots: beside them in box(), in the temporary folder that
    // holds box() and the served folder, or in the served folder.
    std::vector<std::string> outsideRoots() const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(tempParent_.path())) {
            if (entry.path() != box_.path() && entry.path() != www_.path()) found.push_back(entry.path().string());
        }
        for (const auto& entry : std::filesystem::directory_iterator(box_.path())) {
            const std::string name = entry.path().filename().string();
            if (name != "res" && name != "kv") found.push_back(entry.path().string());
        }
        for (const std::string& entry : entriesBelow(www_.path())) {
            if (std::filesystem::is_directory(www_.path() + "/" + entry)) continue;
            if (!published_.count(entry)) found.push_back(www_.path() + "/" + entry);
        }
        return found;
    }
    // Files below the storage roots that a writer left half-way: temporary files of any kind.
    // Temporary files under the roots. The configuration client's own folder is left out: it
    // replaces its data file through a temporary of its own, which a refresh still on its way (the
    // start-up full update) may hold at any moment.
    std::vector<std::string> temporaryFiles() const {
        std::vector<std::string> found;
        for (const std::string& root : {resRoot(), kvRoot()}) {
            for (const auto& file : filesBelow(root)) {
                if (root == kvRoot() && file.first.rfind("dalva/", 0) == 0) continue;
                const std::string name = std::filesystem::path(file.first).filename().string();
                if (name.find(".tmp") != std::string::npos || name.find(".part") != std::string::npos ||
                    name.find("~") != std::string::npos) {
                    found.push_back(root + "/" + file.first);
                }
            }
        }
        return found;
    }

    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();

private:
    struct Package {
        int version = 0;
        std::string extension;
        std::string bytes;
        FileSet files;
    };

    static std::string packageName(const std::string& id, int version, const std::string& extension) {
        return "files/" + id + "_" + std::to_string(version) + "." + extension;
    }

    void publishItem(const std::string& id, int version, const std::string& extension, const std::string& bytes,
                     const FileSet& files) {
        std::string inner;
        for (const auto& file : files) {
            inner += std::string(inner.empty() ? "" : ",") + "\"" + file.first + "\":\"" +
                     ToviUtil::md5String(file.second) + "\"";
        }
        packages_[id] = {version, extension, bytes, files};
        history_[{id, version}] = packages_[id];
        items_[id] = "{\"id\":\"" + id + "\",\"version\":" + std::to_string(version) + ",\"md5\":\"" +
                     ToviUtil::md5String(bytes) + "\",\"downloadUrl\":\"" + server_.url(packagePath(id, version)) +
                     "\",\"innerMd5\":{" + inner + "}}";
        writeTree();
    }

    void writeTree() {
        const std::string tree = www_.path() + kTreePath;
        std::filesystem::create_directories(tree + "/items");
        std::filesystem::create_directories(tree + "/scenes");
        auto entries = [this](const std::vector<std::string>& ids) {
            std::vector<std::pair<std::string, std::string>> listed;
            for (const std::string& id : ids) {
                auto it = items_.find(id);
                if (it != items_.end()) listed.push_back(*it);
            }
            return configEntriesJson(listed);
        };
        std::vector<std::string> all;
        for (const auto& item : items_) {
            all.push_back(item.first);
            write(itemPath(item.first), item.second);
        }
        write(allPath(), entries(all));
        for (const auto& scene : scenes_) write(scenePath(scene.first), entries(scene.second));
        for (const auto& override : overrides_) write(override.first, override.second);
    }

    // Replaced through a rename, so the server never reads a file half-written.
    void write(const std::string& path, const std::string& content) {
        const std::string full = www_.path() + path;
        writeFile(full + ".new", content);
        std::filesystem::rename(full + ".new", full);
        published_.insert(path.substr(1));
    }

    PrivateTempParent tempParent_;  // first, so box_ and www_ lie in it
    TempDir box_;
    TempDir www_;
    FaultServer server_;
    bool started_ = false;
    std::shared_ptr<ToviParam> param_;
    std::map<std::string, Package> packages_;                  // the last one published for each id
    std::map<std::pair<std::string, int>, Package> history_;  // the last one published for each version
    std::map<std::string, std::string> items_;  // id to its JSON text
    std::map<int, std::vector<std::string>> scenes_;
    std::map<std::string, std::string> overrides_;  // tree path to what it serves instead
    std::set<std::string> published_;  // paths below the served folder that the world wrote
};

}  // namespace tovi::test::faults
