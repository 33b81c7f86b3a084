#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tovi {

// Every thread the library starts for itself (the engine's endings and scene batches, the default
// downloader's transfers, the configuration client's workers and replies), in one process-wide
// table. Nobody outside waits for these threads, but the library does before it goes away: when it
// is unloaded (or the process exits) the stoppers its parts registered run, callers of the library
// first, the services they use after, and the threads are then waited for, up to a bound, so that
// none runs the library's code after it is gone.
//
// Nothing here calls out while holding the table's lock: bodies and stoppers run with no lock held.
class LibraryThreads {
public:
    static constexpr std::chrono::milliseconds kUnloadWait{10000};

    // Who started a thread, so a test (or a part) can wait for the threads of one part alone.
    // Worker: the WorkerSet's threads, which wait for passes between them.
    enum class Kind { Engine, Download, ConfigClient, Worker };
    // When a stopper runs at unload: the loads first, so that they end silently before the
    // transfers and the client they wait for are stopped (a stopped transfer would otherwise report
    // a failure to a host that is going away).
    enum class StopStage { Loads, Services };

    // The one table; built on first use, never destroyed (a thread that outlived the bounded wait
    // may still report to it). Its exit-time teardown runs shutdown(kUnloadWait).
    static LibraryThreads& instance();

    // Starts a thread that blocks SIGPIPE in its own signal mask and runs the body (anything it
    // throws is dropped); the body, captures included, is released on that thread before the
    // thread counts as ended. Returns the thread's id, never 0; 0 when the platform cannot start a
    // thread, and the body is then left with the caller, untouched.
    uint64_t start(Kind kind, std::function<void()>&& body);
    // start, or, when no thread can start, the body on the calling thread (late rather than never;
    // what it throws is dropped). For endings that must not run on the caller's thread, which may
    // hold a lock the body takes again, but must run.
    void startOrRunHere(Kind kind, std::function<void()> body);

    // Waits until the thread's body has ended and joins it (or leaves that to the thread that
    // already took it). Never from the thread itself.
    void join(uint64_t id);

    // A function that stops one part at unload, called outside the table's lock, in stage order
    // (the order of registration within a stage). One added while shutdown runs is called at once,
    // on the adding thread, and not kept; 0 is returned then.
    uint64_t addStopper(StopStage stage, std::function<void()> stop);
    void removeStopper(uint64_t id);

    // Calls every stopper (each once: they are taken out), then waits up to the bound for the
    // threads (except the calling one) to end, and joins those that did. True when they all ended.
    // The exit-time teardown; a test calls it to play an unload, after which new stoppers are kept
    // again.
    bool shutdown(std::chrono::milliseconds bound);

    // Waits until no thread of the given kinds (of any kind when none is given) runs, and joins the
    // threads that have ended; false after the time-out. For tests, which wait for one part's
    // threads while another part's go on.
    bool waitUntilIdle(std::chrono::milliseconds timeout, std::initializer_list<Kind> kinds = {});

private:
    struct Running {
        Kind kind;
        std::thread thread;
    };
    struct Stopper {
        StopStage stage;
        std::function<void()> stop;
    };

    LibraryThreads() = default;
    void finished(uint64_t id);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uint64_t, Running> running_;  // guarded by mutex_
    // Threads whose body has ended; each is joined by the next thread to end, by join, or by a wait.
    std::vector<std::pair<uint64_t, std::thread>> ended_;  // guarded by mutex_
    std::map<uint64_t, Stopper> stoppers_;                  // guarded by mutex_
    uint64_t nextId_ = 1;                                   // guarded by mutex_
    bool shuttingDown_ = false;                             // guarded by mutex_: shutdown runs
};

}  // namespace tovi
