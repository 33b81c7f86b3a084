#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tovi {

class Downloader;

// The library's download threads and the downloaders they run. The caller never waits for a
// download thread, but the library does before it goes away: when it is unloaded (or the process
// exits) every running download is stopped and its thread waited for, up to a bound, so that no
// thread runs the library's code after it is gone.
class DownloadRegistry {
public:
    static constexpr std::chrono::milliseconds kUnloadWait{10000};

    static DownloadRegistry& instance();

    // Starts a thread that blocks SIGPIPE in its own signal mask and runs the body (anything it
    // throws is dropped). Throws std::system_error when the platform cannot start a thread.
    void startThread(std::function<void()> body);
    // startThread, or, when no thread can start, the body on the calling thread (late rather than
    // never; what it throws is dropped). For endings that must not run on the caller's thread, which
    // may hold a lock the body takes again, but must run.
    void startThreadOrRunHere(std::function<void()> body);

    // A running downloader that shutdown() stops; one added while shutting down is stopped at once.
    void add(Downloader* downloader);
    void remove(Downloader* downloader);

    // Stops every running download and waits up to the bound for the download threads (except the
    // calling one) to end. True when they all ended.
    bool shutdown(std::chrono::milliseconds bound);

    // Waits until no download thread runs; false after the time-out.
    bool waitUntilIdle(std::chrono::milliseconds timeout);

private:
    DownloadRegistry() = default;
    void finished(uint64_t id);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uint64_t, std::thread> running_;
    // Threads that have ended their work; each is joined by the next thread to end or at shutdown.
    std::vector<std::thread> ended_;
    std::set<Downloader*> downloaders_;
    uint64_t nextId_ = 1;
    bool shuttingDown_ = false;
};

}  // namespace tovi
