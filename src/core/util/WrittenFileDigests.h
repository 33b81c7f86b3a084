#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "platform/Platform.h"

namespace tovi {

// Digests of files as the default downloader wrote them, handed to the file check that follows the
// download, so that the check need not read the file again. A record is trusted only while it
// proves to be about the very file that was hashed:
//  - it names the path and the file's identity when the last byte was written (device, inode,
//    length, modification and status-change times); the file at the path must still have it;
//  - it is newer than the mark the load took just before its download started, so a record left
//    by an earlier download of the path is never taken for this one;
//  - a download forgets the record of its path before it opens the file, and a record is taken
//    once.
// Anything else (no record, another identity, an older record) gives no digest, and the caller
// reads the file as it would have. Process-wide; at most kMaxRecords are kept, the oldest dropped.
class WrittenFileDigests {
public:
    static constexpr size_t kMaxRecords = 64;

    static WrittenFileDigests& instance();

    // A mark of this moment: records remembered afterwards are newer than it. Never 0.
    uint64_t mark();
    // The file at the path is about to be written: its record goes.
    void forget(const std::string& path);
    // The file at the path, of the identity given, holds exactly the bytes whose digest is given.
    void remember(const std::string& path, const platform::FileIdentity& identity, const std::string& digest);
    // Takes the path's record out and gives its digest when the record is newer than `since` and the
    // file at the path still has the recorded identity; "" otherwise.
    std::string take(const std::string& path, uint64_t since);

    size_t sizeForTesting();

private:
    struct Record {
        std::string path;
        platform::FileIdentity identity;
        std::string digest;
        uint64_t sequence;
    };

    WrittenFileDigests() = default;
    void forgetLocked(const std::string& path);

    std::mutex mutex_;
    std::list<Record> records_;  // guarded by mutex_: oldest first
    uint64_t sequence_ = 1;      // guarded by mutex_: the last mark or record
};

}  // namespace tovi
