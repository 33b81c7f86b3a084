#include "defaults/download/DownloadRegistry.h"

#include <openssl/ssl.h>

#include "defaults/download/Downloader.h"
#include "platform/Platform.h"

namespace tovi {

namespace {

// Destroyed when the library is unloaded or the process exits: stops the downloads still running.
struct UnloadGuard {
    UnloadGuard() {
        // TLS set up now registers its exit-time cleanup before this guard, so that the cleanup
        // runs only after the guard has stopped the threads that may be using it.
        OPENSSL_init_ssl(0, nullptr);
    }
    ~UnloadGuard() { DownloadRegistry::instance().shutdown(DownloadRegistry::kUnloadWait); }
};

}  // namespace

DownloadRegistry& DownloadRegistry::instance() {
    // Never destroyed: a thread that outlived the bounded wait may still report to it.
    static DownloadRegistry* const registry = new DownloadRegistry();
    static UnloadGuard guard;
    return *registry;
}

void DownloadRegistry::startThread(std::function<void()> body) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t id = nextId_++;
    std::thread thread([this, id, body = std::move(body)]() mutable {
        platform::blockBrokenPipeSignalInThisThread();
        try {
            body();
        } catch (...) {
        }
        body = nullptr;  // the task and the caller's callbacks go before the thread reports its end
        finished(id);
    });
    running_.emplace(id, std::move(thread));
}

void DownloadRegistry::startThreadOrRunHere(std::function<void()> body) {
    std::function<void()> fallback = body;
    try {
        startThread(std::move(body));
    } catch (...) {
        try {
            if (fallback) fallback();
        } catch (...) {
        }
    }
}

void DownloadRegistry::finished(uint64_t id) {
    std::vector<std::thread> earlier;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = running_.find(id);
        earlier.swap(ended_);
        if (it != running_.end()) {
            ended_.push_back(std::move(it->second));
            running_.erase(it);
        }
        changed_.notify_all();
    }
    // Those ended before this one took them, so they are only leaving; no two join each other.
    for (std::thread& thread : earlier) thread.join();
}

void DownloadRegistry::add(Downloader* downloader) {
    std::lock_guard<std::mutex> lock(mutex_);
    downloaders_.insert(downloader);
    if (shuttingDown_) downloader->stop();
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
    // alive, as in shutdown().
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

bool DownloadRegistry::shutdown(std::chrono::milliseconds bound) {
    const std::thread::id self = std::this_thread::get_id();
    std::vector<std::thread> ended;
    bool allEnded;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        shuttingDown_ = true;
        for (Downloader* downloader : downloaders_) downloader->stop();
        changed_.notify_all();  // downloads waiting to claim their path give up
        allEnded = changed_.wait_for(lock, bound, [&] {
            for (const auto& entry : running_) {
                if (entry.second.get_id() != self) return false;
            }
            return true;
        });
        ended.swap(ended_);
    }
    for (std::thread& thread : ended) {
        if (thread.get_id() != self) thread.join();
        else thread.detach();
    }
    return allEnded;
}

bool DownloadRegistry::waitUntilIdle(std::chrono::milliseconds timeout) {
    std::vector<std::thread> ended;
    bool idle;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        idle = changed_.wait_for(lock, timeout, [&] { return running_.empty(); });
        ended.swap(ended_);
    }
    for (std::thread& thread : ended) thread.join();
    return idle;
}

}  // namespace tovi
