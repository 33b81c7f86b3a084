#pragma once

// Sets the library's digest levers for a scope and puts back what they were, so a test can run the
// same check with a speed-up on and off.

#include "core/util/DigestLevers.h"

namespace tovi::test {

class DigestLeversGuard {
public:
    DigestLeversGuard(bool digestWhileWriting, bool parallelFolderDigests, bool largeReads)
        : digestWhileWriting_(digestLevers().digestWhileWriting),
          parallelFolderDigests_(digestLevers().parallelFolderDigests),
          largeReads_(digestLevers().largeReads) {
        digestLevers().digestWhileWriting = digestWhileWriting;
        digestLevers().parallelFolderDigests = parallelFolderDigests;
        digestLevers().largeReads = largeReads;
    }
    ~DigestLeversGuard() {
        digestLevers().digestWhileWriting = digestWhileWriting_;
        digestLevers().parallelFolderDigests = parallelFolderDigests_;
        digestLevers().largeReads = largeReads_;
    }
    DigestLeversGuard(const DigestLeversGuard&) = delete;
    DigestLeversGuard& operator=(const DigestLeversGuard&) = delete;

private:
    const bool digestWhileWriting_;
    const bool parallelFolderDigests_;
    const bool largeReads_;
};

}  // namespace tovi::test
