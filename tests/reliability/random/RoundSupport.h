#pragma once

// What the randomised rounds share besides the ledger and the watchdog: their numbers from the
// environment and the process's thread count.

#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "reliability/Ledger.h"

namespace tovi::test::faults {

inline uint64_t environmentNumber(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    return end && *end == '\0' ? value : fallback;
}

inline size_t threadCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

}  // namespace tovi::test::faults
