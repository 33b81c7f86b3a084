#pragma once

// An HTTP/1.1 server on 127.0.0.1 (port 0) that serves the files of one folder and, per request
// path, can be told to misbehave and then to behave again. Raw sockets, so that it can do what a
// well-behaved server library cannot: break a body off half-way with a reset, or pace it out.
//
// One accept thread and one thread per connection; finished connection threads are joined by the
// accept thread, and stop() wakes every wait (accept, reads, trickle pauses), shuts the open
// connections down and joins everything before it returns. One request per connection
// ("Connection: close"), which is what the library's clients send.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tovi::test::faults {

enum class Fault {
    None,          // the file, whole
    NotFound,      // 404 for a file that exists
    ResetMidBody,  // the full Content-Length, half the body, then a reset (RST)
    Trickle,       // the whole body, a few bytes at a time with short pauses
    Truncate,      // the first half of the body with a Content-Length that matches it, clean close
    CorruptBody,   // the whole body with its middle byte inverted
    Redirect,      // 302 to the path given with the fault
};

inline const char* faultName(Fault fault) {
    switch (fault) {
        case Fault::None: return "none";
        case Fault::NotFound: return "404";
        case Fault::ResetMidBody: return "reset";
        case Fault::Trickle: return "trickle";
        case Fault::Truncate: return "truncate";
        case Fault::CorruptBody: return "corrupt";
        case Fault::Redirect: return "redirect";
    }
    return "?";
}

class FaultServer {
public:
    explicit FaultServer(std::string root) : root_(std::move(root)) {}
    ~FaultServer() { stop(); }
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    // Binds 127.0.0.1 on a free port and starts accepting; false when the socket cannot be set up.
    // A server that was stopped does not start again.
    bool start() {
        if (listenFd_ >= 0) return true;
        if (isStopping()) return false;
        if (::pipe(wakePipe_) != 0) return false;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof(address);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 128) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(fd);
            return false;
        }
        port_ = ntohs(address.sin_port);
        listenFd_ = fd;
        acceptThread_ = std::thread([this] { acceptLoop(); });
        return true;
    }

    // Returns once no thread of the server runs and no socket of it is open.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
            for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
        }
        paused_.notify_all();
        if (wakePipe_[1] >= 0) {
            const char byte = 'x';
            [[maybe_unused]] ssize_t written = ::write(wakePipe_[1], &byte, 1);
        }
        if (acceptThread_.joinable()) acceptThread_.join();
        std::list<Connection> connections;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            connections.swap(connections_);
            // Connections accepted just before the stop shut down here too.
            for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
        }
        for (Connection& connection : connections) connection.thread.join();
        if (listenFd_ >= 0) ::close(listenFd_);
        for (int& fd : wakePipe_) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
        listenFd_ = -1;
    }

    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // The fault for one request path (the part before any query); a redirect goes to target.
    void setFault(const std::string& path, Fault fault, const std::string& target = "") {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fault == Fault::None) {
            faults_.erase(path);
        } else {
            faults_[path] = {fault, target};
        }
    }
    // Paces whatever the path's fault sends (the file, a corrupt or truncated body, half a body
    // before the reset) as Trickle paces the file; cleared by clearFaults.
    void setTrickled(const std::string& path, bool trickled) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (trickled) {
            trickled_.insert(path);
        } else {
            trickled_.erase(path);
        }
    }
    void clearFaults() {
        std::lock_guard<std::mutex> lock(mutex_);
        faults_.clear();
        trickled_.clear();
    }
    // While held, trickled bodies send nothing more (until released, cut or stopped).
    void holdTrickles(bool held) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = held;
        paused_.notify_all();
    }
    // Every body being trickled right now breaks off with a reset.
    void cutTrickles() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++cutGeneration_;
        paused_.notify_all();
    }
    // How a trickled body is paced.
    void setTrickle(size_t bytes, std::chrono::milliseconds pause) {
        std::lock_guard<std::mutex> lock(mutex_);
        trickleBytes_ = bytes > 0 ? bytes : 1;
        tricklePause_ = pause;
    }

    int requestsFor(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = requests_.find(path);
        return it == requests_.end() ? 0 : it->second;
    }
    // Every body that went out whole with a 200 for the path (what a client may have stored).
    std::set<std::string> completeBodiesFor(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = completeBodies_.find(path);
        return it == completeBodies_.end() ? std::set<std::string>() : it->second;
    }
    // Connection threads not yet joined.
    size_t connectionThreads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return connections_.size();
    }

private:
    struct FaultRule {
        Fault fault = Fault::None;
        std::string target;
    };
    struct Connection {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void acceptLoop() {
        for (;;) {
            joinFinishedConnections();
            pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
            const int ready = ::poll(fds, 2, 200);
            if (isStopping()) return;
            if (ready <= 0 || (fds[0].revents & POLLIN) == 0) continue;
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            openFds_.insert(fd);
            auto done = std::make_shared<std::atomic<bool>>(false);
            connections_.push_back({std::thread([this, fd, done] {
                                        serve(fd);
                                        done->store(true);
                                    }),
                                    done});
        }
    }

    void joinFinishedConnections() {
        std::list<Connection> finished;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = connections_.begin(); it != connections_.end();) {
                if (it->done->load()) {
                    finished.splice(finished.end(), connections_, it++);
                } else {
                    ++it;
                }
            }
        }
        for (Connection& connection : finished) connection.thread.join();
    }

    bool isStopping() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopping_;
    }

    // One request, one answer, then the connection is closed (reset for ResetMidBody).
    void serve(int fd) {
        bool reset = false;
        std::string head;
        if (readHead(fd, &head)) reset = answer(fd, head);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            openFds_.erase(fd);
        }
        if (reset) {
            const linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        } else {
            ::shutdown(fd, SHUT_WR);
        }
        ::close(fd);
    }

    // Reads up to the blank line that ends the request head; false on a stop, an end or a failure.
    bool readHead(int fd, std::string* head) {
        char buffer[4096];
        while (head->find("\r\n\r\n") == std::string::npos) {
            if (head->size() > 64 * 1024) return false;
            pollfd fds[2] = {{fd, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
            if (::poll(fds, 2, 10000) <= 0 || isStopping()) return false;
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) return false;
            head->append(buffer, static_cast<size_t>(n));
        }
        return true;
    }

    // Sends the answer; true when the connection is to be reset.
    bool answer(int fd, const std::string& head) {
        std::istringstream line(head.substr(0, head.find("\r\n")));
        std::string method;
        std::string target;
        line >> method >> target;
        const std::string path = target.substr(0, target.find_first_of("?#"));
        FaultRule rule;
        bool paced;
        size_t trickleBytes;
        std::chrono::milliseconds tricklePause;
        uint64_t generation;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++requests_[path];
            auto it = faults_.find(path);
            if (it != faults_.end()) rule = it->second;
            paced = rule.fault == Fault::Trickle || trickled_.count(path) > 0;
            trickleBytes = trickleBytes_;
            tricklePause = tricklePause_;
            generation = cutGeneration_;
        }
        // The body as paced or at once; false when it broke off (a stop, a cut, the client went).
        auto sendBody = [&](const std::string& body) {
            if (!paced) return sendAll(fd, body);
            for (size_t at = 0; at < body.size(); at += trickleBytes) {
                if (at > 0 && !pause(tricklePause, generation)) return false;
                if (!sendAll(fd, body.substr(at, trickleBytes))) return false;
            }
            return true;
        };
        if (method != "GET") {
            sendAll(fd, status(405, "Method Not Allowed", 0));
            return false;
        }
        if (rule.fault == Fault::Redirect) {
            sendAll(fd, "HTTP/1.1 302 Found\r\nLocation: " + rule.target +
                            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return false;
        }
        std::string body;
        if (rule.fault == Fault::NotFound || !readServedFile(path, &body)) {
            const std::string text = "not found";
            sendAll(fd, status(404, "Not Found", text.size()) + text);
            return false;
        }
        switch (rule.fault) {
            case Fault::ResetMidBody:
                if (sendAll(fd, status(200, "OK", body.size()))) sendBody(body.substr(0, body.size() / 2));
                return true;
            case Fault::Truncate:
                body.resize(body.size() / 2);
                break;
            case Fault::CorruptBody:
                if (!body.empty()) body[body.size() / 2] = static_cast<char>(~body[body.size() / 2]);
                break;
            default:
                break;
        }
        const bool whole = sendAll(fd, status(200, "OK", body.size())) && sendBody(body);
        if (whole) {
            std::lock_guard<std::mutex> lock(mutex_);
            completeBodies_[path].insert(body);
        }
        // A body cut short is reset, so the client cannot take it for a whole one.
        return !whole;
    }

    static std::string status(int code, const char* reason, size_t length) {
        return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Length: " + std::to_string(length) +
               "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
    }

    // False when the stop or a cut of the trickles begun in that generation came first.
    bool pause(std::chrono::milliseconds interval, uint64_t generation) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto broken = [&] { return stopping_ || cutGeneration_ != generation; };
        if (paused_.wait_for(lock, interval, broken)) return false;
        paused_.wait(lock, [&] { return broken() || !held_; });
        return !broken();
    }

    static bool sendAll(int fd, const std::string& data) {
        size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // The regular file below the root that the path names (percent escapes decoded); never one
    // outside it.
    bool readServedFile(const std::string& path, std::string* body) const {
        std::string decoded;
        for (size_t i = 0; i < path.size(); ++i) {
            if (path[i] == '%') {
                if (i + 2 >= path.size() || !std::isxdigit(static_cast<unsigned char>(path[i + 1])) ||
                    !std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
                    return false;
                }
                decoded.push_back(static_cast<char>(std::strtol(path.substr(i + 1, 2).c_str(), nullptr, 16)));
                i += 2;
            } else {
                decoded.push_back(path[i]);
            }
        }
        if (decoded.empty() || decoded[0] != '/') return false;
        std::istringstream segments(decoded);
        for (std::string segment; std::getline(segments, segment, '/');) {
            if (segment == "..") return false;
        }
        const std::string file = root_ + decoded;
        struct stat info {};
        if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
        std::ifstream in(file, std::ios::binary);
        if (!in) return false;
        body->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return true;
    }

    const std::string root_;
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    int port_ = 0;
    std::thread acceptThread_;

    std::mutex mutex_;
    std::condition_variable paused_;
    bool stopping_ = false;                                           // guarded by mutex_
    std::set<int> openFds_;                                           // guarded by mutex_
    std::list<Connection> connections_;                               // guarded by mutex_
    std::map<std::string, FaultRule> faults_;                         // guarded by mutex_
    std::map<std::string, int> requests_;                             // guarded by mutex_
    std::map<std::string, std::set<std::string>> completeBodies_;     // guarded by mutex_
    std::set<std::string> trickled_;                                  // guarded by mutex_
    uint64_t cutGeneration_ = 0;                                      // guarded by mutex_
    bool held_ = false;                                               // guarded by mutex_
    size_t trickleBytes_ = 16;                                        // guarded by mutex_
    std::chrono::milliseconds tricklePause_{2};                       // guarded by mutex_
};

}  // namespace tovi::test::faults
