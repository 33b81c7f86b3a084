#pragma once

// The library's seam to the operating system. Paths are UTF-8 at this interface; an implementation
// converts them to whatever its file calls take (POSIX takes the bytes as they are). Nothing here
// names a type of one platform, so another implementation can stand beside the POSIX one.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tovi::platform {

#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// ---- Text ---------------------------------------------------------------------------------------

// UTF-8 to UTF-16 code units, one code unit per wchar_t; a character outside the BMP becomes a
// surrogate pair and malformed input becomes U+FFFD. The whole input is converted, NULs included.
std::wstring utf8ToUtf16(const std::string& utf8);
// UTF-16 code units to UTF-8, up to the first NUL; an unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(const std::wstring& utf16);

// ---- Queries ------------------------------------------------------------------------------------

enum class FileType { Regular, Directory, Other };

struct FileStatus {
    FileType type = FileType::Other;
    int64_t modifiedSeconds = 0;  // since 1970-01-01 UTC
};

enum class StatusResult { Ok, NotFound, Failed };

// Status of the path with symbolic links followed; never opens the file, so a FIFO does not block.
// NotFound covers a missing path, a missing ancestor, a non-directory ancestor and an invalid name.
StatusResult fileStatus(const std::string& path, FileStatus* status, std::string* errorText);
bool isDirectory(const std::string& path);
bool isRegularFile(const std::string& path);
// Whether the path is a regular file this process may open for reading (checked without blocking).
bool isReadableRegularFile(const std::string& path);
// Modification time in seconds since 1970-01-01 UTC, 0 when the status cannot be read.
int64_t modificationTime(const std::string& path);

// ---- Changes ------------------------------------------------------------------------------------

// Creates the directory and every missing ancestor; an existing directory is success.
bool createDirectories(const std::string& path, std::string* errorText);

enum class ListResult { Ok, OpenFailed, ReadFailed };
// Names of the entries (not "." and ".."), in the platform's order.
ListResult listDirectory(const std::string& path, std::vector<std::string>* names, std::string* errorText);

// Removes a file (or an empty directory); errorCode receives the system error number.
bool removeFile(const std::string& path, int* errorCode, std::string* errorText);
// Removes the path and everything below it; symbolic links are removed, never followed.
bool removeTree(const std::string& path, std::string* errorText);

// ---- Environment --------------------------------------------------------------------------------

// The variable's value; isSet tells an unset variable from an empty one.
std::string environmentVariable(const std::string& name, bool* isSet);
// The home directory of the account running the process, from the account database; "" if unknown.
std::string accountHomeDirectory();

// ---- Open files ---------------------------------------------------------------------------------

// An open file. The value is opaque; kInvalidFile marks none.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kInvalidFile = -1;

// Opens a regular file for reading (never blocks, fails on directories and other types).
FileHandle openForReading(const std::string& path, std::string* errorText);
// Bytes read, 0 at the end of the file, -1 on failure.
int64_t readFile(FileHandle file, void* buffer, size_t size);
bool closeFile(FileHandle file, int* errorCode);

// ---- Cross-process lock files -------------------------------------------------------------------

// Opens the lock file for reading and writing, creating it empty when missing, never truncating.
FileHandle openLockFile(const std::string& path, std::string* errorText);

enum class LockResult { Locked, Busy, Failed };
// Tries an exclusive lock over the whole file without waiting. The lock belongs to this open file:
// a second open of the same file, in this process or another, is refused, and closing some other
// descriptor of the file does not drop it.
LockResult tryLockWholeFile(FileHandle file, int* errorCode);
bool unlockWholeFile(FileHandle file, int* errorCode);

// ---- Errors -------------------------------------------------------------------------------------

// The system's text for an error number.
std::string errorText(int errorCode);

}  // namespace tovi::platform
