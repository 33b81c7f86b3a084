/*
 * Wraps POSIX and Linux calls behind platform-neutral functions for text conversion, files and
 * directories, locks, shared mappings, counters shared between processes, and TCP streams.
 * Failures come back as return values, with the errno number or its text in optional out
 * parameters. Handles are plain descriptors: open functions hand them out, the other functions
 * borrow them, and the caller closes them. Guarded reads and copies share one SIGBUS handler,
 * installed on first use, and a per-thread jump target. Network waits go through one poll loop
 * that watches the socket together with an interrupt pipe, so another thread can end a wait early.
 */
#include "platform/Platform.h"

#if !defined(_WIN32)

#include <dirent.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sched.h>
#include <unistd.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace tovi::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// A code point above the 16-bit range becomes a surrogate pair. U+1F600 less 0x10000 is 0xF600:
// its top bits give 0xD83D and its low ten bits, 0x200, give 0xDE00. Each wchar_t holds one UTF-16
// unit even where the type is wider.
void appendUtf16(std::wstring& out, char32_t cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<wchar_t>(cp));
    }
}

// The lead byte carries the length and the top bits, and each following byte carries six more.
// U+20AC takes the three-byte branch and becomes E2 82 AC. The caller must pass a valid scalar
// value, since surrogates are not rejected here.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

int openFlagsCloexec() { return O_CLOEXEC; }

// The generic category maps errno values to text and returns a fresh string, so callers do not
// share a static buffer as with strerror.
std::string systemText(int code) {
    std::error_code ec(code, std::generic_category());
    return ec.message();
}

}  // namespace

// Malformed input does not fail the conversion; it yields replacement characters. Zero bytes are
// ordinary characters here and are carried over, whereas utf16ToUtf8 stops at the first zero unit.
std::wstring utf8ToUtf16(const std::string& utf8) {
    std::wstring out;
    // The byte count is enough room: one to three bytes give one unit, four bytes give two, and a
    // replacement uses up at least one byte.
    out.reserve(utf8.size());
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    const size_t n = utf8.size();
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            out.push_back(static_cast<wchar_t>(c));
            ++i;
            continue;
        }
        // Decode one sequence; on a fault, replace the maximal valid prefix with one U+FFFD.
        size_t length = 0;
        char32_t cp = 0;
        // The allowed range of the second byte, narrowed below for some lead bytes. Later bytes
        // use the full 0x80 to 0xBF.
        unsigned char lo = 0x80, hi = 0xBF;
        // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms of
        // ASCII; they end in the replacement branch with stray continuation bytes and anything
        // above 0xF4.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            cp = c & 0x0F;
            // Below 0xA0 the value would fit in two bytes, so E0 80 80 is refused as overlong.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            cp = c & 0x07;
            // For F0, a second byte below 0x90 would encode a value under 0x10000. For F4, one
            // above 0x8F would pass U+10FFFF, the last code point.
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            out.push_back(static_cast<wchar_t>(kReplacement));
            ++i;
            continue;
        }
        // Ends equal to length only when the whole sequence is valid; otherwise it counts the good
        // bytes before the fault or the end of input.
        size_t j = 1;
        for (; j < length; ++j) {
            if (i + j >= n) break;
            unsigned char cc = s[i + j];
            unsigned char low = (j == 1) ? lo : 0x80;
            unsigned char high = (j == 1) ? hi : 0xBF;
            if (cc < low || cc > high) break;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (j == length) {
            appendUtf16(out, cp);
            i += length;
        } else {
            out.push_back(static_cast<wchar_t>(kReplacement));
            // The offending byte is not consumed, so it gets decoded on its own. E2 82 41 stops
            // with j at 2 and gives one U+FFFD followed by "A". As j is at least 1, the loop moves
            // forward.
            i += j;
        }
    }
    return out;
}

// Joins surrogate pairs and turns lone halves into U+FFFD, so the output is valid UTF-8.
// Conversion ends at the first zero unit, and whatever follows it is dropped.
std::string utf16ToUtf8(const std::wstring& utf16) {
    std::string out;
    // Only a starting size: a single unit can need three bytes, and the string grows then.
    out.reserve(utf16.size());
    const size_t n = utf16.size();
    for (size_t i = 0; i < n; ++i) {
        char32_t u = static_cast<char32_t>(utf16[i]) & 0xFFFFFFFFu;
        if (u == 0) break;
        if (u > 0xFFFF) {
            // Not a UTF-16 code unit at all.
            appendUtf8(out, kReplacement);
        } else if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate at the very end sees 0 here, fails the range test and is replaced.
            char32_t next = (i + 1 < n) ? static_cast<char32_t>(utf16[i + 1]) : 0;
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // Reverses appendUtf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is
                // 0x1F600. The extra increment then skips the low half just used.
                appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
                ++i;
            } else {
                appendUtf8(out, kReplacement);
            }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

// Follows symbolic links, so a link reports its target's type and a dangling link is NotFound. The
// status is written only on Ok; both out parameters may be null.
StatusResult fileStatus(const std::string& path, FileStatus* status, std::string* errorText) {
    struct stat st;
    // c_str() ends at the first zero byte, so a path with one inside would silently name a
    // different file. The other path functions make the same test.
    if (path.find('\0') != std::string::npos || path.empty()) {
        if (errorText) *errorText = systemText(ENOENT);
        return StatusResult::NotFound;
    }
    if (::stat(path.c_str(), &st) != 0) {
        // Saved at once, because building the message may itself change errno.
        int err = errno;
        if (errorText) *errorText = systemText(err);
        // A file used as a folder on the way, or a name too long to exist, also means that nothing
        // is there. Other errors, such as denied access, leave the question open and count as
        // Failed.
        if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG) {
            return StatusResult::NotFound;
        }
        return StatusResult::Failed;
    }
    if (status) {
        status->type = S_ISREG(st.st_mode)   ? FileType::Regular
                       : S_ISDIR(st.st_mode) ? FileType::Directory
                                             : FileType::Other;
        status->modifiedSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    }
    return StatusResult::Ok;
}

bool isDirectory(const std::string& path) {
    FileStatus st;
    return fileStatus(path, &st, nullptr) == StatusResult::Ok && st.type == FileType::Directory;
}

bool isRegularFile(const std::string& path) {
    FileStatus st;
    return fileStatus(path, &st, nullptr) == StatusResult::Ok && st.type == FileType::Regular;
}

// Tries a real open instead of reading permission bits, so access lists and read-only rules of the
// system are taken into account.
bool isReadableRegularFile(const std::string& path) {
    FileHandle file = openForReading(path, nullptr);
    if (file == kInvalidFile) return false;
    closeFile(file, nullptr);
    return true;
}

// Returns whole seconds since the epoch, and 0 when the status can't be read. A file dated exactly
// at the epoch looks the same as a missing one.
int64_t modificationTime(const std::string& path) {
    FileStatus st;
    if (fileStatus(path, &st, nullptr) != StatusResult::Ok) return 0;
    return st.modifiedSeconds;
}

// Succeeds when the directory already exists. On failure, the prefixes made so far stay in place.
bool createDirectories(const std::string& path, std::string* errorText) {
    if (path.empty() || path.find('\0') != std::string::npos) {
        if (errorText) *errorText = systemText(ENOENT);
        return false;
    }
    // Besides saving calls, this handles "/" itself, which has no component to create.
    if (isDirectory(path)) return true;
    // One mkdir per prefix, in order, as "mkdir -p" does: a prefix that exists by then, made by
    // another thread or process meanwhile too, is fine when it is a directory. std::filesystem's
    // create_directories is not safe here: when another thread makes the folder between its checks,
    // a path that ends in ".." leaves it with nothing to create, and it then reads past its list.
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        // The search starts at index 1 so that the root slash never gives an empty prefix. "/a/b"
        // is handled as "/a" and then "/a/b", where npos marks the last round.
        const std::string prefix = end == std::string::npos ? path : path.substr(0, end);
        if (::mkdir(prefix.c_str(), 0777) != 0) {
            const int err = errno;
            // Any mkdir error is forgiven if the prefix is a directory, because an existing folder
            // may report something other than EEXIST, for example on a read-only file system.
            if (!isDirectory(prefix)) {
                // A file in the way: say so, not "exists", for a folder on the way.
                if (errorText) *errorText = systemText(err == EEXIST && end != std::string::npos ? ENOTDIR : err);
                return false;
            }
        }
        if (end == std::string::npos) break;
    }
    return true;
}

// Appends bare names, without the path and in the order the file system gives them, and does not
// clear the vector first. After ReadFailed, the names found before the error are still in it.
ListResult listDirectory(const std::string& path, std::vector<std::string>* names, std::string* errorText) {
    if (path.empty() || path.find('\0') != std::string::npos) return ListResult::OpenFailed;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
        if (errorText) *errorText = systemText(errno);
        return ListResult::OpenFailed;
    }
    ListResult result = ListResult::Ok;
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end.
        // Without this reset, an older errno would look like a read failure.
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) {
                if (errorText) *errorText = systemText(errno);
                result = ListResult::ReadFailed;
            }
            break;
        }
        if (::strcmp(entry->d_name, ".") == 0 || ::strcmp(entry->d_name, "..") == 0) continue;
        if (names) names->emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return result;
}

// Removes a file, a symbolic link itself, or an empty directory. deleteFile is the variant that
// leaves directories alone.
bool removeFile(const std::string& path, int* errorCode, std::string* errorText) {
    if (path.empty() || path.find('\0') != std::string::npos) {
        if (errorCode) *errorCode = ENOENT;
        if (errorText) *errorText = systemText(ENOENT);
        return false;
    }
    if (::unlink(path.c_str()) == 0) return true;
    int err = errno;
    // Linux answers EISDIR when unlink meets a directory, while POSIX names EPERM, so both lead to
    // the rmdir attempt.
    if (err == EISDIR || err == EPERM) {
        // An empty directory goes too, as a file deletion would take it elsewhere.
        if (::rmdir(path.c_str()) == 0) return true;
        err = errno;  // the directory's own reason (not empty, no access) tells more than EISDIR
    }
    if (errorCode) *errorCode = err;
    if (errorText) *errorText = systemText(err);
    return false;
}

// A path that does not exist counts as success, since remove_all reports no error for it. After a
// failure, part of the tree may already be gone.
bool removeTree(const std::string& path, std::string* errorText) {
    if (path.empty() || path.find('\0') != std::string::npos) {
        if (errorText) *errorText = systemText(ENOENT);
        return false;
    }
    // A trailing "/" or "/." makes the last component resolve through a symbolic link, and the tree
    // below the link's target would go instead of the link: cut them off first.
    std::string target = path;
    // Strips one character per round until neither ending is left: "link/./" becomes "link/.",
    // "link/" and then "link". The size tests keep a lone "/" from shrinking to an empty path.
    for (;;) {
        if (target.size() > 1 && target.back() == '/') {
            target.pop_back();
        } else if (target.size() > 2 && target.back() == '.' && target[target.size() - 2] == '/') {
            target.pop_back();
        } else {
            break;
        }
    }
    std::error_code ec;
    // remove_all does not follow symbolic links below the top: a link is removed, its target left alone.
    std::filesystem::remove_all(std::filesystem::path(target), ec);
    if (ec) {
        if (errorText) *errorText = ec.message();
        return false;
    }
    return true;
}

// An unset variable and one set to nothing both return an empty string; isSet tells them apart.
// The value is copied because the environment's own storage can change later.
std::string environmentVariable(const std::string& name, bool* isSet) {
    const char* value = std::getenv(name.c_str());
    if (isSet) *isSet = value != nullptr;
    return value ? std::string(value) : std::string();
}

// Looks up the real user id in the account database and does not consult HOME. Returns an empty
// string when there is no entry or the lookup fails.
std::string accountHomeDirectory() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may return -1 when the system states no limit, hence the fallback size.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pwd;
    struct passwd* result = nullptr;
    for (;;) {
        int rc = ::getpwuid_r(::getuid(), &pwd, buffer.data(), buffer.size(), &result);
        // ERANGE means the entry did not fit, so the buffer doubles and the lookup runs again. The
        // bound of 1 MiB keeps a faulty account source from growing it without end.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !result || !result->pw_dir) return std::string();
        // pw_dir points into the local buffer, so the text must be copied before returning.
        return std::string(result->pw_dir);
    }
}

// Hands out a descriptor for a regular file only; directories, devices and pipes are refused. The
// caller closes it with closeFile.
FileHandle openForReading(const std::string& path, std::string* errorText) {
    if (path.empty() || path.find('\0') != std::string::npos) {
        if (errorText) *errorText = systemText(ENOENT);
        return kInvalidFile;
    }
    // O_NONBLOCK keeps a FIFO from blocking the open; only regular files are accepted afterwards.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | openFlagsCloexec());
    if (fd < 0) {
        if (errorText) *errorText = systemText(errno);
        return kInvalidFile;
    }
    struct stat st;
    // Checks the open descriptor, not the path, so the file tested is the one that will be read
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (errorText) *errorText = systemText(EISDIR);
        ::close(fd);
        return kInvalidFile;
    }
    // The flag was needed only for the open. It is cleared so that the caller gets an ordinary
    // blocking descriptor.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return static_cast<FileHandle>(fd);
}

// Makes one successful read at the current file position, so fewer bytes than asked for is normal.
// 0 means the end of the file when size is not 0, and -1 leaves the reason in errno.
int64_t readFile(FileHandle file, void* buffer, size_t size) {
    for (;;) {
        ssize_t n = ::read(static_cast<int>(file), buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<int64_t>(n);
    }
}

// Loops until size bytes are read or the file ends, and does not move the file position. With a
// 10-byte file, offset 6 and size 8, it returns 4. An error gives -1 even if some bytes had
// already arrived.
int64_t readFileAt(FileHandle file, uint64_t offset, void* buffer, size_t size) {
    char* p = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(static_cast<int>(file), p + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

// Close is not repeated on EINTR: Linux has already released the number by then, and a second
// close could hit a descriptor another thread just opened.
bool closeFile(FileHandle file, int* errorCode) {
    if (file == kInvalidFile) {
        if (errorCode) *errorCode = EBADF;
        return false;
    }
    if (::close(static_cast<int>(file)) != 0) {
        if (errorCode) *errorCode = errno;
        return false;
    }
    return true;
}

// Only a hint for read-ahead; length 0 covers the file to its end, and the result is ignored
// because reading works without it.
void adviseSequentialRead(FileHandle file) {
    if (file == kInvalidFile) return;
    ::posix_fadvise(static_cast<int>(file), 0, 0, POSIX_FADV_SEQUENTIAL);
}

namespace {

// Refuses anything but a regular file and leaves the identity untouched then. The device and inode
// pair names the file; size and times show whether it changed.
bool identityFromStatus(const struct stat& st, FileIdentity* identity) {
    if (!S_ISREG(st.st_mode)) return false;
    identity->device = static_cast<uint64_t>(st.st_dev);
    identity->inode = static_cast<uint64_t>(st.st_ino);
    identity->size = static_cast<uint64_t>(st.st_size);
    // The cast comes before the multiplication so that it runs in 64 bits. 5 seconds and 20
    // nanoseconds give 5000000020.
    identity->modifiedNanoseconds = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // The change time also moves when a program sets the modification time back, so it reveals
    // edits that the modification time alone would hide.
    identity->changedNanoseconds = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return true;
}

}  // namespace

// Describes the file behind the descriptor, even after its path was renamed or removed.
// fileIdentityAtPath describes whatever the path leads to now, so different device or inode values
// show that the path was replaced.
bool fileIdentityOfOpenFile(FileHandle file, FileIdentity* identity) {
    struct stat st;
    if (file == kInvalidFile || !identity || ::fstat(static_cast<int>(file), &st) != 0) return false;
    return identityFromStatus(st, identity);
}

bool fileIdentityAtPath(const std::string& path, FileIdentity* identity) {
    struct stat st;
    if (path.empty() || path.find('\0') != std::string::npos || !identity || ::stat(path.c_str(), &st) != 0) {
        return false;
    }
    return identityFromStatus(st, identity);
}

// Exclusive mode fails if the name exists at all, including as a link. Otherwise an existing file
// is emptied at once and links are followed. The umask reduces the 0666 mode.
FileHandle createFileForWriting(const std::string& path, bool exclusive, std::string* errorText) {
    if (path.empty() || path.find('\0') != std::string::npos) {
        if (errorText) *errorText = systemText(ENOENT);
        return kInvalidFile;
    }
    int flags = O_WRONLY | O_CREAT | openFlagsCloexec();
    flags |= exclusive ? (O_EXCL | O_NOFOLLOW) : O_TRUNC;
    int fd;
    do {
        fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errorText) *errorText = systemText(errno);
        return kInvalidFile;
    }
    return static_cast<FileHandle>(fd);
}

// write may accept only part of the data, so the loop advances by what was taken. On failure, an
// unknown leading part may already be in the file. Size 0 succeeds without a system call.
bool writeAll(FileHandle file, const void* data, size_t size, int* errorCode) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(static_cast<int>(file), p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errorCode) *errorCode = errno;
            return false;
        }
        // No progress and no error would loop forever, so it is turned into EIO.
        if (n == 0) {
            if (errorCode) *errorCode = EIO;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Like writeAll but at an explicit offset, which moves on with each partial write. The
// descriptor's own position stays where it was.
bool writeAllAt(FileHandle file, uint64_t offset, const void* data, size_t size, int* errorCode) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::pwrite(static_cast<int>(file), p, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errorCode) *errorCode = errno;
            return false;
        }
        if (n == 0) {
            if (errorCode) *errorCode = EIO;
            return false;
        }
        p += n;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Existing content is kept, as O_TRUNC is absent: another holder may be using the file. It is
// opened for writing too, because an exclusive lock requires a writable descriptor.
FileHandle openLockFile(const std::string& path, std::string* errorText) {
    if (path.empty() || path.find('\0') != std::string::npos) {
        if (errorText) *errorText = systemText(ENOENT);
        return kInvalidFile;
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | openFlagsCloexec(), 0644);
    if (fd < 0) {
        if (errorText) *errorText = systemText(errno);
        return kInvalidFile;
    }
    return static_cast<FileHandle>(fd);
}

namespace {

// Open-file-description locks: owned by the open file, not the process, so two opens in one
// process exclude each other and closing another descriptor keeps the lock.
bool setWholeFileLock(FileHandle file, short type, int* errorCode) {
    struct flock fl;
    ::memset(&fl, 0, sizeof(fl));
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // to the end of the file, however far it grows
    // Open-file-description locks require 0 here; the kernel rejects another value with EINVAL.
    fl.l_pid = 0;
    for (;;) {
        if (::fcntl(static_cast<int>(file), F_OFD_SETLK, &fl) == 0) return true;
        if (errno == EINTR) continue;
        if (errorCode) *errorCode = errno;
        return false;
    }
}

}  // namespace

// Does not wait. Busy means a conflicting lock is held elsewhere, and errorCode is set for that
// result as well as for Failed.
LockResult tryLockWholeFile(FileHandle file, int* errorCode) {
    int err = 0;
    if (setWholeFileLock(file, F_WRLCK, &err)) return LockResult::Locked;
    if (errorCode) *errorCode = err;
    return (err == EAGAIN || err == EACCES) ? LockResult::Busy : LockResult::Failed;
}

bool unlockWholeFile(FileHandle file, int* errorCode) { return setWholeFileLock(file, F_UNLCK, errorCode); }

// Asked once and then kept; initialization of a local static is thread-safe.
size_t pageSize() {
    static const size_t size = [] {
        long value = ::sysconf(_SC_PAGESIZE);
        return value > 0 ? static_cast<size_t>(value) : size_t{4096};
    }();
    return size;
}

// The 0600 mode applies only when this call creates the file. An existing file keeps its
// permissions and its content.
FileHandle openOrCreateOwnerOnly(const std::string& path, int* errorCode) {
    if (path.empty() || path.find('\0') != std::string::npos) {
        if (errorCode) *errorCode = ENOENT;
        return kInvalidFile;
    }
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | openFlagsCloexec(), 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errorCode) *errorCode = errno;
        return kInvalidFile;
    }
    return static_cast<FileHandle>(fd);
}

bool fileSize(FileHandle file, uint64_t* size, int* errorCode) {
    struct stat st;
    if (::fstat(static_cast<int>(file), &st) != 0) {
        if (errorCode) *errorCode = errno;
        return false;
    }
    if (size) *size = static_cast<uint64_t>(st.st_size);
    return true;
}

// Cuts or extends the file. An extension reads as zeros, but file systems with sparse files may
// reserve no disk space for it until something is written there.
bool setFileSize(FileHandle file, uint64_t size, int* errorCode) {
    int rc;
    do {
        rc = ::ftruncate(static_cast<int>(file), static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errorCode) *errorCode = errno;
        return false;
    }
    return true;
}

// Writes real zeros instead of only raising the size, so on ordinary file systems a full disk
// shows up here as an error code and not as a bus error at a later access through a mapping. A
// length of 150000 goes out as 65536, 65536 and 18928 bytes.
bool zeroFill(FileHandle file, uint64_t offset, uint64_t length, int* errorCode) {
    // Never destroyed: a library thread may still grow a store while the process exits.
    static const std::vector<char>& zeros = *new std::vector<char>(65536, 0);
    const size_t block = zeros.size();  // large blocks: growing a store by megabytes is many pages
    while (length > 0) {
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(length, block));
        ssize_t n = ::pwrite(static_cast<int>(file), zeros.data(), chunk, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errorCode) *errorCode = errno;
            return false;
        }
        if (n == 0) {
            if (errorCode) *errorCode = EIO;
            return false;
        }
        offset += static_cast<uint64_t>(n);
        length -= static_cast<uint64_t>(n);
    }
    return true;
}

// A missing file is a failure with ENOENT here, and so is a directory, with the code unlink gives
// for it.
bool deleteFile(const std::string& path, int* errorCode) {
    if (path.empty() || path.find('\0') != std::string::npos) {
        if (errorCode) *errorCode = ENOENT;
        return false;
    }
    if (::unlink(path.c_str()) != 0) {
        if (errorCode) *errorCode = errno;
        return false;
    }
    return true;
}

// Maps the file from its start for reading and writing, and stores are visible to other processes
// that map it. The mapping outlives closing the descriptor. Touching a page beyond the end of the
// file raises SIGBUS, which guardedCopy and guardedReadByte turn into a false result.
void* mapShared(FileHandle file, uint64_t size, int* errorCode) {
    if (size == 0) {
        if (errorCode) *errorCode = EINVAL;
        return nullptr;
    }
    void* address = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED,
                           static_cast<int>(file), 0);
    // mmap signals failure with MAP_FAILED, which is not null, so it is translated for callers
    // that test for nullptr.
    if (address == MAP_FAILED) {
        if (errorCode) *errorCode = errno;
        return nullptr;
    }
    return address;
}

// Needs the address and size of the mapping; after success, any pointer into it is invalid.
bool unmap(void* address, uint64_t size, int* errorCode) {
    if (::munmap(address, static_cast<size_t>(size)) != 0) {
        if (errorCode) *errorCode = errno;
        return false;
    }
    return true;
}

// The address must lie on a page boundary (see pageSize), or msync fails. Only the synchronous
// form waits for the data to be written and can report errors from doing so.
bool flushMapping(void* address, uint64_t size, bool synchronous, int* errorCode) {
    if (::msync(address, static_cast<size_t>(size), synchronous ? MS_SYNC : MS_ASYNC) != 0) {
        if (errorCode) *errorCode = errno;
        return false;
    }
    return true;
}

// fdatasync waits for the data and for the metadata needed to read it back, such as a new size,
// but may skip the timestamps.
bool flushFileData(FileHandle file, int* errorCode) {
    int rc;
    do {
        rc = ::fdatasync(static_cast<int>(file));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errorCode) *errorCode = errno;
        return false;
    }
    return true;
}

namespace {

// ThreadSanitizer runs handlers with every signal blocked, so jumping out of one must restore the
// signal mask; elsewhere SA_NODEFER makes that unnecessary and a guarded access costs no system call.
#if defined(__SANITIZE_THREAD__)
constexpr int kRestoreSignalMask = 1;
#else
constexpr int kRestoreSignalMask = 0;
#endif

// Set only while this thread runs a guarded access; the bus-error handler jumps back through it.
thread_local sigjmp_buf* volatile tGuardedAccess = nullptr;
// Filled once by installBusGuard and read by the handler, which passes on faults that no guarded
// access caused.
struct sigaction gPreviousBusAction;
std::once_flag gBusGuardOnce;

// The kernel delivers a bus error on the thread whose access faulted, so that thread's own jump
// target tells whether a guarded access was running.
void onBusError(int signal, siginfo_t* info, void* context) {
    if (sigjmp_buf* jump = tGuardedAccess) {  // volatile: the stores around the access must stay
        // Cleared before the jump, so a later fault outside a guarded access is not sent to a
        // stack frame that may be gone.
        tGuardedAccess = nullptr;
        siglongjmp(*jump, 1);
    }
    // Not ours: hand it to whoever handled it before, or let the default action happen.
    const struct sigaction& previous = gPreviousBusAction;
    // The two handler fields may share storage, so SA_SIGINFO decides which one is valid to read.
    if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    // A previous setting of "ignore" is treated like the default: skipping the signal would only
    // run the same faulting access again.
    if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
        previous.sa_handler != nullptr) {
        previous.sa_handler(signal);
        return;
    }
    // Restore the default action; returning re-runs the faulting access, which then ends the process.
    struct sigaction fallback;
    ::memset(&fallback, 0, sizeof(fallback));
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
}

// Runs once through gBusGuardOnce. A second run would save onBusError as its own predecessor, and
// passing a fault on would then call itself without end.
void installBusGuard() {
    struct sigaction action;
    ::memset(&action, 0, sizeof(action));
    action.sa_sigaction = onBusError;
    // SA_NODEFER leaves the signal unblocked while the handler runs (see kRestoreSignalMask).
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &gPreviousBusAction);
}

}  // namespace

// Returns false when either side hits a bus error; the destination may then be partly written.
// Other faults, such as a bad pointer raising SIGSEGV, are not caught. Guarded accesses can't be
// nested on one thread, because the inner one clears the jump target.
bool guardedCopy(void* destination, const void* source, size_t length) {
    std::call_once(gBusGuardOnce, installBusGuard);
    sigjmp_buf jump;
    tGuardedAccess = nullptr;  // touch the thread-local before any fault can need it
    // Returns 0 when called directly and 1 when the handler jumps back. In the second case the
    // handler has already cleared the target, so nothing is left to undo.
    if (sigsetjmp(jump, kRestoreSignalMask) != 0) {
        return false;
    }
    // Set only after sigsetjmp has filled the buffer, and cleared before returning, because the
    // buffer lives in this stack frame.
    tGuardedAccess = &jump;
    ::memmove(destination, source, length);
    tGuardedAccess = nullptr;
    return true;
}

bool guardedReadByte(const void* address, unsigned char* value) {
    std::call_once(gBusGuardOnce, installBusGuard);
    sigjmp_buf jump;
    tGuardedAccess = nullptr;
    if (sigsetjmp(jump, kRestoreSignalMask) != 0) {
        return false;
    }
    tGuardedAccess = &jump;
    // The volatile read keeps the compiler from dropping the access or moving it out from between
    // the two stores to the jump target.
    unsigned char byte = *static_cast<const volatile unsigned char*>(address);
    tGuardedAccess = nullptr;
    // Reached only after a good read, so a failed one leaves the caller's value as it was.
    if (value) *value = byte;
    return true;
}

// Locks belong to the open file, as with the whole-file lock. A shared lock needs a readable
// descriptor and an exclusive one a writable descriptor. By the fcntl rules, length 0 reaches to
// the end of the file however far it grows.
LockResult lockRange(FileHandle file, RangeLock kind, uint64_t offset, uint64_t length, bool wait, int* errorCode) {
    struct flock fl;
    ::memset(&fl, 0, sizeof(fl));
    fl.l_type = kind == RangeLock::Shared ? F_RDLCK : F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    fl.l_pid = 0;
    for (;;) {
        // With wait set, the call sleeps until the range is free; a signal only restarts it.
        // Without it, a conflict comes back as Busy at once.
        if (::fcntl(static_cast<int>(file), wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return LockResult::Locked;
        if (errno == EINTR) continue;
        int err = errno;
        if (errorCode) *errorCode = err;
        return (err == EAGAIN || err == EACCES) ? LockResult::Busy : LockResult::Failed;
    }
}

// Unlocking part of a locked range leaves the rest locked, and unlocking a range that holds no
// lock succeeds.
bool unlockRange(FileHandle file, uint64_t offset, uint64_t length, int* errorCode) {
    struct flock fl;
    ::memset(&fl, 0, sizeof(fl));
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    fl.l_pid = 0;
    if (::fcntl(static_cast<int>(file), F_OFD_SETLK, &fl) != 0) {
        if (errorCode) *errorCode = errno;
        return false;
    }
    return true;
}

// Owns one mapping of four bytes. openSharedCounter creates it and closeSharedCounter must release
// it.
struct SharedCounter {
    int32_t* value;
};

namespace {

// Shared-memory names are machine-wide here; the account's id keeps one user's counter apart from
// another's, as a logon's own namespace would.
std::string sharedCounterName(const std::string& name) { return "/" + name + "." + std::to_string(::getuid()); }

}  // namespace

// Without create, a counter that does not exist is an error (ENOENT). The result belongs to the
// caller.
SharedCounter* openSharedCounter(const std::string& name, bool create, int* errorCode) {
    // sharedCounterName puts its own slash in front, and a portable shared-memory name has no
    // other. "jobs" under user id 1000 becomes "/jobs.1000".
    if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
        if (errorCode) *errorCode = EINVAL;
        return nullptr;
    }
    const std::string shmName = sharedCounterName(name);
    int fd = ::shm_open(shmName.c_str(), O_RDWR | (create ? O_CREAT : 0) | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errorCode) *errorCode = errno;
        return nullptr;
    }
    struct stat st;
    // A new object has size 0, and extending it fills it with zeros, so a new counter starts at 0.
    // If two processes get here together, both set the same size and no stored value is lost.
    if (::fstat(fd, &st) != 0 ||
        (st.st_size < static_cast<off_t>(sizeof(int32_t)) && ::ftruncate(fd, sizeof(int32_t)) != 0)) {
        if (errorCode) *errorCode = errno;
        ::close(fd);
        return nullptr;
    }
    void* address = ::mmap(nullptr, sizeof(int32_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // Taken before close, which could overwrite the reason mmap failed. The mapping stays valid
    // without the descriptor.
    int mapError = errno;
    ::close(fd);
    if (address == MAP_FAILED) {
        if (errorCode) *errorCode = mapError;
        return nullptr;
    }
    return new SharedCounter{static_cast<int32_t*>(address)};
}

// Drops only this process's view. The object and its value remain for others until
// unlinkSharedCounter removes the name and the last mapping goes.
void closeSharedCounter(SharedCounter* counter) {
    if (!counter) return;
    ::munmap(counter->value, sizeof(int32_t));
    delete counter;
}

// The counter must not be null. An atomic load is needed because other processes may change the
// value at the same moment.
int32_t readSharedCounter(const SharedCounter* counter) { return __atomic_load_n(counter->value, __ATOMIC_SEQ_CST); }

// Returns the value after adding, so concurrent callers each get a different number: from 4, two
// of them receive 5 and 6.
int32_t incrementSharedCounter(SharedCounter* counter) {
    return __atomic_add_fetch(counter->value, 1, __ATOMIC_SEQ_CST);
}

// Stores value only if the counter still equals expected, and returns whether it did. The strong
// form is used (the false argument), so it does not fail without a real mismatch. expected is a
// local copy, so the caller does not learn the value found.
bool compareAndSetSharedCounter(SharedCounter* counter, int32_t expected, int32_t value) {
    return __atomic_compare_exchange_n(counter->value, &expected, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// Processes that already have the counter open keep using the old object. A later open with create
// starts a separate one at 0.
bool unlinkSharedCounter(const std::string& name, int* errorCode) {
    if (::shm_unlink(sharedCounterName(name).c_str()) != 0) {
        if (errorCode) *errorCode = errno;
        return false;
    }
    return true;
}

std::string errorText(int errorCode) { return systemText(errorCode); }

namespace {

// Keeps the directory-relative functions inside their directory: "a/b", ".." and an absolute path
// are refused, while a name such as "..." is allowed.
bool isSingleComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

// The handle serves as the base for the functions that take a directory, and stays tied to that
// directory even if it is renamed. A link at the end of this path is followed, unlike in
// openSubdirectory.
FileHandle openDirectory(const std::string& path, std::string* errorText) {
    if (path.empty() || path.find('\0') != std::string::npos) {
        if (errorText) *errorText = systemText(ENOENT);
        return kInvalidFile;
    }
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | openFlagsCloexec());
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errorText) *errorText = systemText(errno);
        return kInvalidFile;
    }
    return static_cast<FileHandle>(fd);
}

// With create set, an existing entry is accepted at first, and the open below decides whether it
// is a real directory.
FileHandle openSubdirectory(FileHandle directory, const std::string& name, bool create, std::string* errorText,
                            bool* created) {
    if (created) *created = false;
    if (!isSingleComponent(name)) {
        if (errorText) *errorText = systemText(EINVAL);
        return kInvalidFile;
    }
    const int dirFd = static_cast<int>(directory);
    if (create) {
        if (::mkdirat(dirFd, name.c_str(), 0777) == 0) {
            // Stays true even if the open below then fails, so the caller knows that this call
            // left a new directory behind.
            if (created) *created = true;
        } else if (errno != EEXIST) {
            if (errorText) *errorText = systemText(errno);
            return kInvalidFile;
        }
    }
    // O_NOFOLLOW with O_DIRECTORY: a link in its place fails (ELOOP or ENOTDIR) instead of leading elsewhere.
    int fd;
    do {
        fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | openFlagsCloexec());
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errorText) *errorText = systemText(errno);
        return kInvalidFile;
    }
    return static_cast<FileHandle>(fd);
}

// Creates the file exclusively, never through a link, with the given permission bits (before umask).
static CreateFileResult createExclusiveFileInDirectory(FileHandle directory, const std::string& name, mode_t mode,
                                                FileHandle* file, std::string* errorText) {
    // Set first so that a caller never closes a stale handle after a failure.
    if (file) *file = kInvalidFile;
    if (!isSingleComponent(name)) {
        if (errorText) *errorText = systemText(EINVAL);
        return CreateFileResult::Failed;
    }
    int fd;
    do {
        fd = ::openat(static_cast<int>(directory), name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | openFlagsCloexec(), mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        if (errorText) *errorText = systemText(err);
        // Exists is kept apart from other failures so that a caller can go on to another name.
        return err == EEXIST ? CreateFileResult::Exists : CreateFileResult::Failed;
    }
    // With no place to return the handle, the new file still remains on disk, empty and closed.
    if (file) {
        *file = static_cast<FileHandle>(fd);
    } else {
        ::close(fd);
    }
    return CreateFileResult::Created;
}

CreateFileResult createFileInDirectory(FileHandle directory, const std::string& name, FileHandle* file,
                                       std::string* errorText) {
    return createExclusiveFileInDirectory(directory, name, 0666, file, errorText);
}

// Follows links, and tests by opening. O_NONBLOCK keeps a FIFO without a writer from stalling the
// check.
bool isReadableRegularFileInDirectory(FileHandle directory, const std::string& name) {
    if (!isSingleComponent(name)) return false;
    int fd;
    do {
        fd = ::openat(static_cast<int>(directory), name.c_str(), O_RDONLY | O_NONBLOCK | openFlagsCloexec());
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat st;
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular;
}

// Removes a link itself and not its target. With flags 0, unlinkat refuses directories, which need
// removeEmptySubdirectory.
bool removeFileInDirectory(FileHandle directory, const std::string& name, int* errorCode) {
    if (!isSingleComponent(name)) {
        if (errorCode) *errorCode = EINVAL;
        return false;
    }
    if (::unlinkat(static_cast<int>(directory), name.c_str(), 0) != 0) {
        if (errorCode) *errorCode = errno;
        return false;
    }
    return true;
}

// A directory that still has entries stays and gives an error, so a caller must empty it first.
bool removeEmptySubdirectory(FileHandle directory, const std::string& name, int* errorCode) {
    if (!isSingleComponent(name)) {
        if (errorCode) *errorCode = EINVAL;
        return false;
    }
    if (::unlinkat(static_cast<int>(directory), name.c_str(), AT_REMOVEDIR) != 0) {
        if (errorCode) *errorCode = errno;
        return false;
    }
    return true;
}

// Mode 0700 is set in the mkdirat call itself, so a new directory is at no moment open to other
// users. One that already exists keeps its permissions.
FileHandle openOwnerOnlySubdirectory(FileHandle directory, const std::string& name, std::string* errorText) {
    if (!isSingleComponent(name)) {
        if (errorText) *errorText = systemText(EINVAL);
        return kInvalidFile;
    }
    if (::mkdirat(static_cast<int>(directory), name.c_str(), 0700) != 0 && errno != EEXIST) {
        if (errorText) *errorText = systemText(errno);
        return kInvalidFile;
    }
    // Creation is off because the directory exists by now; creating it there would use the wider
    // 0777 mode.
    return openSubdirectory(directory, name, false, errorText);
}

CreateFileResult createOwnerOnlyFileInDirectory(FileHandle directory, const std::string& name, FileHandle* file,
                                                std::string* errorText) {
    return createExclusiveFileInDirectory(directory, name, 0600, file, errorText);
}

// An existing file under the new name is replaced in one step, so others see either the old or the
// new file. Both names are in the same directory, so no copy between file systems is involved.
bool renameInDirectory(FileHandle directory, const std::string& from, const std::string& to, int* errorCode) {
    if (!isSingleComponent(from) || !isSingleComponent(to)) {
        if (errorCode) *errorCode = EINVAL;
        return false;
    }
    const int dirFd = static_cast<int>(directory);
    if (::renameat(dirFd, from.c_str(), dirFd, to.c_str()) != 0) {
        if (errorCode) *errorCode = errno;
        return false;
    }
    return true;
}

// ---- Network streams ----------------------------------------------------------------------------

size_t usableProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the processors this thread may run on, which can be fewer than the machine has: a
    // process limited to 4 of 16 gets 4. If the call fails, the number online is used, and at
    // least 1 is returned.
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<size_t>(count);
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<size_t>(online) : 1;
}

// sendSome suppresses SIGPIPE by itself; this covers other writes on the thread, which then fail
// with EPIPE. Threads started from here afterwards inherit the mask.
bool blockBrokenPipeSignalInThisThread() {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGPIPE);
    return ::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

// A pipe used as a flag that poll can watch: one byte in it means interrupted.
struct NetInterrupt {
    int readEnd;
    int writeEnd;
};

// Non-blocking, so that triggering does not hang when the pipe is full. The caller frees the
// object with destroyNetInterrupt.
NetInterrupt* createNetInterrupt(int* errorCode) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (errorCode) *errorCode = errno;
        return nullptr;
    }
    return new NetInterrupt{fds[0], fds[1]};
}

// May be called from another thread while a wait is running. The flag can't be reset, so later
// waits that get this interrupt end at once too; a new one is needed to go on.
void triggerNetInterrupt(NetInterrupt* interrupt) {
    if (!interrupt) return;
    const char byte = 1;
    // A full pipe is already triggered; the byte is never read, so the signal stays set.
    ssize_t n;
    do {
        n = ::write(interrupt->writeEnd, &byte, 1);
    } while (n < 0 && errno == EINTR);
}

// No thread may still be waiting on or triggering the interrupt, since the object is freed and its
// descriptor numbers can be reused.
void destroyNetInterrupt(NetInterrupt* interrupt) {
    if (!interrupt) return;
    ::close(interrupt->readEnd);
    ::close(interrupt->writeEnd);
    delete interrupt;
}

namespace {

// Polls the socket for the events and the interrupt for readability, until the deadline.
NetResult pollSocket(int fd, short events, std::chrono::steady_clock::time_point deadline, NetInterrupt* interrupt,
                     short* revents) {
    for (;;) {
        // Worked out again on each pass, so signals do not lengthen the wait beyond the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // poll takes a negative timeout as "wait forever", so a deadline already past becomes a
        // single immediate check.
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        struct pollfd fds[2];
        fds[0].fd = fd;
        fds[0].events = events;
        fds[0].revents = 0;
        // poll skips an entry whose descriptor is -1 and leaves its revents 0, so the same code
        // works without an interrupt.
        fds[1].fd = interrupt ? interrupt->readEnd : -1;
        fds[1].events = POLLIN;
        fds[1].revents = 0;
        // The cap makes the milliseconds fit in an int; a longer wait just takes several rounds.
        int rc = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000LL * 1000 * 1000)));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return NetResult::Failed;
        }
        // Tested first, so an interrupt wins even when the socket is ready too.
        if (fds[1].revents != 0) return NetResult::Interrupted;
        if (rc == 0) {
            // The remaining time was rounded down, so poll can end up to a millisecond early. The
            // loop goes on until the deadline has really passed.
            if (std::chrono::steady_clock::now() >= deadline) return NetResult::TimedOut;
            continue;
        }
        if (revents) *revents = fds[0].revents;
        return NetResult::Ok;
    }
}

}  // namespace

// Tries the resolved addresses in order and returns the first that connects. The socket stays
// non-blocking, to be used with waitForSocket, sendSome and receiveSome and released with
// closeSocket.
NetResult connectTcp(const std::string& host, int port, int timeoutMs, NetInterrupt* interrupt,
                     SocketHandle* socket, std::string* errorText) {
    if (socket) *socket = kInvalidSocket;
    if (host.empty() || host.find('\0') != std::string::npos || port < 1 || port > 65535) {
        if (errorText) *errorText = systemText(EINVAL);
        return NetResult::Failed;
    }
    // One deadline covers all addresses, and time spent resolving the name counts against it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    struct addrinfo hints;
    ::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    struct addrinfo* addresses = nullptr;
    const std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses);
    if (rc != 0) {
        // getaddrinfo has its own error numbers, which only gai_strerror can explain; EAI_SYSTEM
        // is the case where errno holds the reason.
        if (errorText) *errorText = rc == EAI_SYSTEM ? systemText(errno) : std::string(::gai_strerror(rc));
        return NetResult::Failed;
    }
    NetResult result = NetResult::Failed;
    std::string lastError = systemText(ECONNREFUSED);
    for (struct addrinfo* a = addresses; a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            lastError = systemText(errno);
            continue;
        }
        int c;
        do {
            c = ::connect(fd, a->ai_addr, a->ai_addrlen);
        } while (c != 0 && errno == EINTR);
        if (c != 0 && errno != EINPROGRESS) {
            lastError = systemText(errno);
            ::close(fd);
            continue;
        }
        // A non-zero result here means EINPROGRESS. A connection made at once, as can happen
        // locally, skips the wait.
        if (c != 0) {
            short revents = 0;
            NetResult waited = pollSocket(fd, POLLOUT, deadline, interrupt, &revents);
            // A timeout or interrupt ends the whole attempt, since the remaining addresses share
            // the same deadline and interrupt. A refused address only moves on to the next one.
            if (waited != NetResult::Ok) {
                lastError = waited == NetResult::TimedOut ? systemText(ETIMEDOUT) : systemText(EINTR);
                ::close(fd);
                result = waited;
                break;
            }
            // Being writable only says that the attempt is over. SO_ERROR tells how it ended, with
            // 0 for connected.
            int error = 0;
            socklen_t length = sizeof(error);
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
            if (error != 0) {
                lastError = systemText(error);
                ::close(fd);
                continue;
            }
        }
        if (socket) *socket = static_cast<SocketHandle>(fd);
        result = NetResult::Ok;
        break;
    }
    ::freeaddrinfo(addresses);
    if (result != NetResult::Ok && errorText) *errorText = lastError;
    return result;
}

// A timeout of 0 checks once without sleeping. Ok means that the next send or receive will not
// find the socket merely busy.
NetResult waitForSocket(SocketHandle socket, bool forWriting, int timeoutMs, NetInterrupt* interrupt) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    short revents = 0;
    // Errors and hang-ups count as ready: the following call reports them.
    return pollSocket(static_cast<int>(socket), forWriting ? POLLOUT : POLLIN, deadline, interrupt, &revents);
}

// Returns the bytes accepted, which may be fewer than size. 0 means the send buffer is full: wait
// for writing, then send the rest. -1 is a real error, and MSG_NOSIGNAL makes a closed peer show
// up that way instead of as a signal.
int64_t sendSome(SocketHandle socket, const void* data, size_t size, int* errorCode) {
    for (;;) {
        ssize_t n = ::send(static_cast<int>(socket), data, size, MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (errorCode) *errorCode = errno;
        return -1;
    }
}

// A return of 0 has two meanings, told apart by endOfStream: true when the peer has finished
// sending, false when no data is there yet and the caller should wait for reading.
int64_t receiveSome(SocketHandle socket, void* buffer, size_t size, bool* endOfStream, int* errorCode) {
    if (endOfStream) *endOfStream = false;
    for (;;) {
        ssize_t n = ::recv(static_cast<int>(socket), buffer, size, 0);
        if (n > 0) return n;
        if (n == 0) {
            // A request for zero bytes also returns 0, so it must not be taken for the end of the
            // stream.
            if (endOfStream) *endOfStream = size > 0;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (errorCode) *errorCode = errno;
        return -1;
    }
}

void closeSocket(SocketHandle socket) {
    if (socket != kInvalidSocket) ::close(static_cast<int>(socket));
}

}  // namespace tovi::platform

#endif  // !_WIN32
