#pragma once

// Waits for the library's own threads of one part (LibraryThreads), so that nothing more of that
// part can be reported; each returns false after the time-out.

#include <chrono>

#include "threads/LibraryThreads.h"

namespace tovi::test {

// The download threads, and the engine's threads that end loads and deliver cancelled downloads
// (which start the next queued download in turn).
inline bool downloadThreadsEnded(std::chrono::milliseconds timeout) {
    return LibraryThreads::instance().waitUntilIdle(timeout,
                                                    {LibraryThreads::Kind::Download, LibraryThreads::Kind::Engine});
}

// The configuration client's workers and reply threads.
inline bool clientThreadsEnded(std::chrono::milliseconds timeout) {
    return LibraryThreads::instance().waitUntilIdle(timeout, {LibraryThreads::Kind::ConfigClient});
}

}  // namespace tovi::test
