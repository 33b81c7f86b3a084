#include "dalva/ThreadRegistry.h"

#include <openssl/ssl.h>

#include <system_error>

#include "platform/Platform.h"

namespace dalva {

namespace {

// Destroyed when the library is unloaded or the process exits: stops the services still running.
struct UnloadGuard {
    UnloadGuard() {
        // TLS set up now registers its exit-time cleanup before this guard, so that the cleanup
        // runs only after the guard has stopped the threads that may be using it.
        OPENSSL_init_ssl(0, nullptr);
    }
    ~UnloadGuard() { ThreadRegistry::instance().shutdown(ThreadRegistry::kUnloadWait); }
};

}  // namespace

ThreadRegistry& ThreadRegistry::instance() {
    // Never destroyed: a thread that outlived the bounded wait may still report to it.
    static ThreadRegistry* const registry = new ThreadRegistry();
    static UnloadGuard guard;
    return *registry;
}

uint64_t ThreadRegistry::start(std::function<void()>&& body) {
    // Shared until the thread has taken the body out, so that a failed start can hand it back.
    auto holder = std::make_shared<std::function<void()>>(std::move(body));
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t id = nextId_++;
    try {
        // The thread cannot report its end before it is in the table: finished() takes mutex_.
        std::thread thread([this, id, holder]() mutable {
            std::function<void()> run = std::move(*holder);
            holder.reset();
            tovi::platform::blockBrokenPipeSignalInThisThread();
            try {
                run();
            } catch (...) {
            }
            run = nullptr;  // the captures (a reply, a service's state) go before the end is reported
            finished(id);
        });
        running_.emplace(id, std::move(thread));
    } catch (const std::system_error&) {
        body = std::move(*holder);
        return 0;
    }
    return id;
}

void ThreadRegistry::finished(uint64_t id) {
    std::vector<std::pair<uint64_t, std::thread>> earlier;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = running_.find(id);
        earlier.swap(ended_);
        if (it != running_.end()) {
            ended_.emplace_back(id, std::move(it->second));
            running_.erase(it);
        }
        changed_.notify_all();
    }
    // Those ended before this one took them, so they are only leaving; no two join each other.
    for (auto& entry : earlier) entry.second.join();
}

void ThreadRegistry::join(uint64_t id) {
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

uint64_t ThreadRegistry::addStopper(std::function<void()> stop) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t id = nextId_++;
    stoppers_.emplace(id, std::move(stop));
    return id;
}

void ThreadRegistry::removeStopper(uint64_t id) {
    std::function<void()> removed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = stoppers_.find(id);
        if (it == stoppers_.end()) return;
        removed = std::move(it->second);
        stoppers_.erase(it);
    }
}

bool ThreadRegistry::shutdown(std::chrono::milliseconds bound) {
    std::map<uint64_t, std::function<void()>> stoppers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stoppers.swap(stoppers_);
    }
    for (auto& entry : stoppers) {
        try {
            entry.second();
        } catch (...) {
        }
    }
    stoppers.clear();
    const std::thread::id self = std::this_thread::get_id();
    std::vector<std::pair<uint64_t, std::thread>> ended;
    bool allEnded;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        allEnded = changed_.wait_for(lock, bound, [&] {
            for (const auto& entry : running_) {
                if (entry.second.get_id() != self) return false;
            }
            return true;
        });
        ended.swap(ended_);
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

bool ThreadRegistry::waitUntilIdle(std::chrono::milliseconds timeout) {
    std::vector<std::pair<uint64_t, std::thread>> ended;
    bool idle;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        idle = changed_.wait_for(lock, timeout, [&] { return running_.empty(); });
        ended.swap(ended_);
    }
    for (auto& entry : ended) entry.second.join();
    return idle;
}

}  // namespace dalva
