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

// Creates the directory and every missing ancestor; an existing directory is success. Safe while
// other threads or processes create the same folders; "." and ".." are resolved on disk as they come.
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
// Reads at the offset without moving the file's position, so threads may share the handle. Fills
// the buffer unless the file ends first: the bytes read (fewer only at the end), -1 on failure.
int64_t readFileAt(FileHandle file, uint64_t offset, void* buffer, size_t size);
bool closeFile(FileHandle file, int* errorCode);
// Advice that the open file is about to be read once from start to end (a wider read-ahead, pages
// dropped sooner); changes nothing else and may be ignored by the system.
void adviseSequentialRead(FileHandle file);

// What tells one state of a file's content from another without reading it: the file itself
// (device and inode), its length, and the times of its last data change and last status change
// in nanoseconds. A write, truncation or replacement changes at least one of them, except one that
// keeps the length and falls within the clock tick (a few milliseconds) of the change before it.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modifiedNanoseconds = 0;
    int64_t changedNanoseconds = 0;

    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modifiedNanoseconds == other.modifiedNanoseconds && changedNanoseconds == other.changedNanoseconds;
    }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};
// The identity of an open regular file; false when it cannot be read or the file is no regular one.
bool fileIdentityOfOpenFile(FileHandle file, FileIdentity* identity);
// The identity of the regular file at the path, links followed; never opens it. False when the
// status cannot be read or the path is no regular file.
bool fileIdentityAtPath(const std::string& path, FileIdentity* identity);

// Creates a file for writing. exclusive: the file must not exist yet, and a symbolic link in its
// place is refused (never written through); otherwise an existing file is truncated. Mode bits are
// the process's defaults for a regular file (umask applied).
FileHandle createFileForWriting(const std::string& path, bool exclusive, std::string* errorText);
// Writes all bytes, resuming after short writes; false on failure with errorCode set (ENOSPC, EFBIG...).
bool writeAll(FileHandle file, const void* data, size_t size, int* errorCode);
// writeAll at the offset, without moving the file's position.
bool writeAllAt(FileHandle file, uint64_t offset, const void* data, size_t size, int* errorCode);

// ---- Cross-process lock files -------------------------------------------------------------------

// Opens the lock file for reading and writing, creating it empty when missing, never truncating.
FileHandle openLockFile(const std::string& path, std::string* errorText);

enum class LockResult { Locked, Busy, Failed };
// Tries an exclusive lock over the whole file without waiting. The lock belongs to this open file:
// a second open of the same file, in this process or another, is refused, and closing some other
// descriptor of the file does not drop it.
LockResult tryLockWholeFile(FileHandle file, int* errorCode);
bool unlockWholeFile(FileHandle file, int* errorCode);

// ---- Memory-mapped store files ------------------------------------------------------------------

// The system's page size in bytes.
size_t pageSize();

// Opens a file for reading and writing, creating it when missing with owner-only permissions
// (it may hold secrets); never truncates.
FileHandle openOrCreateOwnerOnly(const std::string& path, int* errorCode);
// The file's current length.
bool fileSize(FileHandle file, uint64_t* size, int* errorCode);
// Sets the file's length (shrinking drops the tail; growing adds zeros).
bool setFileSize(FileHandle file, uint64_t size, int* errorCode);
// Writes zeros over [offset, offset + length), so the space is really allocated.
bool zeroFill(FileHandle file, uint64_t offset, uint64_t length, int* errorCode);
// Removes a file by name; false (with errorCode) when it cannot.
bool deleteFile(const std::string& path, int* errorCode);

// Maps [0, size) of the file shared and read-write; nullptr on failure.
void* mapShared(FileHandle file, uint64_t size, int* errorCode);
bool unmap(void* address, uint64_t size, int* errorCode);
// Flushes a mapped range: asynchronous schedules the write-back; synchronous waits for it and then
// for the file's data to reach the device.
bool flushMapping(void* address, uint64_t size, bool synchronous, int* errorCode);
bool flushFileData(FileHandle file, int* errorCode);

// Touching a mapping whose file was shrunk by another process raises a bus error. These two run
// under a guard that turns such a fault into a false result; any other fault, and any fault outside
// a guarded call, goes to the handler that was installed before.
bool guardedCopy(void* destination, const void* source, size_t length);
bool guardedReadByte(const void* address, unsigned char* value);

// Byte-range locks owned by the open file (not the process): two opens in one process exclude each
// other and closing another descriptor keeps them. Locking a range this open file already holds
// converts it: Exclusive to Shared is an atomic downgrade; Shared to Exclusive without waiting is a
// try-upgrade that fails with Busy while another holder shares the range.
enum class RangeLock { Shared, Exclusive };
LockResult lockRange(FileHandle file, RangeLock kind, uint64_t offset, uint64_t length, bool wait, int* errorCode);
bool unlockRange(FileHandle file, uint64_t offset, uint64_t length, int* errorCode);

// ---- Cross-process change counter ---------------------------------------------------------------

// A 32-bit counter in named shared memory, one per name and user account. open creates it (zero,
// owner-only) when create is set and it does not exist; nullptr on failure.
struct SharedCounter;
SharedCounter* openSharedCounter(const std::string& name, bool create, int* errorCode);
void closeSharedCounter(SharedCounter* counter);
int32_t readSharedCounter(const SharedCounter* counter);
// Adds one atomically, across processes; returns the new value.
int32_t incrementSharedCounter(SharedCounter* counter);
// Sets the value only when it still equals expected (another process may have moved it).
bool compareAndSetSharedCounter(SharedCounter* counter, int32_t expected, int32_t value);
// Removes the name (tests only); processes that have it open keep their mapping.
bool unlinkSharedCounter(const std::string& name, int* errorCode);

// ---- Errors -------------------------------------------------------------------------------------

// The system's text for an error number.
std::string errorText(int errorCode);

// ---- Files below an open directory --------------------------------------------------------------

// Names below are one path component each (no separator, not "." or ".."), resolved inside the given
// directory without following a symbolic link in their place, so that nothing created through these
// calls can land outside the directory.

// Opens a directory as the base of the calls below; links in the path itself are followed.
FileHandle openDirectory(const std::string& path, std::string* errorText);
// Opens the directory `name` inside `directory`, creating it first when create is set and it is
// missing (mode bits: the process's defaults). A symbolic link or a non-directory in its place fails.
// created (may be null) tells whether this call made the directory.
FileHandle openSubdirectory(FileHandle directory, const std::string& name, bool create, std::string* errorText,
                            bool* created = nullptr);

enum class CreateFileResult { Created, Exists, Failed };
// Creates the file `name` inside `directory` for writing, exclusively: anything already there (a
// symbolic link too, which is never written through) gives Exists. Mode bits as createFileForWriting.
CreateFileResult createFileInDirectory(FileHandle directory, const std::string& name, FileHandle* file,
                                       std::string* errorText);
// Whether `name` inside `directory` is a regular file this process may open for reading (a link in
// its place is followed for this check; never blocks).
bool isReadableRegularFileInDirectory(FileHandle directory, const std::string& name);
// Removes the file (or symbolic link) `name` inside `directory`.
bool removeFileInDirectory(FileHandle directory, const std::string& name, int* errorCode);
// Removes the directory `name` inside `directory` when it is empty; a link in its place is not removed.
bool removeEmptySubdirectory(FileHandle directory, const std::string& name, int* errorCode);

// Owner-only variants for files that may hold secrets. openOwnerOnlySubdirectory creates a missing
// directory with owner-only permissions (an existing one keeps its own); otherwise as
// openSubdirectory with create set. createOwnerOnlyFileInDirectory is createFileInDirectory with
// owner-only read and write permissions.
FileHandle openOwnerOnlySubdirectory(FileHandle directory, const std::string& name, std::string* errorText);
CreateFileResult createOwnerOnlyFileInDirectory(FileHandle directory, const std::string& name, FileHandle* file,
                                                std::string* errorText);
// Renames `from` to `to` inside `directory` in one step: whatever was at `to` (a symbolic link too,
// never followed) is replaced, and a reader sees either the old or the new file, never neither.
bool renameInDirectory(FileHandle directory, const std::string& from, const std::string& to, int* errorCode);

// ---- Processors -----------------------------------------------------------------------------------

// How many processors this process may run on (its affinity, not the machine's total); at least 1.
size_t usableProcessorCount();

// ---- Network streams (the default downloader) ---------------------------------------------------

// Blocks SIGPIPE in the calling thread's own signal mask, so that writing to a connection the peer
// has closed fails with an error there; the process-wide disposition is never changed.
bool blockBrokenPipeSignalInThisThread();

// Interrupts the network waits below from another thread; once triggered it stays set.
struct NetInterrupt;
NetInterrupt* createNetInterrupt(int* errorCode);
void triggerNetInterrupt(NetInterrupt* interrupt);
void destroyNetInterrupt(NetInterrupt* interrupt);

// A connected stream socket in non-blocking mode. The value is opaque; kInvalidSocket marks none.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kInvalidSocket = -1;

enum class NetResult { Ok, TimedOut, Interrupted, Failed };

// Resolves the host (a name, or an IPv4 or IPv6 address without brackets) and connects to the first
// of its addresses that accepts within timeoutMs; the name lookup itself is the resolver's and is
// bounded by its own time-outs only. The interrupt may be null.
NetResult connectTcp(const std::string& host, int port, int timeoutMs, NetInterrupt* interrupt,
                     SocketHandle* socket, std::string* errorText);
// Waits until the socket can be read (forWriting false) or written.
NetResult waitForSocket(SocketHandle socket, bool forWriting, int timeoutMs, NetInterrupt* interrupt);
// One non-blocking send or receive: the bytes moved, 0 when it would block, -1 on failure with
// errorCode set. A receive that meets the peer's orderly end of stream returns 0 with endOfStream set.
int64_t sendSome(SocketHandle socket, const void* data, size_t size, int* errorCode);
int64_t receiveSome(SocketHandle socket, void* buffer, size_t size, bool* endOfStream, int* errorCode);
void closeSocket(SocketHandle socket);

}  // namespace tovi::platform
