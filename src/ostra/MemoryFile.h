#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ostra/FileHandle.h"
#include "platform/Platform.h"

namespace ostra {

// Flush mode of MemoryFile::msync: synchronous waits for the view and then the file's data.
enum SyncFlag : bool { SyncAsynchronous = false, SyncSynchronous = true };

// One store file mapped whole, shared and read-write. Every size this class sets is a page multiple
// of at least one page. After every resize, successful or not, memory() is the current mapping or
// null (the file is then not valid): never an address of a view that was unmapped.
//
// No lock of its own beyond the exclusive byte-0 file lock held while reloadFromFile sizes and maps;
// the store serialises all other use.
class MemoryFile {
public:
    // Opens (creating when missing), sizes to at least capacity (rounded up to pages) and maps.
    explicit MemoryFile(const std::string& path, size_t capacity = 0);
    ~MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    // Reopens, sizes and maps the file (unmapping first, with a warning, when still valid). Holds the
    // exclusive, waiting byte-0 lock on this file's own descriptor while it sizes and maps.
    void reloadFromFile(size_t capacity = 0);
    // Maps the whole file at size(); on failure (or when the first byte cannot be read) the file is
    // left closed (never deleted) and false is returned.
    bool mmap();
    bool msync(SyncFlag flag);
    // Resizes to a page multiple of at least one page, zero-fills growth and remaps. A failed resize
    // remaps at the old size, or leaves the file closed when even that fails.
    bool truncate(size_t size);
    void unmapAndClose();

    // The length the system reports now; 0 when it cannot tell.
    size_t sizeOnDisk() const;

    // Open, size > 0 and mapped.
    bool isFileValid() const { return m_file.isOpen() && m_size > 0 && m_memory != nullptr; }
    // The size as last set or read.
    size_t getFileSize() const { return m_size; }
    void* getMemory() const { return m_memory; }
    const std::string& getPath() const { return m_file.path(); }
    tovi::platform::FileHandle getFd() const { return m_file.handle(); }
    FileHandle& fileHandle() { return m_file; }

private:
    void doUnmap(const char* operation);

    FileHandle m_file;
    void* m_memory = nullptr;
    size_t m_size = 0;
};

// Sets the file's length.
bool ftruncate(tovi::platform::FileHandle handle, size_t size);
// Writes zeros over [start, start + size).
bool zeroFillFile(tovi::platform::FileHandle handle, size_t start, size_t size);
// Creates every missing directory along the path ('/' separates components). A component that exists
// but is not a directory fails with an Error line.
bool mkPath(const std::string& path);
// False for an empty path.
bool pathExists(const std::string& path);
// The system's page size.
size_t systemPageSize();
// Paths are UTF-8 throughout; kept as the one place a path is converted for the file calls.
inline std::string utf8ToWidePath(const std::string& utf8) { return utf8; }
// Copies into mapped memory; false when touching it faulted (the copy then stopped part way).
bool memcpyGuarded(void* destination, const void* source, size_t length);

}  // namespace ostra
