#pragma once

// One fuzz target is one function over a byte string. TOVI_FUZZ_TARGET(name) defines
// `int toviFuzz_<name>(const uint8_t* data, size_t size)` and registers it under "<name>", so the
// same function is the body of the libFuzzer program tovi_fuzz_<name> (tests/fuzz/FuzzMain.cpp)
// and of the regression test that replays every kept input (tests/fuzz/fuzz_corpus_test.cpp).
//
//     TOVI_FUZZ_TARGET(item_json) {
//         ... use data, size ...
//         TOVI_FUZZ_CHECK(readBack == original, "the round trip keeps the members");
//         return 0;
//     }
//
// A target returns 0. It must not keep state that changes what a later input does (libFuzzer and
// the regression test run many inputs in one process), and it fails only by crashing or through
// TOVI_FUZZ_CHECK, which reports and aborts so both runners see the failure.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace tovi::fuzz {

using FuzzFunction = int (*)(const uint8_t* data, size_t size);

// Every target linked into this program, by name. Filled before main by the registrations below.
inline std::map<std::string, FuzzFunction>& fuzzTargets() {
    static std::map<std::string, FuzzFunction> targets;
    return targets;
}

// Name of the input being replayed, printed when a check fails (set by the regression test; empty
// under libFuzzer, which names the input itself).
inline std::string& currentFuzzInput() {
    static std::string name;
    return name;
}

struct FuzzRegistration {
    FuzzRegistration(const char* name, FuzzFunction function) {
        if (!fuzzTargets().emplace(name, function).second) {
            std::fprintf(stderr, "fuzz target \"%s\" is registered twice\n", name);
            std::abort();
        }
    }
};

[[noreturn]] inline void fuzzCheckFailed(const char* condition, const char* text, const char* file, int line) {
    std::fprintf(stderr, "fuzz check failed: %s (%s) at %s:%d\n", text, condition, file, line);
    if (!currentFuzzInput().empty()) {
        std::fprintf(stderr, "  input: %s\n", currentFuzzInput().c_str());
    }
    std::abort();
}

}  // namespace tovi::fuzz

#define TOVI_FUZZ_TARGET(name)                                                                    \
    int toviFuzz_##name(const uint8_t* data, size_t size);                                        \
    static const ::tovi::fuzz::FuzzRegistration toviFuzzRegistration_##name(#name, &toviFuzz_##name); \
    int toviFuzz_##name(const uint8_t* data, size_t size)

#define TOVI_FUZZ_CHECK(condition, text)                                                          \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            ::tovi::fuzz::fuzzCheckFailed(#condition, text, __FILE__, __LINE__);                  \
        }                                                                                         \
    } while (false)
