#include "ostra/InterProcessLock.h"

namespace ostra {

bool InterProcessLock::lock() {
    if (!m_enable) return true;
    return m_fileLock != nullptr && m_fileLock->lock(m_kind);
}

bool InterProcessLock::try_lock(bool* tryAgain) {
    if (tryAgain != nullptr) *tryAgain = false;
    if (!m_enable) return true;
    return m_fileLock != nullptr && m_fileLock->try_lock(m_kind, tryAgain);
}

bool InterProcessLock::unlock() {
    if (!m_enable) return true;
    return m_fileLock != nullptr && m_fileLock->unlock(m_kind);
}

}  // namespace ostra
