#include "ostra/ProcessFileLock.h"

#include "ostra/StoreLog.h"

namespace ostra {

namespace platform = tovi::platform;

namespace {
constexpr const char* kUnit = "InterProcessLock_Win32";
// The region: byte 0, length 1.
constexpr uint64_t kLockOffset = 0;
constexpr uint64_t kLockLength = 1;

void* handleText(platform::FileHandle handle) { return reinterpret_cast<void*>(handle); }
}  // namespace

bool ProcessFileLock::countedLock(LockKind kind, bool wait, bool* tryAgain) {
    if (tryAgain != nullptr) *tryAgain = false;
    if (m_handle == platform::kInvalidFile) return false;
    bool unlockFirst = false;
    if (kind == LockKind::Exclusive) {
        if (m_exclusiveLockCount > 0) {
            m_exclusiveLockCount++;
            return true;
        }
        unlockFirst = m_sharedLockCount > 0;
    } else {
        // An exclusive hold covers a shared one.
        if (m_sharedLockCount > 0 || m_exclusiveLockCount > 0) {
            m_sharedLockCount++;
            return true;
        }
    }
    if (!platformLock(kind, wait, unlockFirst, tryAgain)) return false;
    if (kind == LockKind::Exclusive) {
        m_exclusiveLockCount++;
    } else {
        m_sharedLockCount++;
    }
    return true;
}

bool ProcessFileLock::unlock(LockKind kind) {
    if (m_handle == platform::kInvalidFile) return false;
    bool unlockToShared = false;
    if (kind == LockKind::Exclusive) {
        if (m_exclusiveLockCount == 0) return false;
        if (m_exclusiveLockCount > 1) {
            m_exclusiveLockCount--;
            return true;
        }
        unlockToShared = m_sharedLockCount > 0;
    } else {
        if (m_sharedLockCount == 0) return false;
        if (m_sharedLockCount > 1 || m_exclusiveLockCount > 0) {
            m_sharedLockCount--;
            return true;
        }
    }
    if (!platformUnLock(unlockToShared)) return false;
    if (kind == LockKind::Exclusive) {
        m_exclusiveLockCount--;
    } else {
        m_sharedLockCount--;
    }
    return true;
}

bool ProcessFileLock::platformLock(LockKind kind, bool wait, bool unlockFirst, bool* tryAgain) {
    const platform::RangeLock rangeKind =
        kind == LockKind::Exclusive ? platform::RangeLock::Exclusive : platform::RangeLock::Shared;
    int error = 0;
    if (unlockFirst) {
        // Upgrade. A conversion that waits would deadlock silently when two sharers both upgrade, so
        // try it without waiting first; the shared hold stays when it is refused.
        const platform::LockResult tried =
            platform::lockRange(m_handle, rangeKind, kLockOffset, kLockLength, false, &error);
        if (tried == platform::LockResult::Locked) return true;
        if (tried == platform::LockResult::Busy && !wait) {
            if (tryAgain != nullptr) *tryAgain = true;
            return false;
        }
        if (tried == platform::LockResult::Failed) {
            OSTRA_LOG(StoreLogLevel::Error, kUnit, "platformLock", "fail to lock fd=%p, error:%d", handleText(m_handle),
                      error);
            return false;
        }
        // Another process shares the byte: give up the shared hold, then wait for the exclusive one.
        if (!platform::unlockRange(m_handle, kLockOffset, kLockLength, &error)) {
            OSTRA_LOG(StoreLogLevel::Error, kUnit, "platformLock", "fail to try unlock first fd=%p, error:%d",
                      handleText(m_handle), error);
        }
    }

    const platform::LockResult result =
        platform::lockRange(m_handle, rangeKind, kLockOffset, kLockLength, wait, &error);
    if (result == platform::LockResult::Locked) return true;
    if (tryAgain != nullptr) *tryAgain = (result == platform::LockResult::Busy);
    // Busy without waiting is an answer, not a failure.
    if (wait || result == platform::LockResult::Failed) {
        OSTRA_LOG(StoreLogLevel::Error, kUnit, "platformLock", "fail to lock fd=%p, error:%d", handleText(m_handle), error);
    }
    if (unlockFirst) {
        if (platform::lockRange(m_handle, platform::RangeLock::Shared, kLockOffset, kLockLength, true, &error) !=
            platform::LockResult::Locked) {
            OSTRA_LOG(StoreLogLevel::Error, kUnit, "platformLock", "fail to recover shared-lock fd=%p, error:%d",
                      handleText(m_handle), error);
        }
    }
    return false;
}

bool ProcessFileLock::platformUnLock(bool unlockToShared) {
    int error = 0;
    if (unlockToShared) {
        // Downgrade: one atomic conversion, never an unlock after it.
        if (platform::lockRange(m_handle, platform::RangeLock::Shared, kLockOffset, kLockLength, true, &error) !=
            platform::LockResult::Locked) {
            OSTRA_LOG(StoreLogLevel::Error, kUnit, "platformUnLock", "fail to roll back to shared-lock, error:%d", error);
            return false;
        }
        return true;
    }
    if (!platform::unlockRange(m_handle, kLockOffset, kLockLength, &error)) {
        OSTRA_LOG(StoreLogLevel::Error, kUnit, "platformUnLock", "fail to unlock fd=%p, error:%d", handleText(m_handle),
                  error);
        return false;
    }
    return true;
}

}  // namespace ostra
