#include "defaults/download/DownloadRegistry.h"

#include "defaults/download/Downloader.h"
#include "threads/LibraryThreads.h"

namespace tovi {

DownloadRegistry& DownloadRegistry::instance() {
    // Never destroyed: a download thread that outlived the unload's bounded wait may still use it.
    static DownloadRegistry* const registry = [] {
        auto* made = new DownloadRegistry();
        LibraryThreads::instance().addStopper(LibraryThreads::StopStage::Services, [made] { made->stopAll(); });
        return made;
    }();
    return *registry;
}

void DownloadRegistry::add(Downloader* downloader) {
    std::lock_guard<std::mutex> lock(mutex_);
    downloaders_.insert(downloader);
    if (stopped_) downloader->stop();
}

void DownloadRegistry::remove(Downloader* downloader) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        downloaders_.erase(downloader);
        if (claims_.erase(downloader) != 0) forgetUnusedClaimsLocked();
    }
    changed_.notify_all();  // a newer download of the path may be waiting for this one
}

uint64_t DownloadRegistry::reserveNumber() {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t number = nextNumber_++;
    reserved_.insert(number);
    return number;
}

void DownloadRegistry::releaseNumber(uint64_t number) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reserved_.erase(number) != 0) forgetUnusedClaimsLocked();
}

bool DownloadRegistry::claimOutputPath(Downloader* downloader, const std::string& path, uint64_t number,
                                       std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    reserved_.erase(number);
    uint64_t& newest = newestClaim_[path];
    if (newest > number) {
        forgetUnusedClaimsLocked();
        return false;
    }
    newest = number;
    claims_[downloader] = Claim{path, number};
    auto olderClaimant = [&] {
        for (const auto& entry : claims_) {
            if (entry.second.number < number && entry.second.path == path) return true;
        }
        return false;
    };
    // stop() only sets a flag and wakes the transfer; the registry's lock keeps the downloader
    // alive, as in stopAll().
    for (const auto& entry : claims_) {
        if (entry.second.number < number && entry.second.path == path) entry.first->stop();
    }
    changed_.notify_all();  // an older one may itself be waiting to claim
    const bool alone = changed_.wait_for(lock, bound, [&] { return downloader->stopped.load() || !olderClaimant(); });
    return alone && !downloader->stopped.load();
}

// A path's newest number is needed only while an older number is still out or a claimant of the
// path is still there; the rest would only grow with every path ever downloaded.
void DownloadRegistry::forgetUnusedClaimsLocked() {
    const uint64_t oldestReserved = reserved_.empty() ? nextNumber_ : *reserved_.begin();
    for (auto it = newestClaim_.begin(); it != newestClaim_.end();) {
        bool claimed = false;
        for (const auto& entry : claims_) {
            if (entry.second.path == it->first) {
                claimed = true;
                break;
            }
        }
        if (!claimed && it->second < oldestReserved) {
            it = newestClaim_.erase(it);
        } else {
            ++it;
        }
    }
}

void DownloadRegistry::stopAll() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        // stop() only sets a flag and wakes the transfer; the lock keeps each downloader alive
        // (remove() takes it before the downloader goes).
        for (Downloader* downloader : downloaders_) downloader->stop();
    }
    changed_.notify_all();  // downloads waiting to claim their path give up
}

}  // namespace tovi
