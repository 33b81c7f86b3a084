#include "ostra/MemoryFile.h"

#include <algorithm>

#include "ostra/ProcessFileLock.h"
#include "ostra/StoreLog.h"

namespace ostra {

namespace platform = tovi::platform;

namespace {

constexpr const char* kUnit = "MemoryFile_Win32";

void* handleText(platform::FileHandle handle) { return reinterpret_cast<void*>(handle); }

// The smallest page multiple of at least one page that holds capacity (saturating).
size_t roundUpToPages(size_t capacity) {
    const size_t page = systemPageSize();
    const size_t pages = capacity / page + (capacity % page != 0 ? 1 : 0);
    if (pages > SIZE_MAX / page) return SIZE_MAX / page * page;
    return std::max(page, pages * page);
}

// The next page multiple strictly above size (saturating).
size_t nextPageMultipleAbove(size_t size) {
    const size_t page = systemPageSize();
    const size_t pages = size / page;
    if (pages + 1 > SIZE_MAX / page) return SIZE_MAX / page * page;
    return (pages + 1) * page;
}

// errorText is all the directory call reports; find the number it stands for.
int errorNumberForText(const std::string& text) {
    for (int code = 1; code < 200; ++code) {
        if (platform::errorText(code) == text) return code;
    }
    return -1;
}

}  // namespace

MemoryFile::MemoryFile(const std::string& path, size_t capacity) : m_file(path, OpenFlagReadWriteCreate) {
    reloadFromFile(capacity);
}

MemoryFile::~MemoryFile() { unmapAndClose(); }

void MemoryFile::reloadFromFile(size_t capacity) {
    if (isFileValid()) {
        OSTRA_LOG(StoreLogLevel::Warning, kUnit, "reloadFromFile", "calling reloadFromFile while the cache [%s] is still valid",
                  getPath().c_str());
        unmapAndClose();
    }
    if (!m_file.open()) return;

    // Sizing and mapping happen under this descriptor's own exclusive lock on byte 0, so they wait
    // while another process reads or writes the store (for the meta file, the same byte).
    const platform::FileHandle lockedHandle = m_file.handle();
    ProcessFileLock fileLock(lockedHandle);
    if (!fileLock.lock(LockKind::Exclusive)) {
        // Going on unlocked could resize a file under another process's feet.
        unmapAndClose();
        return;
    }

    uint64_t diskSize = 0;
    int error = 0;
    if (platform::fileSize(lockedHandle, &diskSize, &error)) m_size = static_cast<size_t>(diskSize);
    const size_t rounded = roundUpToPages(capacity);
    const size_t page = systemPageSize();
    if (m_size >= rounded && m_size % page == 0) {
        if (!mmap()) unmapAndClose();
    } else {
        truncate(std::max(rounded, nextPageMultipleAbove(m_size)));
    }

    // A failed map closes the descriptor and its lock with it; its number may already belong to
    // another file, which must not be unlocked.
    if (m_file.isOpen() && m_file.handle() == lockedHandle) {
        fileLock.unlock(LockKind::Exclusive);
    } else {
        fileLock.resetHandle(platform::kInvalidFile);
    }
}

bool MemoryFile::mmap() {
    if (!m_file.isOpen()) return false;
    doUnmap("mmap");
    int error = 0;
    void* address = platform::mapShared(m_file.handle(), m_size, &error);
    if (address == nullptr) {
        OSTRA_LOG(StoreLogLevel::Error, kUnit, "mmap", "fail to mmap [%s], %d", getPath().c_str(), error);
        m_file.close();
        return false;
    }
    m_memory = address;
    OSTRA_LOG(StoreLogLevel::Info, kUnit, "mmap", "mmap to address [%p], [%s]", m_memory, getPath().c_str());

    unsigned char firstByte = 0;
    if (!platform::guardedReadByte(m_memory, &firstByte)) {
        // The file is shorter than the view (another process shrank it). Its contents are still
        // someone's data: close, never delete.
        OSTRA_LOG(StoreLogLevel::Error, kUnit, "mmap", "fail to read the first byte of [%s], exception:bus error",
                  getPath().c_str());
        doUnmap("mmap");
        m_file.close();
        return false;
    }
    OSTRA_LOG(StoreLogLevel::Info, kUnit, "mmap", "First byte of the file: %c", firstByte);
    return true;
}

bool MemoryFile::msync(SyncFlag flag) {
    if (m_memory == nullptr) return false;
    int error = 0;
    if (!platform::flushMapping(m_memory, m_size, flag == SyncSynchronous, &error)) {
        OSTRA_LOG(StoreLogLevel::Error, kUnit, "msync", "fail to FlushViewOfFile [%s]:%d", getPath().c_str(), error);
        return false;
    }
    if (flag == SyncSynchronous && !platform::flushFileData(m_file.handle(), &error)) {
        OSTRA_LOG(StoreLogLevel::Error, kUnit, "msync", "fail to FlushFileBuffers [%s]:%d", getPath().c_str(), error);
        return false;
    }
    return true;
}

bool MemoryFile::truncate(size_t requested) {
    if (!m_file.isOpen()) return false;
    if (requested == m_size) return true;
    const size_t oldSize = m_size;
    const size_t page = systemPageSize();
    size_t newSize = requested;
    if (newSize < page || newSize % page != 0) newSize = nextPageMultipleAbove(requested);
    if (newSize == oldSize && m_memory != nullptr) return true;

    doUnmap("truncate");  // at the size it was mapped with
    m_size = newSize;
    if (!ftruncate(m_file.handle(), m_size)) {
        OSTRA_LOG(StoreLogLevel::Error, kUnit, "truncate", "fail to truncate [%s] to size %zu", getPath().c_str(), m_size);
        m_size = oldSize;
        mmap();
        return false;
    }
    if (m_size > oldSize && !zeroFillFile(m_file.handle(), oldSize, m_size - oldSize)) {
        OSTRA_LOG(StoreLogLevel::Error, kUnit, "truncate", "fail to zeroFile [%s] to size %zu", getPath().c_str(), m_size);
        m_size = oldSize;
        mmap();
        return false;
    }
    if (!mmap()) {
        unmapAndClose();
        return false;
    }
    return true;
}

void MemoryFile::doUnmap(const char* operation) {
    if (m_memory == nullptr) return;
    int error = 0;
    if (!platform::unmap(m_memory, m_size, &error)) {
        OSTRA_LOG(StoreLogLevel::Error, kUnit, operation, "fail to munmap [%s], %d", getPath().c_str(), error);
    }
    m_memory = nullptr;
}

void MemoryFile::unmapAndClose() {
    doUnmap("unmapAndClose");
    m_file.close();
}

size_t MemoryFile::sizeOnDisk() const {
    if (!m_file.isOpen()) return 0;
    uint64_t size = 0;
    int error = 0;
    if (!platform::fileSize(m_file.handle(), &size, &error)) return 0;
    return static_cast<size_t>(size);
}

bool ftruncate(platform::FileHandle handle, size_t size) {
    int error = 0;
    if (!platform::setFileSize(handle, size, &error)) {
        OSTRA_LOG(StoreLogLevel::Error, kUnit, "ftruncate", "fail to SetEndOfFile:%d", error);
        return false;
    }
    return true;
}

bool zeroFillFile(platform::FileHandle handle, size_t start, size_t size) {
    int error = 0;
    if (!platform::zeroFill(handle, start, size, &error)) {
        OSTRA_LOG(StoreLogLevel::Error, kUnit, "zeroFillFile", "fail to write fd[%p], error:%d", handleText(handle), error);
        return false;
    }
    return true;
}

bool mkPath(const std::string& path) {
    const char separator = platform::kPathSeparator;
    size_t position = 0;
    while (position < path.size()) {
        while (position < path.size() && path[position] == separator) ++position;
        if (position >= path.size()) break;
        size_t end = path.find(separator, position);
        if (end == std::string::npos) end = path.size();
        const std::string prefix = path.substr(0, end);
        platform::FileStatus status;
        std::string errorText;
        const platform::StatusResult found = platform::fileStatus(prefix, &status, &errorText);
        if (found == platform::StatusResult::Ok) {
            if (status.type != platform::FileType::Directory) {
                OSTRA_LOG(StoreLogLevel::Error, kUnit, "mkPath", "%s attribute:%d not a directry", path.c_str(),
                          static_cast<int>(status.type));
                return false;
            }
        } else if (!platform::createDirectories(prefix, &errorText)) {
            OSTRA_LOG(StoreLogLevel::Error, kUnit, "mkPath", "fail to create dir:%s, %d", path.c_str(),
                      errorNumberForText(errorText));
            return false;
        }
        position = end;
    }
    return true;
}

bool pathExists(const std::string& path) {
    if (path.empty()) return false;
    platform::FileStatus status;
    std::string errorText;
    return platform::fileStatus(path, &status, &errorText) == platform::StatusResult::Ok;
}

size_t systemPageSize() { return platform::pageSize(); }

bool memcpyGuarded(void* destination, const void* source, size_t length) {
    if (length == 0) return true;
    return platform::guardedCopy(destination, source, length);
}

}  // namespace ostra
