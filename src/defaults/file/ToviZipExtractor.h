#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "defaults/file/ToviZipEntryWriter.h"
#include "tovi/ToviError.h"

// The zip extraction behind ToviFileImpl::unzipFileAtPath.
//
// One pass in entry order decides every entry: its name, whether it is skipped, its folders, an
// existing file, whether it can be opened, and creates its output file. On one thread the entry's
// content is written there and then. On several threads the content of the file entries is written
// afterwards, a window of entries at a time, each entry into its own file on a thread of the
// WorkerSet (the caller's among them). Either way the answer is the one-thread answer: the same
// files and bytes, and on a failure the error of the first entry in archive order that fails, with
// the same files and folders left behind as when the extraction stops there (what a window wrote
// for later entries goes again; nothing that was there before is touched).
struct ToviZipExtractOptions {
    enum class Threads {
        // Several for an archive of enough bytes to share out, else One.
        Automatic,
        // Each entry written as it is read, on the calling thread.
        One,
        // File entries written a window at a time on the WorkerSet's threads and the caller's (a
        // window of one entry runs on the caller alone).
        Several,
    };

    Threads threads = Threads::Automatic;
    ToviZipInflater inflater = ToviZipInflater::Zlib;
    // File entries whose output files a pass on several threads holds open at once.
    size_t window = 64;
};

// Extracts every entry of the archive below the destination; an empty error on success, else the
// extractor's error (domain "com.tovi.error.file", codes 1 to 7). Never overwrites an existing file
// and never writes through a symbolic link.
std::shared_ptr<ToviError> toviExtractZip(const std::string& archivePath, const std::string& destination,
                                          bool allowExisting, const ToviZipExtractOptions& options);
