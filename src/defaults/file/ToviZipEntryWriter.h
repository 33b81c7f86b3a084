#pragma once

#include <unzip.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "defaults/file/ToviZipArchiveFile.h"
#include "platform/Platform.h"

// One file entry whose output file an extraction has created and whose content is still to come.
struct ToviZipEntryJob {
    uint64_t entry = 0;              // its index in the archive
    unz64_file_pos position{};       // where a minizip handle of its own finds the entry again
    uint64_t dataOffset = 0;         // of the entry's stored bytes in the archive file
    uint64_t compressedSize = 0;     // as the archive records them
    uint64_t uncompressedSize = 0;
    uint32_t crc = 0;
    uLong method = 0;
    std::vector<std::string> segments;  // the output's path below the destination
    tovi::platform::FileHandle output = tovi::platform::kInvalidFile;  // open until written
};

// How an entry's content is decoded. Zlib and Isal read the entry's stored bytes straight from
// the archive and decide only an entry they decode to the end of its stream, to the recorded size
// and checksum; anything else (damage, a size that does not match, a failed write) is decided
// again by the Minizip decoding, which reads the entry as the one-thread extraction does.
enum class ToviZipInflater {
    // minizip over zlib, with zlib's checksum.
    Minizip,
    // zlib's raw inflate with ISA-L's CRC-32.
    Zlib,
    // ISA-L's raw inflate and CRC-32: about twice as fast on text, but it takes a stream whose
    // Huffman code leaves part of its code space unused, which zlib refuses as damaged, and such
    // an entry would then pass where the one-thread extraction fails it. Not the default for that.
    Isal,
};

// Writes the content of entries into their output files, on any number of threads at once. Each
// call takes a lane of its own (buffers, decoder state, a minizip handle over the shared archive
// file) that later calls reuse, so memory grows with the threads, never with the entries.
class ToviZipEntryWriter {
public:
    ToviZipEntryWriter(const ToviZipArchiveFile& archive, ToviZipInflater inflater);
    ~ToviZipEntryWriter();
    ToviZipEntryWriter(const ToviZipEntryWriter&) = delete;
    ToviZipEntryWriter& operator=(const ToviZipEntryWriter&) = delete;

    // Writes the job's entry into its output and closes the output. Returns 0 when the content is
    // complete and sound; 6 when the file cannot be written or closed; 5 when the entry does not
    // read, inflates to another size than recorded or fails its checksum, exactly as reading the
    // entry with minizip in one pass would decide. The partial file is left for the caller.
    int write(ToviZipEntryJob& job);

    // For tests: entries of this process that a direct decoding handed on to the Minizip one.
    static uint64_t retriesForTesting();

private:
    struct Lane;

    std::unique_ptr<Lane> takeLane();
    void giveBack(std::unique_ptr<Lane> lane);
    int writeWithMinizip(Lane& lane, ToviZipEntryJob& job);
    // True when the direct decoding decided the entry: its content is complete and matches its record.
    bool writeDirect(Lane& lane, ToviZipEntryJob& job);

    const ToviZipArchiveFile& archive_;
    const ToviZipInflater inflater_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Lane>> idle_;  // guarded by mutex_
};
