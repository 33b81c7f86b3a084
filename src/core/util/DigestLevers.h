#pragma once

#include <atomic>

namespace tovi {

// The speed-ups of the library's digest passes, all on. They change how fast a digest is had, never
// what it is nor what a check answers or logs. Only the end-to-end benchmark (to measure what each
// gives alone) and the tests that compare a pass with and without one turn one off.
struct DigestLevers {
    // The default downloader hashes what it writes (on another thread, just behind the writer), and
    // the file check compares that digest.
    std::atomic<bool> digestWhileWriting{true};
    // The files of a folder check are hashed on the WorkerSet's threads.
    std::atomic<bool> parallelFolderDigests{true};
    // Files are read for a digest in large blocks with sequential read-ahead, not 4 KiB at a time.
    std::atomic<bool> largeReads{true};
};

DigestLevers& digestLevers();

}  // namespace tovi
