#pragma once

// The library as a host runs it: initSDK with the default downloader, zip extractor and key-value
// storage, our configuration client reading a static tree, and one HTTP server on 127.0.0.1 that
// serves both the tree and the resource files from one folder on disk.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "defaults/file/ZipTestArchive.h"
#include "support/TestEnvironment.h"
#include "support/LoadRecorder.h"
#include "support/TestHttpServer.h"
#include "support/TestParam.h"
#include "support/TestSupport.h"
#include "tovi/Tovi.h"
#include "tovi/ToviCenter.h"
#include "tovi/ToviUtil.h"

namespace tovi::test {

class EndToEndWorld {
public:
    // The identity every facade of this world uses, and its folder in the tree.
    static constexpr const char* kAppId = "A";
    static constexpr const char* kEnv = "test";
    static constexpr const char* kTreePath = "cfg/A/app/test";

    EndToEndWorld() {
        server_.server().set_mount_point("/", www_.path());
        // Counted before the answer is sent, so a load that has ended has been counted.
        server_.server().set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request.path);
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // Paths that are no file of the folder: the files published with a label.
        server_.server().Get("/labelled/(.*)", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = labelled_.find(request.matches[1]);
            if (it == labelled_.end()) {
                response.status = 404;
                return;
            }
            if (!it->second.coding.empty()) response.set_header("Content-Encoding", it->second.coding);
            response.set_content(it->second.bytes, "application/octet-stream");
        });
        started_ = server_.start();
        param = makeDefaultPartsParam(root_.file("res"), root_.file("kv"), logger);
        std::filesystem::create_directories(param->kvStorageRoot + "/dalva");
        writeFile(param->kvStorageRoot + "/dalva/endpoint.json", "{\"baseUrl\": \"" + server_.url("/cfg") + "\"}");
    }
    ~EndToEndWorld() {
        ToviCenter::destorySDK();
        server_.stop();
    }
    EndToEndWorld(const EndToEndWorld&) = delete;
    EndToEndWorld& operator=(const EndToEndWorld&) = delete;

    bool started() const { return started_; }

    // Publishes a zip resource: the package under files/, its item in the tree (all.json and
    // items/<id>.json) with the package's digest (or the one given) and every inner file's digest.
    void publishZip(const std::string& id, int version, const std::map<std::string, std::string>& files,
                    const std::string& md5Override = "") {
        std::vector<ZipEntry> entries;
        std::map<std::string, std::string> digests;
        for (const auto& file : files) {
            entries.emplace_back(file.first, file.second);
            digests[file.first] = ToviUtil::md5String(file.second);
        }
        publishArchive(id, version, entries, digests, md5Override);
    }

    // Publishes the entries as the package, with the inner digests given (none: the item lists none).
    void publishArchive(const std::string& id, int version, const std::vector<ZipEntry>& entries,
                        const std::map<std::string, std::string>& innerDigests, const std::string& md5Override = "") {
        const std::string name = "files/" + id + "_" + std::to_string(version) + ".zip";
        std::string inner;
        for (const auto& digest : innerDigests) {
            inner += std::string(inner.empty() ? "" : ",") + "\"" + digest.first + "\":\"" + digest.second + "\"";
        }
        std::filesystem::create_directories(www_.file("files"));
        writeZip(www_.file(name), entries);
        const std::string md5 = md5Override.empty() ? ToviUtil::md5File(www_.file(name)) : md5Override;
        items_[id] = "{\"id\":\"" + id + "\",\"version\":" + std::to_string(version) + ",\"md5\":\"" + md5 +
                     "\",\"downloadUrl\":\"" + server_.url("/" + name) + "\",\"innerMd5\":{" + inner + "}}";
        writeTree();
    }

    // Publishes a file that the server sends under /labelled/<name> with the Content-Encoding label
    // given (as a stock static server labels a ".gz" file "gzip"), and its item with the file's
    // digest. Not a zip, so it is not unzipped.
    void publishLabelledFile(const std::string& id, int version, const std::string& name, const std::string& bytes,
                             const std::string& coding) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            labelled_[name] = {bytes, coding};
        }
        publishItem(id, version, ToviUtil::md5String(bytes), server_.url("/labelled/" + name));
    }

    // Publishes an item that points wherever the test says.
    void publishItem(const std::string& id, int version, const std::string& md5, const std::string& url) {
        items_[id] = "{\"id\":\"" + id + "\",\"version\":" + std::to_string(version) + ",\"md5\":\"" + md5 +
                     "\",\"downloadUrl\":\"" + url + "\"}";
        writeTree();
    }

    // Starts the library and returns the facade of the world's identity.
    std::shared_ptr<Tovi> start() {
        ToviCenter::initSDK(param);
        return ToviCenter::getInstance()->instanceWithAppId(kAppId, "key", kEnv);
    }

    int requestsFor(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        int count = 0;
        for (const std::string& request : requests_) count += request == path ? 1 : 0;
        return count;
    }
    std::string zipPath(const std::string& id, int version) const {
        return "/files/" + id + "_" + std::to_string(version) + ".zip";
    }
    // The app identity's storage root, where every resource of the world lands.
    std::string appRoot() const { return param->downloadStorageRoot + "/tovi/A/app/test"; }
    std::vector<std::string> appRootEntries() const {
        std::vector<std::string> names;
        if (!std::filesystem::exists(appRoot())) return names;
        for (const auto& entry : std::filesystem::directory_iterator(appRoot())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::shared_ptr<ToviParam> param;

private:
    void writeTree() {
        std::filesystem::create_directories(www_.file(std::string(kTreePath) + "/items"));
        for (const auto& item : items_) {
            writeFile(www_.file(std::string(kTreePath) + "/items/" + item.first + ".json"), item.second);
        }
        writeFile(www_.file(std::string(kTreePath) + "/all.json"), configEntriesJson({items_.begin(), items_.end()}));
    }

    TempDir root_;
    TempDir www_;
    TestHttpServer server_;
    bool started_ = false;
    std::mutex mutex_;
    std::vector<std::string> requests_;          // guarded by mutex_
    struct Labelled {
        std::string bytes;
        std::string coding;
    };
    std::map<std::string, Labelled> labelled_;  // guarded by mutex_
    std::map<std::string, std::string> items_;  // id to its JSON text
};

}  // namespace tovi::test
