// The libFuzzer entry of one fuzz program: it runs the single target linked into it.

#include "fuzz/FuzzTarget.h"

namespace {

tovi::fuzz::FuzzFunction theTarget() {
    static const tovi::fuzz::FuzzFunction target = [] {
        const auto& targets = tovi::fuzz::fuzzTargets();
        if (targets.size() != 1) {
            std::fprintf(stderr, "a fuzz program needs exactly one target, it has %zu\n", targets.size());
            std::abort();
        }
        return targets.begin()->second;
    }();
    return target;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return theTarget()(data, size);
}
