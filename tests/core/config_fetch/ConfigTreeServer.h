#pragma once

// A configuration tree in a folder, served under /cfg by a real HTTP server on 127.0.0.1 the way any
// static file server serves it, and the endpoint file that points a client's storage root at it.

#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/config_fetch/ToviConfigFetchManager.h"
#include "support/TestEnvironment.h"
#include "support/TestHttpServer.h"
#include "support/TestSignal.h"
#include "tovi/ToviUtil.h"

namespace tovi::test {

class ConfigTreeServer {
public:
    // The tree's path below /cfg for appId "A", target "app", environment "test".
    static constexpr const char* kAppPath = "A/app/test";

    explicit ConfigTreeServer(const std::string& treeDir) : treeDir_(treeDir) {
        server_.server().set_mount_point("/cfg", treeDir_);
        // Counted before the answer is sent, so a load that has ended has been counted.
        server_.server().set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request.target);
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // Paths that are no file of the tree go to the handlers a test adds while the server runs.
        server_.server().Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            Handler handler;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                auto it = handlers_.find(request.path);
                if (it != handlers_.end()) handler = it->second;
            }
            if (handler) {
                handler(request, response);
            } else {
                response.status = 404;
            }
        });
        started_ = server_.start();
    }

    // The server stops before the handlers and records it uses go.
    ~ConfigTreeServer() { server_.stop(); }
    ConfigTreeServer(const ConfigTreeServer&) = delete;
    ConfigTreeServer& operator=(const ConfigTreeServer&) = delete;

    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    // Answers GET of the path (below the server's root) with the handler.
    void onGet(const std::string& path, Handler handler) {
        std::lock_guard<std::mutex> lock(mutex_);
        handlers_[path] = std::move(handler);
    }

    bool started() const { return started_; }
    std::string baseUrl() const { return server_.url("/cfg"); }

    // Writes a file of the tree, relative to the app's path.
    void put(const std::string& relative, const std::string& content) {
        const std::string path = treeDir_ + "/" + kAppPath + "/" + relative;
        ensureFolder(path.substr(0, path.rfind('/')));
        writeFile(path, content);
    }

    // An answer that waits until the test releases it. Shared with the server's handler thread, which
    // may outlive the test body by a moment.
    class HeldAnswer {
    public:
        // False when the request did not come within the hang guard.
        bool waitUntilAsked() {
            std::unique_lock<std::mutex> lock(mutex_);
            return changed_.wait_for(lock, kHangGuard, [this] { return asked_; });
        }
        void release() {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
            changed_.notify_all();
        }

    private:
        friend class ConfigTreeServer;
        void answer(httplib::Response& response, const std::string& body) {
            std::unique_lock<std::mutex> lock(mutex_);
            asked_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, kHangGuard, [this] { return released_; });
            response.set_content(body, "application/json");
        }
        std::mutex mutex_;
        std::condition_variable changed_;
        bool asked_ = false;     // guarded by mutex_
        bool released_ = false;  // guarded by mutex_
    };
    // Answers GET of the path with the body, once the test releases the answer.
    std::shared_ptr<HeldAnswer> holdAnswer(const std::string& path, const std::string& body) {
        auto held = std::make_shared<HeldAnswer>();
        onGet(path, [held, body](const httplib::Request&, httplib::Response& response) { held->answer(response, body); });
        return held;
    }

    // Request targets (path and query) in arrival order.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    int requestsFor(const std::string& relative) {
        int count = 0;
        const std::string path = std::string("/cfg/") + kAppPath + "/" + relative;
        for (const auto& target : requests()) {
            if (target.compare(0, path.size(), path) == 0) ++count;
        }
        return count;
    }

    // Points the configuration client of a storage root at this server.
    void writeEndpoint(const std::string& kvRoot) const {
        ensureFolder(kvRoot + "/dalva");
        writeFile(kvRoot + "/dalva/endpoint.json", "{\"baseUrl\": \"" + baseUrl() + "\"}");
    }

private:
    static void ensureFolder(const std::string& folder) { std::filesystem::create_directories(folder); }

    std::string treeDir_;
    TestHttpServer server_;
    bool started_ = false;
    std::mutex mutex_;
    std::vector<std::string> requests_;  // guarded by mutex_
    std::map<std::string, Handler> handlers_;  // guarded by mutex_
};

// A configuration item's JSON text: valid (id, md5 and URL set) unless md5 is empty.
inline std::string itemJson(const std::string& id, int version, const std::string& md5 = "0123456789abcdef0123456789abcdef",
                            const std::string& extra = "") {
    return "{\"id\":\"" + id + "\",\"version\":" + std::to_string(version) + ",\"md5\":\"" + md5 +
           "\",\"downloadUrl\":\"http://127.0.0.1:1/" + id + ".zip\"" + extra + "}";
}

// A fetch manager whose client has taken in its first full update (false in *started when it did
// not come within the hang guard).
inline std::shared_ptr<ToviConfigFetchManager> startedFetchManager(const std::shared_ptr<ToviParam>& param,
                                                                   const std::shared_ptr<ToviAppInfo>& appInfo,
                                                                   bool* started = nullptr) {
    struct Waiter : ToviResRefreshListener {
        void onResRefreshed(const std::map<std::string, std::shared_ptr<ToviModel>>&) override { arrived.add(); }
        Counter arrived;
    };
    auto manager = std::make_shared<ToviConfigFetchManager>(param, appInfo);
    auto waiter = std::make_shared<Waiter>();
    manager->addResRefreshListener(waiter);
    manager->SendInitRequest();
    const bool arrived = waiter->arrived.waitFor(1);
    if (started) *started = arrived;
    manager->removeResRefreshListener(waiter);
    return manager;
}

}  // namespace tovi::test
