#include "platform/Platform.h"

#if !defined(_WIN32)

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tovi::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void appendUtf16(std::wstring& out, char32_t cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<wchar_t>(cp));
    }
}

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

std::string systemText(int code) {
    std::error_code ec(code, std::generic_category());
    return ec.message();
}

}  // namespace

std::wstring utf8ToUtf16(const std::string& utf8) {
    std::wstring out;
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
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            cp = c & 0x0F;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            cp = c & 0x07;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            out.push_back(static_cast<wchar_t>(kReplacement));
            ++i;
            continue;
        }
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
            i += j;
        }
    }
    return out;
}

std::string utf16ToUtf8(const std::wstring& utf16) {
    std::string out;
    out.reserve(utf16.size());
    const size_t n = utf16.size();
    for (size_t i = 0; i < n; ++i) {
        char32_t u = static_cast<char32_t>(utf16[i]) & 0xFFFFFFFFu;
        if (u == 0) break;
        if (u > 0xFFFF) {
            // Not a UTF-16 code unit at all.
            appendUtf8(out, kReplacement);
        } else if (u >= 0xD800 && u <= 0xDBFF) {
            char32_t next = (i + 1 < n) ? static_cast<char32_t>(utf16[i + 1]) : 0;
            if (next >= 0xDC00 && next <= 0xDFFF) {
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

StatusResult fileStatus(const std::string& path, FileStatus* status, std::string* errorText) {
    struct stat st;
    if (path.find('\0') != std::string::npos || path.empty()) {
        if (errorText) *errorText = systemText(ENOENT);
        return StatusResult::NotFound;
    }
    if (::stat(path.c_str(), &st) != 0) {
        int err = errno;
        if (errorText) *errorText = systemText(err);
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

bool isReadableRegularFile(const std::string& path) {
    FileHandle file = openForReading(path, nullptr);
    if (file == kInvalidFile) return false;
    closeFile(file, nullptr);
    return true;
}

int64_t modificationTime(const std::string& path) {
    FileStatus st;
    if (fileStatus(path, &st, nullptr) != StatusResult::Ok) return 0;
    return st.modifiedSeconds;
}

bool createDirectories(const std::string& path, std::string* errorText) {
    if (path.empty() || path.find('\0') != std::string::npos) {
        if (errorText) *errorText = systemText(ENOENT);
        return false;
    }
    std::error_code ec;
    std::filesystem::path target(path);
    std::filesystem::create_directories(target, ec);
    if (ec) {
        if (errorText) *errorText = ec.message();
        return false;
    }
    // create_directories succeeds quietly for a path with a trailing separator whose last part
    // exists as a file; only a directory counts.
    if (!isDirectory(path)) {
        if (errorText) *errorText = systemText(EEXIST);
        return false;
    }
    return true;
}

ListResult listDirectory(const std::string& path, std::vector<std::string>* names, std::string* errorText) {
    if (path.empty() || path.find('\0') != std::string::npos) return ListResult::OpenFailed;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
        if (errorText) *errorText = systemText(errno);
        return ListResult::OpenFailed;
    }
    ListResult result = ListResult::Ok;
    for (;;) {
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

bool removeFile(const std::string& path, int* errorCode, std::string* errorText) {
    if (path.empty() || path.find('\0') != std::string::npos) {
        if (errorCode) *errorCode = ENOENT;
        if (errorText) *errorText = systemText(ENOENT);
        return false;
    }
    if (::unlink(path.c_str()) == 0) return true;
    int err = errno;
    if (err == EISDIR || err == EPERM) {
        // An empty directory goes too, as a file deletion would take it elsewhere.
        if (::rmdir(path.c_str()) == 0) return true;
        err = errno;  // the directory's own reason (not empty, no access) tells more than EISDIR
    }
    if (errorCode) *errorCode = err;
    if (errorText) *errorText = systemText(err);
    return false;
}

bool removeTree(const std::string& path, std::string* errorText) {
    if (path.empty() || path.find('\0') != std::string::npos) {
        if (errorText) *errorText = systemText(ENOENT);
        return false;
    }
    // A trailing "/" or "/." makes the last component resolve through a symbolic link, and the tree
    // below the link's target would go instead of the link: cut them off first.
    std::string target = path;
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

std::string environmentVariable(const std::string& name, bool* isSet) {
    const char* value = std::getenv(name.c_str());
    if (isSet) *isSet = value != nullptr;
    return value ? std::string(value) : std::string();
}

std::string accountHomeDirectory() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pwd;
    struct passwd* result = nullptr;
    for (;;) {
        int rc = ::getpwuid_r(::getuid(), &pwd, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !result || !result->pw_dir) return std::string();
        return std::string(result->pw_dir);
    }
}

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
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (errorText) *errorText = systemText(EISDIR);
        ::close(fd);
        return kInvalidFile;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return static_cast<FileHandle>(fd);
}

int64_t readFile(FileHandle file, void* buffer, size_t size) {
    for (;;) {
        ssize_t n = ::read(static_cast<int>(file), buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<int64_t>(n);
    }
}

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
    fl.l_pid = 0;
    for (;;) {
        if (::fcntl(static_cast<int>(file), F_OFD_SETLK, &fl) == 0) return true;
        if (errno == EINTR) continue;
        if (errorCode) *errorCode = errno;
        return false;
    }
}

}  // namespace

LockResult tryLockWholeFile(FileHandle file, int* errorCode) {
    int err = 0;
    if (setWholeFileLock(file, F_WRLCK, &err)) return LockResult::Locked;
    if (errorCode) *errorCode = err;
    return (err == EAGAIN || err == EACCES) ? LockResult::Busy : LockResult::Failed;
}

bool unlockWholeFile(FileHandle file, int* errorCode) { return setWholeFileLock(file, F_UNLCK, errorCode); }

std::string errorText(int errorCode) { return systemText(errorCode); }

}  // namespace tovi::platform

#endif  // !_WIN32
