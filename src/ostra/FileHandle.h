#pragma once

#include <cstdint>
#include <string>

#include "platform/Platform.h"

namespace ostra {

// Bits of FileHandle's open flags; the store always opens with all three.
enum FileOpenFlags : uint32_t {
    OpenFlagRead = 1,
    OpenFlagWrite = 2,
    OpenFlagCreate = 4,
    OpenFlagReadWriteCreate = OpenFlagRead | OpenFlagWrite | OpenFlagCreate,
};

// A path (UTF-8) and an open file for it. Files are opened for reading and writing and created with
// owner-only permissions (stored items may carry secrets). Without the create bit a missing file is
// not created.
class FileHandle {
public:
    // Opens at once.
    explicit FileHandle(const std::string& path, uint32_t flags = OpenFlagReadWriteCreate);
    ~FileHandle();
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    // True when open already or opened now.
    bool open();
    // Closes when open; a failed close keeps the handle.
    void close();

    bool isOpen() const { return m_handle != tovi::platform::kInvalidFile; }
    tovi::platform::FileHandle handle() const { return m_handle; }
    const std::string& path() const { return m_path; }
    uint32_t flags() const { return m_flags; }

private:
    std::string m_path;
    tovi::platform::FileHandle m_handle = tovi::platform::kInvalidFile;
    uint32_t m_flags;
};

}  // namespace ostra
