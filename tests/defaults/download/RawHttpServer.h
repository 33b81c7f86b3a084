/*
 * One thread accepts connections and starts a worker thread for each; the worker reads up to the
 * blank line that ends the request head, stores the head, runs the handler and closes the
 * connection. A single mutex guards the stored requests and the worker list and pairs with the
 * condition variable that handlers can wait on. Destruction raises the stop flag, wakes the
 * waiting handlers and the acceptor and joins the threads, so a handler has to return once
 * stopping() is true.
 */
#pragma once

// A TCP server on the loopback address that records every request head byte for byte and answers
// with whatever its handler writes, well-formed or not. Header-only: test fixtures in this folder
// are not compiled on their own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovi::test {

class RawHttpServer {
public:
    class Connection {
    public:
        Connection(RawHttpServer& server, int fd, std::string request)
            : server_(server), fd_(fd), request_(std::move(request)) {}

        // The request head as received, up to and including the blank line.
        const std::string& request() const { return request_; }
        // The request target of the request line.
        std::string target() const {
            // For "GET /a HTTP/1.1" the spaces sit at 3 and 6, so two characters from index 4 are
            // returned: "/a". A head with fewer than two spaces gives an empty string.
            size_t first = request_.find(' ');
            size_t second = first == std::string::npos ? first : request_.find(' ', first + 1);
            return second == std::string::npos ? "" : request_.substr(first + 1, second - first - 1);
        }
        // False once the peer is gone.
        bool send(const std::string& bytes) {
            const char* p = bytes.data();
            size_t left = bytes.size();
            while (left > 0) {
                // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would
                // by default end the test process. One call may take only part of the bytes, hence
                // the loop.
                ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                p += n;
                left -= static_cast<size_t>(n);
            }
            return true;
        }
        bool stopping() const { return server_.stopping_; }
        // Holds the connection until the server stops or the condition holds.
        void waitUntil(const std::function<bool()>& condition) {
            std::unique_lock<std::mutex> lock(server_.mutex_);
            // The condition runs with mutex_ held, so it must not call requests(), requestCount()
            // or notify(), which lock the same non-recursive mutex. An empty function waits for
            // the stop alone.
            server_.changed_.wait(lock, [&] { return server_.stopping_ || (condition && condition()); });
        }

    private:
        RawHttpServer& server_;
        int fd_;
        std::string request_;
    };

    using Handler = std::function<void(Connection&)>;

    explicit RawHttpServer(Handler handler, bool ipv6 = false) : handler_(std::move(handler)) {
        listener_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0) return;
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        bool bound;
        if (ipv6) {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_loopback;
            bound = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        } else {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bound = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        }
        // pipe2 comes last, so a failure here leaves no pipe to close. With listener_ back at -1,
        // listening() is false and the destructor knows that no acceptor was started.
        if (!bound || ::listen(listener_, 64) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
            ::close(listener_);
            listener_ = -1;
            return;
        }
        // The bind left the port at 0, so the kernel picked a free one; it is read back here and
        // converted from network byte order.
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~RawHttpServer() {
        {
            // Setting the flag under the mutex keeps it from slipping in between a waiter's check
            // of its predicate and its sleep, where the notification would be lost.
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (listener_ >= 0) {
            char byte = 1;
            ssize_t ignored = ::write(wake_[1], &byte, 1);
            (void)ignored;
            acceptor_.join();
            ::close(listener_);
            ::close(wake_[0]);
            ::close(wake_[1]);
        }
        // With the acceptor joined the list can no longer grow, so it is read without the mutex;
        // holding it here would block workers that still need it to finish.
        for (std::thread& t : workers_) t.join();
    }

    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    bool listening() const { return listener_ >= 0; }
    int port() const { return port_; }
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    size_t requestCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_.size();
    }
    // Wakes handlers waiting in waitUntil to look at their condition again.
    void notify() {
        { std::lock_guard<std::mutex> lock(mutex_); }
        changed_.notify_all();
    }

private:
    void acceptLoop() {
        for (;;) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < (1u << 20) && !stopping_) {
            pollfd pfd = {fd, POLLIN, 0};
            // The poll gives up after 100 ms so that a silent client cannot keep the worker from
            // seeing stopping_.
            int ready = ::poll(&pfd, 1, 100);
            if (ready <= 0) continue;
            ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            head.append(buffer, static_cast<size_t>(n));
        }
        size_t end = head.find("\r\n\r\n");
        if (end != std::string::npos) {
            // Drops body bytes that arrived in the same read, so a recorded request is just its
            // head.
            head.resize(end + 4);
            {
                // Recorded before the handler answers, so a test that has received the answer
                // already finds this request in requestCount().
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(head);
            }
            changed_.notify_all();
            Connection connection(*this, fd, head);
            if (handler_) handler_(connection);
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    Handler handler_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> workers_;
    std::vector<std::string> requests_;
};

}  // namespace tovi::test
