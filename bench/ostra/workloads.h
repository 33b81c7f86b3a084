#pragma once

// The child side of the store benchmark: one workload against one engine in a process of its own,
// so that its peak memory is its own and every store is opened afresh.

#include <cstdint>
#include <string>
#include <vector>

namespace ostrabench {

// What a child measured: the timed seconds and operations, the growth of its resident size (peak,
// and anonymous memory at the end) over its size before the store was opened, and the gets that
// found nothing or the wrong value, failed puts, and problems the store logged.
struct Measurement {
    double seconds = 0;
    uint64_t ops = 0;
    uint64_t peakKiB = 0;
    uint64_t anonKiB = 0;
    uint64_t misses = 0;
    uint64_t failures = 0;
    uint64_t problems = 0;
};

struct WorkloadParams {
    // "fill" (sequential set into a fresh folder), "get" (random), "overwrite" (of the hot keys),
    // "load" (open and first full load), "writer" / "reader" (a concurrent role, started by "go").
    std::string workload;
    std::string engine;
    std::string folder;
    uint32_t keyCount = 100000;
    uint32_t valueSize = 100;
    uint32_t hotKeys = 1000;
    // Least time of a get run (which also reads at least a quarter as many keys as the store
    // holds), and the time of a concurrent role.
    double seconds = 0.5;
};

// The child's arguments after "--child": workload engine folder keys valueSize hotKeys seconds.
bool parseWorkload(int argc, char** argv, WorkloadParams& params);
std::vector<std::string> workloadArguments(const WorkloadParams& params);

// Runs the workload and prints "READY" (concurrent roles, before waiting for a "go" line) and then
// one "RESULT ..." line on standard output; the exit status is 0 when the run completed.
int runWorkload(const WorkloadParams& params);

// Reads a RESULT line back.
bool parseResult(const std::string& line, Measurement& result);

}  // namespace ostrabench
