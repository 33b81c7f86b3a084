/*
 * Ties a path to a platform file handle for the lifetime of the object: the constructor opens, the
 * destructor closes, and both steps can be repeated by hand. Failures are logged rather than
 * thrown, so callers must check isOpen() after construction.
 */
#include "ostra/FileHandle.h"

#include <cerrno>

#include "ostra/MemoryFile.h"
#include "ostra/StoreLog.h"

namespace ostra {

namespace platform = tovi::platform;

namespace {
constexpr const char* kUnit = "MemoryFile_Win32";
void* handleText(platform::FileHandle handle) { return reinterpret_cast<void*>(handle); }
}  // namespace

FileHandle::FileHandle(const std::string& path, uint32_t flags) : m_path(path), m_flags(flags) { open(); }

FileHandle::~FileHandle() { close(); }

bool FileHandle::open() {
    if (isOpen()) return true;
    int error = 0;
    // The platform call creates a missing file, so without the create bit the path is checked
    // first and the failure is reported as ENOENT.
    if ((m_flags & OpenFlagCreate) == 0 && !pathExists(m_path)) {
        error = ENOENT;
    } else {
        m_handle = platform::openOrCreateOwnerOnly(m_path, &error);
    }
    if (!isOpen()) {
        OSTRA_LOG(StoreLogLevel::Error, kUnit, "open", "fail to open:[%s], %d", m_path.c_str(), error);
        return false;
    }
    OSTRA_LOG(StoreLogLevel::Info, kUnit, "open", "open fd[%p], %s", handleText(m_handle), m_path.c_str());
    return true;
}

void FileHandle::close() {
    // Makes a second close harmless, such as the destructor's after an explicit one.
    if (!isOpen()) return;
    OSTRA_LOG(StoreLogLevel::Info, kUnit, "close", "closing fd[%p], %s", handleText(m_handle), m_path.c_str());
    int error = 0;
    if (!platform::closeFile(m_handle, &error)) {
        OSTRA_LOG(StoreLogLevel::Error, kUnit, "close", "fail to close [%s], %d", m_path.c_str(), error);
    }
    // A POSIX descriptor is released even by a failed close; keeping its number would later close
    // (or lock) whatever file reuses it.
    m_handle = platform::kInvalidFile;
}

}  // namespace ostra
