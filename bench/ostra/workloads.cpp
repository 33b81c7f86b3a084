/*
 * Runs one store workload in the current process and prints its time, memory and error counts as a
 * RESULT line. parseWorkload turns arguments into parameters; runWorkload builds a Run, which
 * prepares keys, values and access orders before any clock starts, then opens the engine and picks
 * a method by workload name. A workload that completes ends in finish(), which subtracts the
 * memory baseline and prints the counters gathered in result_. workloadArguments and parseResult
 * do the reverse conversions for the parent process, so the order of fields must agree on both
 * sides.
 */
#include "workloads.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <numeric>

#include "engines.h"

namespace ostrabench {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct MemoryStatus {
    uint64_t peakKiB = 0;  // VmHWM
    uint64_t rssKiB = 0;   // VmRSS
    uint64_t anonKiB = 0;  // RssAnon
};

// A figure whose line is absent, or a file that cannot be opened, leaves the default of 0.
MemoryStatus readMemoryStatus() {
    MemoryStatus status;
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        uint64_t* field = nullptr;
        if (line.rfind("VmHWM:", 0) == 0) field = &status.peakKiB;
        if (line.rfind("VmRSS:", 0) == 0) field = &status.rssKiB;
        if (line.rfind("RssAnon:", 0) == 0) field = &status.anonKiB;
        // strtoull skips the blanks after the colon and stops at the unit, so "VmRSS:    5120 kB"
        // gives 5120.
        if (field != nullptr) *field = std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
    return status;
}

// xorshift64*: fixed seeds, so every engine sees the same keys in the same order.
class Random {
public:
    // The + 1 keeps seed 0 from giving state 0, which the shifts and xors could never leave.
    explicit Random(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t next() {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return state_ * 2685821657736338717ull;
    }
    // Scales the upper 32 bits to 0..bound-1 without a division: an upper half of 0x80000000 with
    // bound 26 gives 13. The product of two 32-bit numbers fits in 64 bits.
    uint32_t below(uint32_t bound) { return static_cast<uint32_t>((next() >> 32) * bound >> 32); }

private:
    uint64_t state_;
};

// 16-byte keys in ascending order of their index.
std::vector<std::string> makeKeys(uint32_t count) {
    std::vector<std::string> keys;
    keys.reserve(count);
    char text[32];
    for (uint32_t i = 0; i < count; ++i) {
        // Zero padding makes byte order equal numeric order; index 42 becomes "k000000000000042".
        // A 32-bit index has at most 10 digits, so the length is always 16.
        std::snprintf(text, sizeof(text), "k%015" PRIu32, i);
        keys.emplace_back(text, 16);
    }
    return keys;
}

// Values are windows into one block of random letters; (index, salt) picks the window.
class Values {
public:
    explicit Values(size_t size) : size_(size) {
        Random random(7);
        // The extra size bytes let a window start at any offset below 2^20 and still end inside
        // the pool.
        pool_.resize((size_t{1} << 20) + size);
        for (char& c : pool_) c = static_cast<char>('a' + random.below(26));
    }
    // The view points into pool_, so it is valid only while this object lives. Index 1 starts at
    // 489905 with salt 0 and at 530408 with salt 1; equal arguments give equal bytes, so expected
    // values need not be stored.
    std::string_view at(uint32_t index, uint32_t salt) const {
        const uint64_t offset = (uint64_t{index} * 2654435761u + uint64_t{salt} * 40503u) % (pool_.size() - size_);
        return std::string_view(pool_.data() + offset, size_);
    }

private:
    size_t size_;
    std::string pool_;
};

// Meant for a single execute(): the counters in result_ start at zero and are not reset between
// workloads.
class Run {
public:
    explicit Run(const WorkloadParams& params)
        : spec_(params), keys_(makeKeys(params.keyCount)), values_(params.valueSize), random_(11) {
        // The length must stay a power of two, because randomGet wraps around it with a mask.
        // Drawing the indices here keeps that work out of the timed loop.
        order_.resize(size_t{1} << 20);
        for (uint32_t& index : order_) index = random_.below(params.keyCount);
        // The hot keys: the first of a random permutation, so no key repeats.
        std::vector<uint32_t> permutation(params.keyCount);
        std::iota(permutation.begin(), permutation.end(), 0u);
        const uint32_t hot = std::min(params.hotKeys, params.keyCount);
        // A partial shuffle: step i swaps in one of the entries from i onwards, so finished
        // positions stay untouched. As hot is at most keyCount, the bound is at least 1.
        for (uint32_t i = 0; i < hot; ++i) std::swap(permutation[i], permutation[i + random_.below(params.keyCount - i)]);
        hot_.assign(permutation.begin(), permutation.begin() + hot);
        value_.reserve(params.valueSize);
    }

    int execute() {
        engine_ = makeEngine(spec_.engine, spec_.folder, spec_.valueSize);
        if (!engine_) {
            std::fprintf(stderr, "unknown engine %s\n", spec_.engine.c_str());
            return 2;
        }
        // Taken after the keys, the value pool and the engine object exist, so their resident
        // memory is part of the baseline.
        baseline_ = readMemoryStatus();
        engine_->prepareProcess();
        // Branches off before the open() below because load() times the opening itself.
        if (spec_.workload == "load") return load();
        if (!engine_->open()) {
            std::fprintf(stderr, "%s: cannot open %s\n", spec_.engine.c_str(), spec_.folder.c_str());
            return 2;
        }
        if (spec_.workload == "fill") return fill();
        // Everything else works on an existing store, loaded before the clock starts.
        if (engine_->loadAll() != spec_.keyCount) {
            std::fprintf(stderr, "%s: the store does not hold %u keys\n", spec_.engine.c_str(), spec_.keyCount);
            return 2;
        }
        if (spec_.workload == "get") return randomGet();
        if (spec_.workload == "overwrite") return overwrite();
        if (spec_.workload == "writer" || spec_.workload == "reader") return concurrentRole();
        std::fprintf(stderr, "unknown workload %s\n", spec_.workload.c_str());
        return 2;
    }

private:
    int fill() {
        const auto start = Clock::now();
        for (uint32_t i = 0; i < spec_.keyCount; ++i) {
            if (!engine_->put(keys_[i], values_.at(i, 0))) ++result_.failures;
        }
        return finish(secondsSince(start), spec_.keyCount);
    }

    int randomGet() {
        constexpr uint64_t kChunk = 8192;
        const uint64_t mask = order_.size() - 1;
        uint64_t ops = 0;
        double elapsed = 0;
        const auto start = Clock::now();
        // The clock is read once per 8192 gets, to keep its cost small. With 100000 keys at least
        // 25000 gets are due, which takes four chunks, or 32768. The cap of 8388608 gets ends the
        // loop even if the time or count is not reached.
        do {
            for (uint64_t j = 0; j < kChunk; ++j) checkedGet(order_[(ops + j) & mask], (ops + j) % 1024 == 0);
            ops += kChunk;
            elapsed = secondsSince(start);
        } while ((elapsed < spec_.seconds || ops < spec_.keyCount / 4) && ops < (uint64_t{8} << 20));
        return finish(elapsed, ops);
    }

    int overwrite() {
        const auto start = Clock::now();
        for (uint32_t j = 0; j < spec_.keyCount; ++j) {
            const uint32_t index = hot_[random_.below(static_cast<uint32_t>(hot_.size()))];
            // Salts run from 1 to 8, so the window always differs from the one fill() wrote with
            // salt 0.
            if (!engine_->put(keys_[index], values_.at(index, 1 + (j & 7)))) ++result_.failures;
        }
        return finish(secondsSince(start), spec_.keyCount);
    }

    int load() {
        const auto start = Clock::now();
        if (!engine_->open()) {
            std::fprintf(stderr, "%s: cannot open %s\n", spec_.engine.c_str(), spec_.folder.c_str());
            return 2;
        }
        const size_t loaded = engine_->loadAll();
        const double elapsed = secondsSince(start);
        // A flag rather than a count: any difference from keyCount is reported as one miss.
        if (loaded != spec_.keyCount) result_.misses = 1;
        return finish(elapsed, loaded);
    }

    // Ready once opened and loaded; the clock starts at the parent's "go", so both roles overlap.
    int concurrentRole() {
        std::printf("READY\n");
        // Output to a pipe is buffered, so without the flush the parent could wait for READY while
        // this process waits for "go".
        std::fflush(stdout);
        std::string line;
        if (!std::getline(std::cin, line) || line != "go") return 2;
        const bool writer = spec_.workload == "writer";
        // Each writer draws its own sequence.
        Random random(writer ? 100 + static_cast<uint64_t>(::getpid()) : 13);
        uint64_t ops = 0;
        double elapsed = 0;
        const auto start = Clock::now();
        do {
            // Operations run in batches of 64 between clock readings, so even a zero duration
            // performs 64.
            for (int j = 0; j < 64; ++j, ++ops) {
                if (writer) {
                    const uint32_t index = hot_[random.below(static_cast<uint32_t>(hot_.size()))];
                    if (!engine_->put(keys_[index], values_.at(index, 1 + (ops & 7)))) ++result_.failures;
                } else {
                    // Bytes are not compared, since a writer may have replaced the value; the
                    // length still is.
                    checkedGet(random.below(spec_.keyCount), false);
                }
            }
            elapsed = secondsSince(start);
        } while (elapsed < spec_.seconds);
        return finish(elapsed, ops);
    }

    // A wrong length is a miss; every so often the bytes are compared too (values of a fill only).
    void checkedGet(uint32_t index, bool compareBytes) {
        if (!engine_->get(keys_[index], value_) || value_.size() != spec_.valueSize) {
            ++result_.misses;
        } else if (compareBytes && spec_.workload == "get" && std::string_view(value_) != values_.at(index, 0)) {
            ++result_.misses;
        }
    }

    int finish(double seconds, uint64_t ops) {
        const MemoryStatus now = readMemoryStatus();
        result_.seconds = seconds;
        result_.ops = ops;
        // The values are unsigned, so a figure below its baseline must become 0 instead of
        // wrapping. A peak of 12000 over a resident baseline of 5000 gives 7000.
        result_.peakKiB = now.peakKiB > baseline_.rssKiB ? now.peakKiB - baseline_.rssKiB : 0;
        result_.anonKiB = now.anonKiB > baseline_.anonKiB ? now.anonKiB - baseline_.anonKiB : 0;
        result_.problems = engine_->problems();
        // parseResult matches these names in this order, so both formats must change together.
        std::printf("RESULT seconds=%.9f ops=%" PRIu64 " peak_kib=%" PRIu64 " anon_kib=%" PRIu64 " misses=%" PRIu64
                    " failures=%" PRIu64 " problems=%" PRIu64 "\n",
                    result_.seconds, result_.ops, result_.peakKiB, result_.anonKiB, result_.misses, result_.failures,
                    result_.problems);
        std::fflush(stdout);
        return 0;
    }

    // A reference, so the caller's parameters must outlive the Run.
    const WorkloadParams& spec_;
    std::vector<std::string> keys_;
    Values values_;
    Random random_;
    std::vector<uint32_t> order_;
    std::vector<uint32_t> hot_;
    std::string value_;
    std::unique_ptr<KvEngine> engine_;
    MemoryStatus baseline_;
    Measurement result_;
};

}  // namespace

// argv[0] is the workload, not a program name. Text that is no number converts to 0, which the
// last line rejects for the three counts but not for seconds. On false, params may already be
// partly overwritten.
bool parseWorkload(int argc, char** argv, WorkloadParams& params) {
    if (argc != 7) return false;
    params.workload = argv[0];
    params.engine = argv[1];
    params.folder = argv[2];
    params.keyCount = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    params.valueSize = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
    params.hotKeys = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10));
    params.seconds = std::strtod(argv[6], nullptr);
    return params.keyCount > 0 && params.valueSize > 0 && params.hotKeys > 0;
}

// Must keep the order parseWorkload reads. to_string writes six decimals, so 0.5 travels as
// "0.500000".
std::vector<std::string> workloadArguments(const WorkloadParams& params) {
    return {params.workload,
            params.engine,
            params.folder,
            std::to_string(params.keyCount),
            std::to_string(params.valueSize),
            std::to_string(params.hotKeys),
            std::to_string(params.seconds)};
}

int runWorkload(const WorkloadParams& params) {
    Run run(params);
    return run.execute();
}

bool parseResult(const std::string& line, Measurement& result) {
    if (line.rfind("RESULT ", 0) != 0) return false;
    unsigned long long ops = 0, peak = 0, anon = 0, misses = 0, failures = 0, problems = 0;
    double seconds = 0;
    if (std::sscanf(line.c_str(),
                    "RESULT seconds=%lf ops=%llu peak_kib=%llu anon_kib=%llu misses=%llu failures=%llu problems=%llu",
                    &seconds, &ops, &peak, &anon, &misses, &failures, &problems) != 7) {
        return false;
    }
    // Filled by position, so the order must follow the fields of Measurement. Until here result is
    // untouched, and a rejected line leaves it as it was.
    result = Measurement{seconds, ops, peak, anon, misses, failures, problems};
    return true;
}

}  // namespace ostrabench
