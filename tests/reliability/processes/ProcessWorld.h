#pragma once

// One storage root shared by several host processes (tests/helpers/tovi_reliability_host.cpp), and
// one HTTP server on 127.0.0.1 that serves them the configuration tree (under /cfg) and the resource
// packages (under /files). While trickling is on, a package published as slow sends its first piece
// and then one byte per pause, so its download stays in flight until the test turns trickling off
// (or the host is killed).
//
// The checks walk the disk as a user would find it: the app identity's resource root must hold one
// unzipped folder and one package per resource version (and its lock file, in multi-process mode),
// each folder exactly the package's files with their digests, and nothing else.

#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "defaults/file/ZipTestArchive.h"
#include "support/TestEnvironment.h"
#include "support/TestHttpServer.h"
#include "tovi/ToviUtil.h"

namespace tovi::test {

using FileSet = std::map<std::string, std::string>;  // path inside the package to its content

// Bytes that do not compress, so that a package's size on the wire is what it holds.
inline std::string noise(size_t size, uint32_t seed) {
    std::string out(size, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (char& c : out) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state & 0xFF);
    }
    return out;
}

class ProcessWorld {
public:
    static constexpr const char* kAppId = "A";
    static constexpr const char* kEnv = "test";
    static constexpr const char* kTreePath = "cfg/A/app/test";
    static constexpr size_t kFirstPieceBytes = 16 * 1024;
    static constexpr std::chrono::milliseconds kTricklePause{50};

    ProcessWorld() {
        // The server writes to hosts that a test has killed; that must fail the write, not end the
        // test program.
        ::signal(SIGPIPE, SIG_IGN);
        std::filesystem::create_directories(www_.file(kTreePath));
        std::filesystem::create_directories(www_.file("files"));
        std::filesystem::create_directories(root_.file("logs"));
        server_.server().set_mount_point("/cfg", www_.file("cfg"));
        server_.server().Get(R"(/files/([A-Za-z0-9_.]+))", [this](const httplib::Request& request,
                                                                   httplib::Response& response) {
            serveFile(request.matches[1], response);
        });
        started_ = server_.start();
    }
    ~ProcessWorld() {
        // Pieces still being sent to a host go out at once, so the server's threads end.
        trickling_ = false;
        server_.stop();
    }
    ProcessWorld(const ProcessWorld&) = delete;
    ProcessWorld& operator=(const ProcessWorld&) = delete;

    bool started() const { return started_; }

    // Publishes a zip resource: the package under /files, its item (with the package's digest and
    // every inner file's digest) in the tree's all.json and items/<id>.json.
    void publishZip(const std::string& id, int version, const FileSet& files, bool slow = false) {
        const std::string name = id + "_" + std::to_string(version) + ".zip";
        std::vector<ZipEntry> entries;
        std::string inner;
        for (const auto& file : files) {
            entries.emplace_back(file.first, file.second);
            inner += std::string(inner.empty() ? "" : ",") + "\"" + file.first + "\":\"" +
                     ToviUtil::md5String(file.second) + "\"";
        }
        writeZip(www_.file("files/" + name), entries);
        const std::string md5 = ToviUtil::md5File(www_.file("files/" + name));
        std::lock_guard<std::mutex> lock(mutex_);
        if (slow) slow_.insert(name);
        published_[id] = {version, files};
        items_[id] = "{\"id\":\"" + id + "\",\"version\":" + std::to_string(version) + ",\"md5\":\"" + md5 +
                     "\",\"downloadUrl\":\"" + server_.url("/files/" + name) + "\",\"innerMd5\":{" + inner + "}}";
        writeTreeLocked();
    }

    // Off: slow packages go out whole, as any other.
    void setTrickling(bool on) { trickling_ = on; }

    int publishedVersion(const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex_);
        return published_.at(id).version;
    }
    FileSet publishedFiles(const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex_);
        return published_.at(id).files;
    }

    // The command line of a host over this world's roots; its log goes to logs/<name>.log.
    std::vector<std::string> hostCommand(const std::string& name, bool multiProcess, bool cleanInMultiProcess) const {
        std::vector<std::string> argv = {helperPath("tovi_reliability_host"),
                                         "--res", resRoot(),
                                         "--kv", root_.file("kv"),
                                         "--url", server_.url("/cfg"),
                                         "--app", kAppId,
                                         "--env", kEnv,
                                         "--log", logPath(name)};
        if (multiProcess) argv.push_back("--multi");
        if (cleanInMultiProcess) argv.push_back("--clean");
        return argv;
    }
    std::string logPath(const std::string& name) const { return root_.file("logs/" + name + ".log"); }
    // A path in the test's own folder, outside both storage roots.
    std::string scratchPath(const std::string& name) const { return root_.file(name); }

    std::string resRoot() const { return root_.file("res"); }
    std::string kvRoot() const { return root_.file("kv"); }
    // The app identity's resource root, where every resource of the world lands.
    std::string appRoot() const { return resRoot() + "/tovi/A/app/test"; }
    std::string folderOf(const std::string& id, int version) const {
        return appRoot() + "/" + id + "_" + std::to_string(version);
    }
    std::set<std::string> appRootEntries() const {
        std::set<std::string> names;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(appRoot(), ec), end; !ec && it != end; it.increment(ec)) {
            names.insert(it->path().filename().string());
        }
        return names;
    }

    // The entries that one copy of each resource at its published version leaves in the root.
    std::set<std::string> expectedEntries(const std::vector<std::string>& ids, bool withLockFiles) {
        std::set<std::string> names;
        for (const std::string& id : ids) {
            const std::string base = id + "_" + std::to_string(publishedVersion(id));
            names.insert(base);
            names.insert(base + ".zip");
            if (withLockFiles) names.insert(base + ".zip.lock");
        }
        return names;
    }

private:
    struct Published {
        int version = 0;
        FileSet files;
    };

    void serveFile(const std::string& name, httplib::Response& response) {
        bool slow = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            slow = slow_.count(name) > 0;
        }
        auto body = std::make_shared<std::string>(readFile(www_.file("files/" + name)));
        if (body->empty()) {
            response.status = 404;
            return;
        }
        if (!slow) {
            response.set_content(*body, "application/zip");
            return;
        }
        response.set_content_provider(
            body->size(), "application/zip", [this, body](size_t offset, size_t length, httplib::DataSink& sink) {
                size_t piece = length;
                if (trickling_ && offset > 0) {
                    // One byte at a time keeps the host's reads alive while the transfer stays open.
                    std::this_thread::sleep_for(kTricklePause);
                    piece = 1;
                } else if (trickling_) {
                    piece = std::min(length, kFirstPieceBytes);
                }
                // False once the host has gone: the server ends this response.
                return sink.write(body->data() + offset, piece);
            });
    }

    void writeTreeLocked() {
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
    std::atomic<bool> trickling_{true};
    std::mutex mutex_;
    std::set<std::string> slow_;                  // guarded by mutex_
    std::map<std::string, Published> published_;  // guarded by mutex_
    std::map<std::string, std::string> items_;    // guarded by mutex_; id to its JSON text
};

// "" when the folder holds exactly these files (and the folders above them) with these contents,
// else what is wrong.
inline std::string checkFolder(const std::string& folder, const FileSet& files) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return "no folder " + folder;
    std::set<std::string> seen;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string relative = std::filesystem::relative(it->path(), folder).generic_string();
        if (it->is_directory()) continue;
        if (!it->is_regular_file()) return "not a file: " + relative;
        auto expected = files.find(relative);
        if (expected == files.end()) return "unexpected file: " + relative;
        if (ToviUtil::md5File(it->path().string()) != ToviUtil::md5String(expected->second)) {
            return "wrong content: " + relative;
        }
        seen.insert(relative);
    }
    if (ec) return "cannot walk " + folder + ": " + ec.message();
    for (const auto& file : files) {
        if (!seen.count(file.first)) return "missing file: " + file.first;
    }
    return "";
}

// Files below a folder, however deep; 0 when there is none.
inline size_t fileCount(const std::string& folder) {
    size_t count = 0;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) ++count;
    }
    return count;
}

// Files whose names mark them as half-written (written aside, then renamed into place).
inline std::set<std::string> temporaryFiles(const std::string& root) {
    std::set<std::string> found;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) found.insert(it->path().string());
    }
    return found;
}

inline std::string joined(const std::set<std::string>& names) {
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : " ") + name;
    return out;
}

}  // namespace tovi::test
