#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tovi {

class Downloader;

// The library's download threads and the downloaders they run. The caller never waits for a
// download thread, but the library does before it goes away: when it is unloaded (or the process
// exits) every running download is stopped and its thread waited for, up to a bound, so that no
// thread runs the library's code after it is gone.
//
// It also keeps one writer per output path. Downloads are numbered in the order they were asked
// for, and a newer download of a path supersedes the older ones: a cancelled download's transfer
// may still run when the next download of the same file starts, and it must neither overwrite nor
// delete what the newer one writes.
class DownloadRegistry {
public:
    static constexpr std::chrono::milliseconds kUnloadWait{10000};
    // How long a download waits for the stopped older downloads of its path to let go of the file.
    static constexpr std::chrono::milliseconds kSupersedeWait{10000};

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
    // Also gives up the downloader's claim of its output path; the file is no longer its own.
    void remove(Downloader* downloader);

    // The next download number, in call order. Each number is given back through claimOutputPath
    // or releaseNumber (releasing it twice does no harm).
    uint64_t reserveNumber();
    void releaseNumber(uint64_t number);

    // Claims the path for the downloader (added before) as download `number`, giving the number
    // back. False at once, with nothing stopped, when a newer number has claimed the path (it may
    // have finished already). Otherwise stops every older claimant of the path and waits, up to the
    // bound and without holding the lock, until they have been removed, that is, are done with the
    // file; false when the bound passes or the downloader itself is stopped meanwhile (by a newer
    // claim or shutdown). The downloader may open the path only after true.
    bool claimOutputPath(Downloader* downloader, const std::string& path, uint64_t number,
                         std::chrono::milliseconds bound);

    // Stops every running download and waits up to the bound for the download threads (except the
    // calling one) to end. True when they all ended.
    bool shutdown(std::chrono::milliseconds bound);

    // Waits until no download thread runs; false after the time-out.
    bool waitUntilIdle(std::chrono::milliseconds timeout);

private:
    DownloadRegistry() = default;
    void finished(uint64_t id);
    void forgetUnusedClaimsLocked();

    struct Claim {
        std::string path;
        uint64_t number;
    };

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uint64_t, std::thread> running_;
    // Threads that have ended their work; each is joined by the next thread to end or at shutdown.
    std::vector<std::thread> ended_;
    std::set<Downloader*> downloaders_;
    // Downloaders that claimed their output path and have not been removed.
    std::map<Downloader*, Claim> claims_;  // guarded by mutex_
    // The newest number that claimed each path; kept while an older number may still come.
    std::map<std::string, uint64_t> newestClaim_;  // guarded by mutex_
    // Numbers handed out and not yet given back.
    std::set<uint64_t> reserved_;  // guarded by mutex_
    uint64_t nextId_ = 1;
    uint64_t nextNumber_ = 1;  // guarded by mutex_
    bool shuttingDown_ = false;
};

}  // namespace tovi
