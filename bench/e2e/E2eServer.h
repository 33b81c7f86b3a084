#pragma once

// The one HTTP server of the end-to-end benchmark: cpp-httplib on 127.0.0.1 in a process of its own
// (forked before the benchmark starts any thread), serving a folder from disk. Each file is streamed
// with pread in blocks of kServeBlock through a content provider, so the server holds no whole file
// in memory and answers with a Content-Length; connections stay open for many requests, so a peer
// that reuses connections (curl --parallel) can.

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace e2ebench {

class FileServer {
public:
    static constexpr size_t kServeBlock = 1u << 20;

    // Starts serving `folder`; throws std::runtime_error when the server does not come up. Must be
    // made while the process has no other thread.
    explicit FileServer(const std::string& folder);
    // Stops the server process and waits for it.
    ~FileServer();
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;

    // http://127.0.0.1:<port><path>, path starting with '/'.
    std::string url(const std::string& path) const;

private:
    static void serve(const std::string& folder, int portPipe);

    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace e2ebench
