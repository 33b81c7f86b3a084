#pragma once

#include <unzip.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Platform.h"

// An archive's file, opened once for an extraction. Every reader over it keeps a position of its
// own and reads at that position, so the threads of one extraction share no reader state: each
// has its own minizip handle, or reads an entry's stored bytes directly.
class ToviZipArchiveFile {
public:
    // Null when the path is not a regular file this process can read (a FIFO is refused without
    // blocking).
    static std::unique_ptr<ToviZipArchiveFile> open(const std::string& path);
    ~ToviZipArchiveFile();
    ToviZipArchiveFile(const ToviZipArchiveFile&) = delete;
    ToviZipArchiveFile& operator=(const ToviZipArchiveFile&) = delete;

    // The file's size when it was opened.
    uint64_t size() const { return size_; }

    // A minizip handle of its own over the file, closed with unzClose; null when minizip does not
    // take the file for an archive.
    unzFile openZip() const;

    // Reads at the offset: the bytes read, fewer than asked only at the end of the file; -1 on failure.
    int64_t readAt(uint64_t offset, void* buffer, size_t size) const;

    // Whether the file is the end record of an archive without entries and nothing else (its
    // comment aside), which minizip does not open.
    bool isBareEmptyArchive() const;

private:
    ToviZipArchiveFile(tovi::platform::FileHandle file, uint64_t size) : file_(file), size_(size) {}

    const tovi::platform::FileHandle file_;
    const uint64_t size_;
};
