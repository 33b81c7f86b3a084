/*
 * Wraps the POSIX file calls so that a failure becomes an exception naming the path. Every
 * descriptor belongs to a FileDescriptor as soon as it is opened, so an exception in the middle of
 * a copy still closes both ends. copy joins the other steps: it opens source and target, moves
 * blocks until the source ends, syncs, and closes with the result checked.
 */
#include "publish/FileIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "publish/Names.h"
#include "publish/PublishError.h"

namespace tovi::publish {

namespace {

constexpr size_t kCopyBlockSize = 64 * 1024;

// error is errno's value at the call, so work done here for the message cannot change it.
[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
    throw PublishError(what + " " + inQuotes(path) + ": " + std::strerror(error));
}

}  // namespace

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // Without this test, moving an object onto itself would close its own descriptor.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void FileDescriptor::close(const std::string& path) {
    const int fd = fd_;
    // Cleared before the close, so that after a throw the destructor does not close the same
    // number again; by then it may belong to another file.
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) fail("cannot close", path, errno);
}

FileDescriptor FileIo::openRegularForReading(const std::string& path) {
    // Non-blocking, so a FIFO put in a file's place cannot stop the open; fstat then refuses it.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) fail("cannot open", path, errno);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) fail("cannot read", path, errno);
    if (!S_ISREG(status.st_mode)) throw PublishError(inQuotes(path) + " is not a regular file");
    // Back to blocking mode for the reads, because read treats EAGAIN as an error.
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) fail("cannot read", path, errno);
    return file;
}

FileDescriptor FileIo::openForRewriting(const std::string& path) {
    // Without O_CREAT a missing file is an error, and O_NOFOLLOW refuses a symbolic link as the
    // last part of the path.
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
    if (file.get() < 0) fail("cannot write", path, errno);
    return file;
}

size_t FileIo::read(const FileDescriptor& file, void* buffer, size_t size, const std::string& path) {
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, size);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) fail("cannot read", path, errno);
    }
}

void FileIo::writeAll(const FileDescriptor& file, const void* data, size_t size, const std::string& path) {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(file.get(), next, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", path, errno);
        }
        // After a short write the rest follows: with 60 of 100 bytes written, the next call starts
        // at offset 60 with 40 left.
        next += n;
        size -= static_cast<size_t>(n);
    }
}

void FileIo::sync(const FileDescriptor& file, const std::string& path) {
    if (::fsync(file.get()) != 0) fail("cannot write", path, errno);
}

void FileIo::syncPath(const std::string& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.get() < 0) fail("cannot open", path, errno);
    sync(file, path);
    file.close(path);
}

uint64_t FileIo::size(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) fail("cannot read", path, errno);
    return static_cast<uint64_t>(status.st_size);
}

void FileIo::copy(const std::string& source, const std::string& target) {
    FileDescriptor in = openRegularForReading(source);
    // Opened second because opening cuts the target to nothing; a source that is refused leaves it
    // untouched.
    FileDescriptor out = openForRewriting(target);
    std::vector<char> block(kCopyBlockSize);
    for (;;) {
        const size_t n = read(in, block.data(), block.size(), source);
        if (n == 0) break;
        writeAll(out, block.data(), n, target);
    }
    sync(out, target);
    out.close(target);
}

}  // namespace tovi::publish
