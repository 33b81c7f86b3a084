#include "threads/LibraryThreads.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include "platform/Platform.h"

namespace tovi {

namespace {

// Destroyed when the library is unloaded or the process exits: stops the parts still running and
// waits for their threads.
struct UnloadGuard {
    UnloadGuard() {
        // TLS set up now registers its exit-time cleanup before this guard, so that the cleanup
        // runs only after the guard has stopped the threads that may be using it.
        OPENSSL_init_ssl(0, nullptr);
    }
    ~UnloadGuard() { LibraryThreads::instance().shutdown(LibraryThreads::kUnloadWait); }
};

}  // namespace

LibraryThreads& LibraryThreads::instance() {
    static LibraryThreads* const threads = new LibraryThreads();
    static UnloadGuard guard;
    return *threads;
}

uint64_t LibraryThreads::start(Kind kind, std::function<void()>&& body) {
    // Shared until the thread has taken the body out, so that a failed start can hand it back.
    auto holder = std::make_shared<std::function<void()>>(std::move(body));
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t id = nextId_++;
    try {
        // The thread cannot report its end before it is in the table: finished() takes mutex_.
        std::thread thread([this, id, holder]() mutable {
            std::function<void()> run = std::move(*holder);
            holder.reset();
            platform::blockBrokenPipeSignalInThisThread();
            try {
                run();
            } catch (...) {
            }
            run = nullptr;  // the captures go before the end is reported
            finished(id);
        });
        running_.emplace(id, Running{kind, std::move(thread)});
    } catch (const std::system_error&) {
        body = std::move(*holder);
        return 0;
    }
    return id;
}

void LibraryThreads::startOrRunHere(Kind kind, std::function<void()> body) {
    if (start(kind, std::move(body)) != 0) return;
    try {
        if (body) body();
    } catch (...) {
    }
}

void LibraryThreads::finished(uint64_t id) {
    std::vector<std::pair<uint64_t, std::thread>> earlier;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = running_.find(id);
        earlier.swap(ended_);
        if (it != running_.end()) {
            ended_.emplace_back(id, std::move(it->second.thread));
            running_.erase(it);
        }
        changed_.notify_all();
    }
    // Those ended before this one took them, so they are only leaving; no two join each other.
    for (auto& entry : earlier) entry.second.join();
}

void LibraryThreads::join(uint64_t id) {
    std::thread thread;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return running_.count(id) == 0; });
        for (auto it = ended_.begin(); it != ended_.end(); ++it) {
            if (it->first == id) {
                thread = std::move(it->second);
                ended_.erase(it);
                break;
            }
        }
    }
    if (thread.joinable()) thread.join();
}

uint64_t LibraryThreads::addStopper(StopStage stage, std::function<void()> stop) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!shuttingDown_) {
            const uint64_t id = nextId_++;
            stoppers_.emplace(id, Stopper{stage, std::move(stop)});
            return id;
        }
    }
    // Too late to be kept: the stoppers have been taken already, or are being called.
    try {
        if (stop) stop();
    } catch (...) {
    }
    return 0;
}

void LibraryThreads::removeStopper(uint64_t id) {
    std::function<void()> removed;  // released outside the lock: it may hold anything
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = stoppers_.find(id);
    if (it == stoppers_.end()) return;
    removed = std::move(it->second.stop);
    stoppers_.erase(it);
}

bool LibraryThreads::shutdown(std::chrono::milliseconds bound) {
    std::vector<Stopper> stoppers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shuttingDown_ = true;
        for (auto& entry : stoppers_) stoppers.push_back(std::move(entry.second));
        stoppers_.clear();
    }
    // In id order, which is registration order; the stable sort keeps it within a stage.
    std::stable_sort(stoppers.begin(), stoppers.end(),
                     [](const Stopper& left, const Stopper& right) { return left.stage < right.stage; });
    for (Stopper& stopper : stoppers) {
        try {
            if (stopper.stop) stopper.stop();
        } catch (...) {
        }
        stopper.stop = nullptr;
    }
    const std::thread::id self = std::this_thread::get_id();
    std::vector<std::pair<uint64_t, std::thread>> ended;
    bool allEnded;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        allEnded = changed_.wait_for(lock, bound, [&] {
            for (const auto& entry : running_) {
                if (entry.second.thread.get_id() != self) return false;
            }
            return true;
        });
        ended.swap(ended_);
        shuttingDown_ = false;
    }
    for (auto& entry : ended) {
        if (entry.second.get_id() != self) {
            entry.second.join();
        } else {
            entry.second.detach();
        }
    }
    return allEnded;
}

bool LibraryThreads::waitUntilIdle(std::chrono::milliseconds timeout, std::initializer_list<Kind> kinds) {
    const std::vector<Kind> counted(kinds);
    auto counts = [&counted](Kind kind) {
        return counted.empty() || std::find(counted.begin(), counted.end(), kind) != counted.end();
    };
    std::vector<std::pair<uint64_t, std::thread>> ended;
    bool idle;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        idle = changed_.wait_for(lock, timeout, [&] {
            for (const auto& entry : running_) {
                if (counts(entry.second.kind)) return false;
            }
            return true;
        });
        ended.swap(ended_);
    }
    for (auto& entry : ended) entry.second.join();
    return idle;
}

}  // namespace tovi
