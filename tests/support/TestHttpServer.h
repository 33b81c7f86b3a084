#pragma once

// A cpp-httplib server (plain or TLS) on 127.0.0.1, listening on a thread of its own, stopped and
// joined at the end of its scope. Header-only, so test groups that do not link the library's
// objects (the configuration client's) can use it too.

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace tovi::test {

class TestHttpServer {
public:
    TestHttpServer() : server_(std::make_unique<httplib::Server>()) {}
    // TLS with the certificate (chain) and key files.
    TestHttpServer(const std::string& certificate, const std::string& key)
        : server_(std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str())) {}
    ~TestHttpServer() { stop(); }
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    httplib::Server& server() { return *server_; }
    bool valid() const { return server_->is_valid(); }

    // Binds first, then listens on a thread; returns once the server accepts (this version of the
    // library cannot say when it is ready, so its running flag is watched).
    bool start() {
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) return false;
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return server_->is_running();
    }

    void stop() {
        if (thread_.joinable()) {
            server_->stop();
            thread_.join();
        }
    }

    int port() const { return port_; }
    std::string url(const std::string& path, const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace tovi::test
