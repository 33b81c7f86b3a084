#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace ostra {

// A recursive lock for the threads of one process: the same thread may lock again, and each lock
// needs one unlock.
class ThreadLock {
public:
    ThreadLock() = default;
    ThreadLock(const ThreadLock&) = delete;
    ThreadLock& operator=(const ThreadLock&) = delete;

    // Kept for the call sites that prepare the lock before first use; the lock is usable at once.
    void initialize() {}

    void lock() { m_mutex.lock(); }
    bool try_lock() { return m_mutex.try_lock(); }
    void unlock() { m_mutex.unlock(); }

private:
    std::recursive_mutex m_mutex;
};

// Runs function once per flag (0 = not run, 1 = running, 2 = done; zero-initialise the flag). A
// thread that finds it running waits, sleeping 1 ms at a time, until it is done. A null flag or an
// empty function does nothing; a flag holding any other value is logged and left alone.
void ThreadOnce(std::atomic<int32_t>* onceFlag, const std::function<void()>& function);

}  // namespace ostra
