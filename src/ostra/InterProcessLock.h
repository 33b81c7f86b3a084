#pragma once

#include "ostra/ProcessFileLock.h"

namespace ostra {

// One kind of a ProcessFileLock, switchable: while disabled, locking and unlocking do nothing and
// succeed (a single-process store needs no file lock).
class InterProcessLock {
public:
    InterProcessLock(ProcessFileLock* fileLock, LockKind kind) : m_fileLock(fileLock), m_kind(kind) {}

    // Waits. False when the system lock could not be taken: the caller must not go on as if locked.
    bool lock();
    // Does not wait; tryAgain tells whether another holder blocked it.
    bool try_lock(bool* tryAgain = nullptr);
    bool unlock();

    void setEnable(bool enable) { m_enable = enable; }
    bool isEnabled() const { return m_enable; }
    LockKind kind() const { return m_kind; }
    ProcessFileLock* fileLock() const { return m_fileLock; }

private:
    ProcessFileLock* m_fileLock;
    LockKind m_kind;
    bool m_enable = true;
};

}  // namespace ostra
