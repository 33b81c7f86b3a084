#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "platform/Platform.h"

// Keeps work on one resource path from running in two processes at once, through an exclusive lock
// on the companion file path + ".lock". One object guards one operation: lockFileOperate before the
// work, unlockFileOperate (or destruction) after it. Best effort: when the lock cannot be taken
// within the retry budget the work goes on without it and the caller is not told.
class MultiProcessFileOperateSynchronizer {
public:
    // How often and how far apart a busy lock is tried before giving up.
    struct RetryPolicy {
        int tries = 20;
        std::chrono::milliseconds interval{1000};
    };

    // The policy used by every object; read once at the start of each lockFileOperate.
    static RetryPolicy retryPolicy();
    // Lets tests run the retry loop in milliseconds. Fewer than one try counts as one, a negative
    // interval as none. Tests restore the previous policy when done.
    static void setRetryPolicyForTesting(int tries, std::chrono::milliseconds interval);

    MultiProcessFileOperateSynchronizer(const std::string& channel, const std::string& path, bool enabled);
    ~MultiProcessFileOperateSynchronizer();
    MultiProcessFileOperateSynchronizer(const MultiProcessFileOperateSynchronizer&) = delete;
    MultiProcessFileOperateSynchronizer& operator=(const MultiProcessFileOperateSynchronizer&) = delete;
    MultiProcessFileOperateSynchronizer(MultiProcessFileOperateSynchronizer&&) = delete;
    MultiProcessFileOperateSynchronizer& operator=(MultiProcessFileOperateSynchronizer&&) = delete;

    // Takes the lock, retrying while another holder has it; blocks the caller during the waits.
    void lockFileOperate();
    // Releases a held lock and closes its file; nothing happens when none is held.
    void unlockFileOperate() noexcept;

    // Whether this object currently holds its lock.
    bool holdsLock() const;

private:
    // Opens or creates the lock file; kInvalidFile on failure (logged).
    tovi::platform::FileHandle getLockFileHandle();

    std::atomic<tovi::platform::FileHandle> lockHandle_;
    std::string channel_;
    std::string path_;
    bool enabled_;
    std::mutex mutex_;
};
