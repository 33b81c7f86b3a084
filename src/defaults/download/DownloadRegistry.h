#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace tovi {

class Downloader;

// The downloaders that run, and one writer per output path. Downloads are numbered in the order
// they were asked for, and a newer download of a path supersedes the older ones: a cancelled
// download's transfer may still run when the next download of the same file starts, and it must
// neither overwrite nor delete what the newer one writes.
//
// The download threads themselves are the library's (LibraryThreads, kind Download); at unload its
// stopper stops every running downloader here, after the loads have ended, and the threads are
// then waited for there.
class DownloadRegistry {
public:
    // How long a download waits for the stopped older downloads of its path to let go of the file.
    static constexpr std::chrono::milliseconds kSupersedeWait{10000};

    static DownloadRegistry& instance();

    // A running downloader that the unload stops; one added once the unload has begun is stopped
    // at once.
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

private:
    DownloadRegistry() = default;
    // The unload's stopper: stops every running downloader, and every one added afterwards.
    void stopAll();
    void forgetUnusedClaimsLocked();

    struct Claim {
        std::string path;
        uint64_t number;
    };

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::set<Downloader*> downloaders_;  // guarded by mutex_
    // Downloaders that claimed their output path and have not been removed.
    std::map<Downloader*, Claim> claims_;  // guarded by mutex_
    // The newest number that claimed each path; kept while an older number may still come.
    std::map<std::string, uint64_t> newestClaim_;  // guarded by mutex_
    // Numbers handed out and not yet given back.
    std::set<uint64_t> reserved_;  // guarded by mutex_
    uint64_t nextNumber_ = 1;  // guarded by mutex_
    bool stopped_ = false;     // guarded by mutex_: the unload has stopped the downloads
};

}  // namespace tovi
