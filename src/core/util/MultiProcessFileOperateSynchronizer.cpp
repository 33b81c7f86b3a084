#include "core/util/MultiProcessFileOperateSynchronizer.h"

#include <cstdint>
#include <exception>
#include <thread>

#include "core/mediator/ToviLog.h"

namespace platform = tovi::platform;

namespace {

constexpr const char* kGetHandleFunction = "MultiProcessFileOperateSynchronizer::getLockFileHandle";
constexpr const char* kLockFunction = "MultiProcessFileOperateSynchronizer::lockFileOperate";
constexpr const char* kUnlockFunction = "MultiProcessFileOperateSynchronizer::unlockFileOperate";

// Atomics rather than a mutex-guarded struct, so a test changing the policy never races a worker
// that is reading it.
std::atomic<int> gRetryTries{MultiProcessFileOperateSynchronizer::RetryPolicy{}.tries};
std::atomic<int64_t> gRetryIntervalMs{MultiProcessFileOperateSynchronizer::RetryPolicy{}.interval.count()};

// Sleeps for the whole interval by the steady clock; a wall-clock change or an early wake-up
// neither shortens nor stretches the wait.
void sleepSteadily(std::chrono::milliseconds interval) {
    const auto deadline = std::chrono::steady_clock::now() + interval;
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
        std::this_thread::sleep_for(deadline - now);
    }
}

// Logging from a catch handler must not throw out of an operation that promises not to.
template <typename... Args>
void logQuietly(VELKLogLevel level, const char* function, std::string_view formatText, const Args&... args) noexcept {
    try {
        TOVI_LOG(level, function, formatText, args...);
    } catch (...) {
    }
}

}  // namespace

MultiProcessFileOperateSynchronizer::RetryPolicy MultiProcessFileOperateSynchronizer::retryPolicy() {
    RetryPolicy policy;
    policy.tries = gRetryTries.load();
    policy.interval = std::chrono::milliseconds(gRetryIntervalMs.load());
    return policy;
}

void MultiProcessFileOperateSynchronizer::setRetryPolicyForTesting(int tries, std::chrono::milliseconds interval) {
    gRetryTries.store(tries < 1 ? 1 : tries);
    gRetryIntervalMs.store(interval.count() < 0 ? 0 : static_cast<int64_t>(interval.count()));
}

MultiProcessFileOperateSynchronizer::MultiProcessFileOperateSynchronizer(const std::string& channel,
                                                                         const std::string& path, bool enabled)
    : lockHandle_(platform::kInvalidFile), channel_(channel), path_(path), enabled_(enabled) {}

MultiProcessFileOperateSynchronizer::~MultiProcessFileOperateSynchronizer() { unlockFileOperate(); }

bool MultiProcessFileOperateSynchronizer::holdsLock() const { return lockHandle_.load() != platform::kInvalidFile; }

platform::FileHandle MultiProcessFileOperateSynchronizer::getLockFileHandle() {
    try {
        const std::string lockFilePath = path_ + ".lock";
        TOVI_LOG(VELKLogLevel::Info, kGetHandleFunction, "MultiProcFileOptLock getLockChannel: {}, lockFilePath = {}",
                 channel_, lockFilePath);
        // An empty path would name ".lock" in whatever the working directory happens to be; no
        // caller means that, so it fails like an open that cannot succeed.
        platform::FileHandle handle = platform::kInvalidFile;
        if (!path_.empty()) {
            handle = platform::openLockFile(lockFilePath, nullptr);
        }
        if (handle == platform::kInvalidFile) {
            TOVI_LOG(VELKLogLevel::Error, kGetHandleFunction, "MultiProcFileOptLock Get LockFile Channel Exception: {}, {}",
                     channel_, "Failed to open lock file");
        }
        return handle;
    } catch (const std::exception& e) {
        logQuietly(VELKLogLevel::Error, kGetHandleFunction, "MultiProcFileOptLock Get LockFile Channel Exception: {}, {}",
                   channel_, e.what());
    } catch (...) {
        logQuietly(VELKLogLevel::Error, kGetHandleFunction, "Unknown exception occurred");
    }
    return platform::kInvalidFile;
}

void MultiProcessFileOperateSynchronizer::lockFileOperate() {
    if (!enabled_) {
        return;
    }
    // Held through the waits, so an unlock from another thread cannot slip in between tries.
    std::lock_guard<std::mutex> guard(mutex_);
    const RetryPolicy policy = retryPolicy();

    platform::FileHandle handle = getLockFileHandle();
    if (handle == platform::kInvalidFile) {
        TOVI_LOG(VELKLogLevel::Error, kLockFunction, "MultiProcFileOptLock Lock File : {}, return for null channel",
                 channel_);
        return;
    }

    bool stored = false;
    try {
        int sleepCount = 0;
        for (;;) {
            if (sleepCount >= policy.tries) {
                TOVI_LOG(VELKLogLevel::Info, kLockFunction,
                         "MultiProcFileOptLock Lock File: {}, break for timeout sleepCount = {}", channel_, sleepCount);
                platform::closeFile(handle, nullptr);
                return;
            }
            if (platform::tryLockWholeFile(handle, nullptr) == platform::LockResult::Locked) {
                lockHandle_.exchange(handle);
                stored = true;
                TOVI_LOG(VELKLogLevel::Info, kLockFunction, "MultiProcFileOptLock Lock File Success: {}", channel_);
                return;
            }
            TOVI_LOG(VELKLogLevel::Error, kLockFunction,
                     "MultiProcFileOptLock Lock File Fail: {}, sleep for get null lock", channel_);
            sleepSteadily(policy.interval);
            ++sleepCount;
        }
    } catch (const std::exception& e) {
        logQuietly(VELKLogLevel::Error, kLockFunction, "MultiProcFileOptLock Lock File Fail: {}, Exception: {}",
                   channel_, e.what());
    } catch (...) {
        // Not named by the error texts, but an unknown exception must not leak the open file either.
    }
    if (!stored) {
        platform::closeFile(handle, nullptr);
    }
}

void MultiProcessFileOperateSynchronizer::unlockFileOperate() noexcept {
    if (!enabled_) {
        return;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    const platform::FileHandle handle = lockHandle_.load();
    if (handle == platform::kInvalidFile) {
        return;
    }
    try {
        // The file calls come first so that nothing thrown by a log line can leave the file open.
        int unlockError = 0;
        const bool released = platform::unlockWholeFile(handle, &unlockError);
        int closeError = 0;
        // Closed whether or not the release worked: closing the last descriptor drops the lock anyway.
        const bool closed = platform::closeFile(handle, &closeError);
        lockHandle_.exchange(platform::kInvalidFile);
        if (!released) {
            TOVI_LOG(VELKLogLevel::Error, kUnlockFunction, "MultiProcFileOptLock Unlock File failed for {} with error {}",
                     channel_, unlockError);
        }
        if (!closed) {
            TOVI_LOG(VELKLogLevel::Error, kUnlockFunction, "MultiProcFileOptLock Close File failed for {} with error {}",
                     channel_, closeError);
        }
        TOVI_LOG(VELKLogLevel::Error, kUnlockFunction, "MultiProcFileOptLock Unlock File: {}", channel_);
    } catch (const std::exception& e) {
        lockHandle_.exchange(platform::kInvalidFile);
        logQuietly(VELKLogLevel::Error, kUnlockFunction, "MultiProcFileOptLock Unlock File {}, Exception: {}", channel_,
                   e.what());
    } catch (...) {
        lockHandle_.exchange(platform::kInvalidFile);
        logQuietly(VELKLogLevel::Error, kUnlockFunction, "MultiProcFileOptLock Unlock File {}, Unknown exception occurred",
                   channel_);
    }
}
