#pragma once

#include <cstdint>

#include "platform/Platform.h"

namespace ostra {

enum class LockKind : int32_t { Shared = 0, Exclusive = 1 };

// A shared/exclusive lock between processes on byte 0 (length 1) of one open file, re-entrant
// through counts. The system lock belongs to the open file description (not the process), so two
// opens of one file exclude each other even inside one process, and closing another descriptor of
// the file keeps it.
//
// A shared hold inside an exclusive one costs nothing; giving up the exclusive hold while shared
// holds remain converts the system lock to shared atomically (no unlock in between). Asking for the
// exclusive kind while holding shared first tries a non-blocking conversion; only when another holder
// shares the byte does it release and then request the exclusive lock (so two holders that upgrade
// at once never deadlock, but the shared hold is dropped while waiting). When that request fails,
// the shared hold is taken back.
//
// The counts are plain integers: every use of one ProcessFileLock happens under one ThreadLock.
class ProcessFileLock {
public:
    // kInvalidFile makes every operation fail.
    explicit ProcessFileLock(tovi::platform::FileHandle handle = tovi::platform::kInvalidFile)
        : m_handle(handle) {}
    ProcessFileLock(const ProcessFileLock&) = delete;
    ProcessFileLock& operator=(const ProcessFileLock&) = delete;

    // Waits for the lock.
    bool lock(LockKind kind) { return countedLock(kind, true, nullptr); }
    // Does not wait; tryAgain (when given) tells whether another holder blocked it (Busy).
    bool try_lock(LockKind kind, bool* tryAgain = nullptr) { return countedLock(kind, false, tryAgain); }
    bool countedLock(LockKind kind, bool wait, bool* tryAgain);
    // False (and no system call) when the kind is not held.
    bool unlock(LockKind kind);

    tovi::platform::FileHandle handle() const { return m_handle; }
    // For an owner that reopened the file: the old descriptor's locks went with it, so the counts
    // restart at zero.
    void resetHandle(tovi::platform::FileHandle handle) {
        m_handle = handle;
        m_sharedLockCount = 0;
        m_exclusiveLockCount = 0;
    }

    uint64_t sharedLockCount() const { return m_sharedLockCount; }
    uint64_t exclusiveLockCount() const { return m_exclusiveLockCount; }

private:
    bool platformLock(LockKind kind, bool wait, bool unlockFirst, bool* tryAgain);
    bool platformUnLock(bool unlockToShared);

    tovi::platform::FileHandle m_handle;
    uint64_t m_sharedLockCount = 0;
    uint64_t m_exclusiveLockCount = 0;
};

}  // namespace ostra
