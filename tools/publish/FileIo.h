#pragma once

// The few POSIX file steps the tool needs, each failing with a PublishError that names the path.

#include <cstdint>
#include <string>

namespace tovi::publish {

// Owns one descriptor; closes it when it goes (a close that fails there is not reported).
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    // Closes now; throws PublishError naming path when the close fails (a delayed write error).
    void close(const std::string& path);

private:
    int fd_ = -1;
};

class FileIo {
public:
    // Opens a regular file for reading without ever blocking on a FIFO or a device; throws otherwise.
    static FileDescriptor openRegularForReading(const std::string& path);
    // Opens an existing file for writing from its start, cut to nothing.
    static FileDescriptor openForRewriting(const std::string& path);
    // Reads up to size bytes (0 at the end); throws on a read error.
    static size_t read(const FileDescriptor& file, void* buffer, size_t size, const std::string& path);
    // Writes every byte, resuming after short writes; throws on failure.
    static void writeAll(const FileDescriptor& file, const void* data, size_t size, const std::string& path);
    // Writes the file's data to the disk.
    static void sync(const FileDescriptor& file, const std::string& path);
    // sync of a file by path, for files written by others (the zip library).
    static void syncPath(const std::string& path);
    // The file's size in bytes.
    static uint64_t size(const std::string& path);
    // Copies the regular file's bytes into the existing file at target, synced.
    static void copy(const std::string& source, const std::string& target);
};

}  // namespace tovi::publish
