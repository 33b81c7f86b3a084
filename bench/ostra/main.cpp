// The store against LMDB (no sync), LevelDB (sync off) and SQLite (WAL, synchronous=NORMAL): 100k
// keys of 16 bytes with 100- and 1000-byte values; sequential set, open and first full load, random
// get, overwrite of a hot key set, in single- and (for the store and SQLite) multi-process mode, and
// two processes on one store at once. Every measurement runs in a child process (this program
// started again with "--child"), so each opens its store afresh and its peak memory is its own.
// Stores live in a temporary folder removed at the end; a table of ops/s, ratios and memory
// follows Google Benchmark's own output.
//
// Own flags: --ostra_keys=N, --ostra_sizes=100,1000, --ostra_hot_keys=N, --ostra_get_seconds=S,
// --ostra_concurrent_seconds=S, --ostra_rounds=N (of loads and gets, default 3). Rows measured more
// than once (rounds, --benchmark_repetitions=N) show their median in the table.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "engines.h"
#include "support/TestEnvironment.h"
#include "workloads.h"

namespace fs = std::filesystem;
using ostrabench::Measurement;
using ostrabench::WorkloadParams;

namespace {

struct Settings {
    uint32_t keys = 100000;
    uint32_t hotKeys = 1000;
    double getSeconds = 0.5;
    double concurrentSeconds = 1.0;
    int rounds = 3;
    std::vector<uint32_t> valueSizes = {100, 1000};
};
Settings g_settings;

constexpr int kChildTimeoutMs = 240000;

std::string selfPath() {
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) return std::string();
    return std::string(path, static_cast<size_t>(length));
}

// ---- Results, kept for the table at the end ----

struct ResultKey {
    std::string workload;
    uint32_t valueSize;
    std::string engine;
    int process;  // 0 for one process; 1 and 2 for the two of a concurrent run
    bool operator<(const ResultKey& other) const {
        return std::tie(workload, valueSize, engine, process) <
               std::tie(other.workload, other.valueSize, other.engine, other.process);
    }
};

std::map<ResultKey, std::vector<Measurement>> g_results;

double opsPerSecond(const Measurement& m) { return m.seconds > 0 ? static_cast<double>(m.ops) / m.seconds : 0; }

// The repetition with the median ops/s.
std::optional<Measurement> median(const ResultKey& key) {
    auto found = g_results.find(key);
    if (found == g_results.end() || found->second.empty()) return std::nullopt;
    std::vector<Measurement> runs = found->second;
    std::sort(runs.begin(), runs.end(),
              [](const Measurement& a, const Measurement& b) { return opsPerSecond(a) < opsPerSecond(b); });
    return runs[runs.size() / 2];
}

// ---- The temporary folder and the stores in it ----

class Workspace {
public:
    std::string freshFolder(const std::string& label) { return dir_.path() + "/" + label + "-" + std::to_string(++counter_); }

    // The store filled by the first sequential set of this engine and value size; every later
    // workload works on a copy of it, so each starts from the same files.
    bool prepared(const std::string& engine, uint32_t valueSize, std::string& folder, std::string& error);
    void adopt(const std::string& engine, uint32_t valueSize, const std::string& folder) {
        auto& base = bases_[{engine, valueSize}];
        if (base.empty()) {
            base = folder;
        } else {
            remove(folder);
        }
    }
    bool copyOf(const std::string& source, std::string& copy, std::string& error) {
        copy = freshFolder("work");
        std::error_code ec;
        fs::copy(source, copy, fs::copy_options::recursive, ec);
        if (ec) error = "cannot copy " + source + ": " + ec.message();
        return !ec;
    }
    static void remove(const std::string& folder) {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

private:
    tovi::test::TempDir dir_;
    int counter_ = 0;
    std::map<std::pair<std::string, uint32_t>, std::string> bases_;
};

Workspace* g_workspace = nullptr;

WorkloadParams specFor(const std::string& workload, const std::string& engine, uint32_t valueSize,
                     const std::string& folder) {
    WorkloadParams params;
    params.workload = workload;
    params.engine = engine;
    params.folder = folder;
    params.keyCount = g_settings.keys;
    params.valueSize = valueSize;
    params.hotKeys = g_settings.hotKeys;
    params.seconds = workload == "get" ? g_settings.getSeconds : g_settings.concurrentSeconds;
    return params;
}

std::vector<std::string> childCommand(const WorkloadParams& params) {
    std::vector<std::string> argv = {selfPath(), "--child"};
    for (auto& argument : ostrabench::workloadArguments(params)) argv.push_back(argument);
    return argv;
}

// Reads lines up to the expected one (other output of the child is passed on).
bool awaitLine(tovi::test::ChildProcess& child, const std::string& prefix, std::string& line) {
    for (;;) {
        line = child.readLine(kChildTimeoutMs);
        if (line.empty()) return false;
        if (line.rfind(prefix, 0) == 0) return true;
        std::fputs(line.c_str(), stderr);
    }
}

bool runChild(const WorkloadParams& params, Measurement& result, std::string& error) {
    // Dirty pages of earlier runs are written back now rather than during this measurement.
    ::sync();
    tovi::test::ChildProcess child(childCommand(params));
    std::string line;
    if (!awaitLine(child, "RESULT ", line) || !ostrabench::parseResult(line, result)) {
        // A child that hangs is killed when it goes out of scope, so no wait here.
        error = params.workload + " on " + params.engine + " gave no result";
        return false;
    }
    const int status = child.wait();
    if (status != 0) {
        error = params.workload + " on " + params.engine + " failed (exit status " + std::to_string(status) + ")";
        return false;
    }
    return true;
}

bool Workspace::prepared(const std::string& engine, uint32_t valueSize, std::string& folder, std::string& error) {
    auto& base = bases_[{engine, valueSize}];
    if (base.empty()) {
        const std::string filled = freshFolder("base-" + engine);
        Measurement fill;
        if (!runChild(specFor("fill", engine, valueSize, filled), fill, error)) return false;
        if (fill.failures != 0) {
            error = "filling " + engine + " failed for " + std::to_string(fill.failures) + " keys";
            return false;
        }
        base = filled;
    }
    folder = base;
    return true;
}

void setCounters(benchmark::State& state, const Measurement& m) {
    state.SetItemsProcessed(static_cast<int64_t>(m.ops));
    state.counters["peak_MiB"] = static_cast<double>(m.peakKiB) / 1024.0;
    state.counters["anon_MiB"] = static_cast<double>(m.anonKiB) / 1024.0;
    if (m.misses != 0) state.counters["misses"] = static_cast<double>(m.misses);
    if (m.failures != 0) state.counters["failures"] = static_cast<double>(m.failures);
    if (m.problems != 0) state.counters["store_log_problems"] = static_cast<double>(m.problems);
}

// ---- The benchmarks ----

// workload: "set" (sequential, into a fresh store), "load", "get" or "overwrite".
void benchWorkload(benchmark::State& state, const std::string& workload, const std::string& engine,
                   uint32_t valueSize) {
    Measurement last;
    for (auto _ : state) {
        std::string folder;
        std::string error;
        if (workload == "set") {
            folder = g_workspace->freshFolder("set-" + engine);
        } else {
            std::string base;
            if (!g_workspace->prepared(engine, valueSize, base, error) || !g_workspace->copyOf(base, folder, error)) {
                state.SkipWithError(error.c_str());
                break;
            }
        }
        const WorkloadParams params = specFor(workload == "set" ? "fill" : workload, engine, valueSize, folder);
        if (!runChild(params, last, error)) {
            Workspace::remove(folder);
            state.SkipWithError(error.c_str());
            break;
        }
        state.SetIterationTime(last.seconds);
        g_results[{workload, valueSize, engine, 0}].push_back(last);
        if (workload == "set" && last.failures == 0) {
            g_workspace->adopt(engine, valueSize, folder);
        } else {
            Workspace::remove(folder);
        }
    }
    setCounters(state, last);
}

// Two processes on one store in multi-process mode: "rw" (one overwrites hot keys, one reads random
// keys) or "ww" (both overwrite hot keys), for the same time, started together.
void benchConcurrent(benchmark::State& state, const std::string& scenario, const std::string& engine,
                     uint32_t valueSize) {
    for (auto _ : state) {
        std::string base;
        std::string folder;
        std::string error;
        if (!g_workspace->prepared(engine, valueSize, base, error) || !g_workspace->copyOf(base, folder, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        ::sync();
        const std::vector<std::string> roles = {"writer", scenario == "rw" ? "reader" : "writer"};
        std::vector<std::unique_ptr<tovi::test::ChildProcess>> children;
        bool ok = true;
        std::string line;
        for (const auto& role : roles) {
            children.push_back(
                std::make_unique<tovi::test::ChildProcess>(childCommand(specFor(role, engine, valueSize, folder))));
        }
        for (auto& child : children) ok = ok && awaitLine(*child, "READY", line);
        if (ok) {
            for (auto& child : children) child->writeLine("go");
        }
        std::vector<Measurement> results(children.size());
        for (size_t i = 0; ok && i < children.size(); ++i) {
            ok = awaitLine(*children[i], "RESULT ", line) && ostrabench::parseResult(line, results[i]);
        }
        // After a failure the children may still wait for "go": they are killed when dropped.
        for (auto& child : children) ok = ok && child->wait() == 0;
        children.clear();
        Workspace::remove(folder);
        if (!ok) {
            state.SkipWithError(("concurrent " + scenario + " on " + engine + " failed").c_str());
            break;
        }
        Measurement total;
        for (size_t i = 0; i < results.size(); ++i) {
            g_results[{"concurrent-" + scenario, valueSize, engine, static_cast<int>(i + 1)}].push_back(results[i]);
            total.seconds = std::max(total.seconds, results[i].seconds);
            total.ops += results[i].ops;
            total.peakKiB = std::max(total.peakKiB, results[i].peakKiB);
            total.anonKiB = std::max(total.anonKiB, results[i].anonKiB);
            total.misses += results[i].misses;
            total.failures += results[i].failures;
            total.problems += results[i].problems;
        }
        state.SetIterationTime(total.seconds);
        setCounters(state, total);
        for (size_t i = 0; i < results.size(); ++i) {
            state.counters["p" + std::to_string(i + 1) + "_" + roles[i] + "_ops_s"] = opsPerSecond(results[i]);
        }
    }
}

void registerWorkload(const char* workload, const std::string& engine, uint32_t size, const std::string& suffix) {
    benchmark::RegisterBenchmark(
        (std::string(workload) + "/" + std::to_string(size) + "B/" + engine + suffix).c_str(),
        [=](benchmark::State& state) { benchWorkload(state, workload, engine, size); })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

void registerBenchmarks() {
    for (const uint32_t size : g_settings.valueSizes) {
        const std::string sizeText = std::to_string(size) + "B";
        for (const auto& engine : ostrabench::engineNames()) registerWorkload("set", engine, size, "");
        // Loads and gets are short and the most sensitive to what else the machine does: they run in
        // rounds with the engines taking turns, and the table takes each engine's median round.
        for (int round = 1; round <= g_settings.rounds; ++round) {
            for (const char* workload : {"load", "get"}) {
                for (const auto& engine : ostrabench::engineNames()) {
                    registerWorkload(workload, engine, size, "/round:" + std::to_string(round));
                }
            }
        }
        for (const auto& engine : ostrabench::engineNames()) registerWorkload("overwrite", engine, size, "");
        for (const char* scenario : {"rw", "ww"}) {
            for (const char* engine : {"ostra-mp", "sqlite-mp"}) {
                benchmark::RegisterBenchmark(
                    (std::string("concurrent-") + scenario + "/" + sizeText + "/" + engine).c_str(),
                    [=](benchmark::State& state) { benchConcurrent(state, scenario, engine, size); })
                    ->UseManualTime()
                    ->Iterations(1)
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
}

// ---- The table ----

std::string withThousands(double value) {
    std::string digits = std::to_string(static_cast<long long>(value + 0.5));
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

double ratio(const std::string& workload, uint32_t size, const std::string& ours, const std::string& peer) {
    const auto a = median({workload, size, ours, 0});
    const auto b = median({workload, size, peer, 0});
    if (!a || !b || opsPerSecond(*b) == 0) return 0;
    return opsPerSecond(*a) / opsPerSecond(*b);
}

std::string ratioText(double value) {
    if (value == 0) return "-";
    char text[32];
    std::snprintf(text, sizeof(text), "%.2fx", value);
    return text;
}

// Anything that makes a row suspect: gets that found nothing or the wrong bytes, failed puts, and
// warnings or errors in the store's own log.
std::string notesFor(const Measurement& m) {
    std::string notes;
    if (m.misses) notes += "misses=" + std::to_string(m.misses) + " ";
    if (m.failures) notes += "failures=" + std::to_string(m.failures) + " ";
    if (m.problems) notes += "store-log-problems=" + std::to_string(m.problems) + " ";
    return notes;
}

void printTable() {
    if (g_results.empty()) return;
    std::printf("\nStore benchmark: %u keys of 16 bytes; ops/s (load: keys/s), time of the timed part, memory\n"
                "growth of the measuring process (peak resident incl. mapped file pages; anonymous at the end);\n"
                "loads and gets: median of %d rounds\n\n",
                g_settings.keys, g_settings.rounds);
    std::printf("%-6s %-10s %-10s %14s %10s %9s %9s  %s\n", "value", "workload", "engine", "ops/s", "time ms",
                "peak MiB", "anon MiB", "notes");
    for (const uint32_t size : g_settings.valueSizes) {
        for (const char* workload : {"set", "load", "get", "overwrite"}) {
            for (const auto& engine : ostrabench::engineNames()) {
                const auto m = median({workload, size, engine, 0});
                if (!m) continue;
                const std::string notes = notesFor(*m);
                std::printf("%-6s %-10s %-10s %14s %10.1f %9.1f %9.1f  %s\n", (std::to_string(size) + "B").c_str(),
                            workload, engine.c_str(), withThousands(opsPerSecond(*m)).c_str(), m->seconds * 1000,
                            m->peakKiB / 1024.0, m->anonKiB / 1024.0, notes.c_str());
            }
        }
    }

    std::printf("\nRatios (ops/s of the store over the peer's; above 1: the store is faster)\n\n");
    std::printf("%-6s %-10s %12s %14s %13s %22s\n", "value", "workload", "ostra/lmdb", "ostra/leveldb", "ostra/sqlite",
                "ostra-mp/sqlite-mp");
    for (const uint32_t size : g_settings.valueSizes) {
        for (const char* workload : {"set", "load", "get", "overwrite"}) {
            std::printf("%-6s %-10s %12s %14s %13s %22s\n", (std::to_string(size) + "B").c_str(), workload,
                        ratioText(ratio(workload, size, "ostra", "lmdb")).c_str(),
                        ratioText(ratio(workload, size, "ostra", "leveldb")).c_str(),
                        ratioText(ratio(workload, size, "ostra", "sqlite")).c_str(),
                        ratioText(ratio(workload, size, "ostra-mp", "sqlite-mp")).c_str());
        }
    }

    std::printf("\nTwo processes on one store at once (multi-process mode), ops/s of each\n\n");
    std::printf("%-6s %-24s %-10s %16s %16s %14s  %s\n", "value", "scenario", "engine", "process 1", "process 2", "total",
                "notes");
    for (const uint32_t size : g_settings.valueSizes) {
        for (const char* scenario : {"rw", "ww"}) {
            for (const char* engine : {"ostra-mp", "sqlite-mp"}) {
                const std::string workload = std::string("concurrent-") + scenario;
                const auto first = median({workload, size, engine, 1});
                const auto second = median({workload, size, engine, 2});
                if (!first || !second) continue;
                const std::string label = std::string(scenario) == "rw" ? "1 writer + 1 reader" : "2 writers";
                std::printf("%-6s %-24s %-10s %16s %16s %14s  %s\n", (std::to_string(size) + "B").c_str(), label.c_str(),
                            engine, withThousands(opsPerSecond(*first)).c_str(),
                            withThousands(opsPerSecond(*second)).c_str(),
                            withThousands(opsPerSecond(*first) + opsPerSecond(*second)).c_str(),
                            (notesFor(*first) + notesFor(*second)).c_str());
            }
        }
    }

    // Each ratio against its target (a ratio of ops/s: at least this, above 1 the store is faster;
    // a load at most twice LMDB's time is a ratio of at least 0.5), one line per workload.
    std::printf("\nTargets (ratio / target)\n");
    struct Target {
        const char* text;
        const char* workload;
        const char* peer;
        double factor100;   // for 100-byte values
        double factorOther; // for every other size
    };
    for (const Target& target : {Target{"get vs LMDB", "get", "lmdb", 2.0, 2.0},
                                 Target{"set vs LevelDB", "set", "leveldb", 2.0, 1.0},
                                 Target{"open+load vs LMDB open+scan", "load", "lmdb", 0.5, 0.5}}) {
        std::printf("  %-28s", target.text);
        for (const uint32_t size : g_settings.valueSizes) {
            const double value = ratio(target.workload, size, "ostra", target.peer);
            const double factor = size == 100 ? target.factor100 : target.factorOther;
            std::printf("  %5uB: %-7s/ %.2fx %-4s", size, ratioText(value).c_str(), factor,
                        value == 0 ? "n/a" : (value >= factor ? "met" : "MISS"));
        }
        std::printf("\n");
    }
    std::fflush(stdout);
}

// Takes this program's own flags out of argv.
bool parseOwnFlags(int& argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char* name) -> const char* {
            const std::string prefix = std::string("--") + name + "=";
            return arg.rfind(prefix, 0) == 0 ? argv[i] + prefix.size() : nullptr;
        };
        if (const char* v = value("ostra_keys")) {
            g_settings.keys = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
        } else if (const char* v = value("ostra_hot_keys")) {
            g_settings.hotKeys = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
        } else if (const char* v = value("ostra_get_seconds")) {
            g_settings.getSeconds = std::strtod(v, nullptr);
        } else if (const char* v = value("ostra_rounds")) {
            g_settings.rounds = std::atoi(v);
        } else if (const char* v = value("ostra_concurrent_seconds")) {
            g_settings.concurrentSeconds = std::strtod(v, nullptr);
        } else if (const char* v = value("ostra_sizes")) {
            g_settings.valueSizes.clear();
            for (const char* p = v; *p != '\0';) {
                char* end = nullptr;
                const unsigned long size = std::strtoul(p, &end, 10);
                if (end == p) return false;
                g_settings.valueSizes.push_back(static_cast<uint32_t>(size));
                p = *end == ',' ? end + 1 : end;
            }
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    argv[argc] = nullptr;
    return g_settings.keys > 0 && g_settings.hotKeys > 0 && g_settings.rounds > 0 && !g_settings.valueSizes.empty();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--child") == 0) {
        WorkloadParams params;
        if (!ostrabench::parseWorkload(argc - 2, argv + 2, params)) {
            std::fprintf(stderr, "usage: %s --child workload engine folder keys valueSize hotKeys seconds\n", argv[0]);
            return 2;
        }
        return ostrabench::runWorkload(params);
    }
    if (!parseOwnFlags(argc, argv)) {
        std::fprintf(stderr, "bad --ostra_* flag\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    {
        Workspace workspace;
        g_workspace = &workspace;
        registerBenchmarks();
        benchmark::RunSpecifiedBenchmarks();
        g_workspace = nullptr;
    }
    printTable();
    benchmark::Shutdown();
    return 0;
}
