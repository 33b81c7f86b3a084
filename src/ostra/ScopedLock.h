#pragma once

#include <type_traits>

namespace ostra {

// Takes a ThreadLock or an InterProcessLock (or nothing, for nullptr) for the scope, so locks are
// released in reverse order also when an exception passes. A lock whose lock() reports failure is
// not held: isLocked() tells the caller, and nothing is unlocked at the end.
template <typename Lock>
class ScopedLock {
public:
    explicit ScopedLock(Lock* lock) : m_lock(lock) {
        if (m_lock == nullptr) return;
        if constexpr (std::is_same_v<decltype(m_lock->lock()), bool>) {
            m_locked = m_lock->lock();
        } else {
            m_lock->lock();
            m_locked = true;
        }
    }
    ~ScopedLock() { unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

    // True when the lock was taken (or when there is none to take).
    bool isLocked() const { return m_lock == nullptr || m_locked; }

    // Releases early; the destructor then does nothing.
    void unlock() {
        if (m_lock != nullptr && m_locked) {
            m_locked = false;
            m_lock->unlock();
        }
    }

private:
    Lock* m_lock;
    bool m_locked = false;
};

}  // namespace ostra
