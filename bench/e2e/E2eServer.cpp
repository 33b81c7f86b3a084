/*
 * Serves a folder over HTTP on the loopback address from a forked child, so the server's CPU time
 * and memory stay out of the benchmark process. The constructor forks and blocks until the child
 * has sent its port through a pipe; the destructor ends the child. Requests are answered by
 * streaming the file through a ServedFile.
 */
#include "e2e/E2eServer.h"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace e2ebench {

namespace {

// One open file of one response, closed when cpp-httplib drops the response's provider.
class ServedFile {
public:
    // The buffer is no larger than the file, so small files do not cost a full block.
    ServedFile(int fd, size_t size) : fd_(fd), size_(size), block_(std::min(size, FileServer::kServeBlock)) {}
    ~ServedFile() { ::close(fd_); }
    ServedFile(const ServedFile&) = delete;
    ServedFile& operator=(const ServedFile&) = delete;

    size_t size() const { return size_; }

    bool send(size_t offset, size_t length, httplib::DataSink& sink) {
        // May send less than asked for; cpp-httplib calls the provider again with the advanced
        // offset until the announced size is reached.
        const size_t want = std::min(length, block_.size());
        const ssize_t got = ::pread(fd_, block_.data(), want, static_cast<off_t>(offset));
        // Zero bytes means the file ended before its announced size; returning false breaks the
        // response off.
        if (got <= 0) return false;
        return sink.write(block_.data(), static_cast<size_t>(got));
    }

private:
    int fd_;
    size_t size_;
    std::vector<char> block_;
};

// Refuses ".." as a whole segment: "/a/../b" fails, while "/a..b" passes.
bool safePath(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    size_t start = 1;
    for (;;) {
        const size_t end = path.find('/', start);
        const std::string segment = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (segment == "..") return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

std::string contentTypeFor(const std::string& path) {
    const bool json = path.size() >= 5 && path.compare(path.size() - 5, 5, ".json") == 0;
    return json ? "application/json" : "application/octet-stream";
}

}  // namespace

FileServer::FileServer(const std::string& folder) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    // The child goes on with a copy of the calling thread alone, so the server is best started
    // before other threads exist.
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::close(fds[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the benchmark
        serve(folder, fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its write end, so if the child dies before reporting, this returns 0
    // instead of blocking.
    const ssize_t got = ::read(fds[0], &port_, sizeof(port_));
    ::close(fds[0]);
    if (got != static_cast<ssize_t>(sizeof(port_)) || port_ <= 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("the benchmark server did not start");
    }
}

FileServer::~FileServer() {
    ::kill(pid_, SIGTERM);
    // Waiting reaps the child, so no zombie remains.
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

std::string FileServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FileServer::serve(const std::string& folder, int portPipe) {
    httplib::Server server;
    server.set_keep_alive_max_count(100000);
    server.set_keep_alive_timeout(30);
    server.Get(R"(/.*)", [folder](const httplib::Request& request, httplib::Response& response) {
        if (!safePath(request.path)) {
            response.status = 404;
            return;
        }
        const int fd = ::open((folder + request.path).c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        // The regular-file test turns requests for directories into a 404.
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0) ::close(fd);
            response.status = 404;
            return;
        }
        // The provider is stored in a std::function, which needs a copyable lambda; ServedFile
        // cannot be copied, so it is shared.
        auto file = std::make_shared<ServedFile>(fd, static_cast<size_t>(st.st_size));
        response.set_content_provider(file->size(), contentTypeFor(request.path),
                                      [file](size_t offset, size_t length, httplib::DataSink& sink) {
                                          return file->send(offset, length, sink);
                                      });
    });
    // Binding comes before listening, so the port number is known before the listener thread
    // starts.
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread listener([&] { server.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // After about 5 seconds without a running server, -1 is sent, which the constructor rejects.
    if (!server.is_running()) port = -1;
    const ssize_t ignored = ::write(portPipe, &port, sizeof(port));
    (void)ignored;
    ::close(portPipe);
    listener.join();  // until SIGTERM ends the process
}

}  // namespace e2ebench
