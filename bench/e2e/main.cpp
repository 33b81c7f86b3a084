// The library end to end against standard tools, both fetching from one local HTTP server
// (127.0.0.1, a process of its own streaming files from disk) into one temporary folder:
//  - cold load of a zip package (default 256 MiB: 64 entries of 4 MiB) with loadLatestWithId on a
//    library started afresh with empty storage roots: download, digest, unzip, inner digests, record;
//    against curl -o, md5sum -c, unzip -q, md5sum -c; for two packages: one of random bytes (nothing
//    compresses) and a realistic one whose entries are half random bytes, half text (about 147 MB);
//  - local answers of a loaded 1 MiB zip: resWithId and latestResWithId with and without the digest
//    check (the check against one md5sum -c of the same files), and resWithId with the digest check
//    of the loaded realistic package (64 files) against md5sum -c of its 64 files;
//  - a batch of 100 plain 1 MiB resources (batchLoadWithIds) against one curl --parallel
//    --parallel-max 4 of the same URLs and md5sum -c of the files, by wall and by CPU time;
//  - peak resident memory of a cold load (this program started again as a child, so the peak is
//    that of a host doing one load), at the package size and at a small size, of both packages, and
//    the pipeline's.
// Cold loads and batches run in rounds, the library and its peer taking turns; the table at the end
// shows medians and the spread of the rounds, and the cores a pass of the library uses.
//
// Own flags (or environment variables): --size_mib=N (TOVI_E2E_SIZE_MIB, default 256),
// --small_mib=N (TOVI_E2E_SMALL_MIB, default 32), --batch_count=N (TOVI_E2E_BATCH_COUNT, default 100),
// --rounds=N (TOVI_E2E_ROUNDS, default 5), --quick (TOVI_E2E_QUICK=1: 32 MiB against 8 MiB, a batch
// of 20, one round; a smoke check), --levers=L (TOVI_E2E_LEVERS, default all): which speed-ups of
// the digest passes are on, "all", "none" or a comma-separated list of arrival (the downloader's
// digest), parallel (folder digests on several threads) and reads (large reads), to measure each
// alone. Google Benchmark's flags pass through.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/E2eHost.h"
#include "e2e/E2ePackages.h"
#include "e2e/E2ePipeline.h"
#include "e2e/E2eServer.h"
#include "e2e/E2eSpawner.h"
#include "core/util/DigestLevers.h"
#include "io/BenchProcess.h"
#include "platform/Platform.h"
#include "threads/WorkerSet.h"

namespace fs = std::filesystem;
using namespace e2ebench;

namespace {

constexpr uint64_t kMiB = 1u << 20;
constexpr uint64_t kEntrySize = 4 * kMiB;
constexpr uint32_t kMaxPackageMiB = 2048;
constexpr const char* kChildFlag = "--e2e_child";

struct Settings {
    uint32_t sizeMiB = 256;
    uint32_t smallMiB = 32;
    uint32_t batchCount = 100;
    int rounds = 5;
    int memoryRounds = 3;
    double localSeconds = 0.5;
    bool quick = false;
    std::string levers = "all";
};
Settings g_settings;

// ---- Options ----

bool parseCount(const char* text, uint32_t* value) {
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || parsed == 0 || parsed > 1u << 20) return false;
    *value = static_cast<uint32_t>(parsed);
    return true;
}

// Sets the library's digest levers from "all", "none" or a list of names; false for a bad list.
bool applyLevers(const std::string& text) {
    bool arrival = text == "all";
    bool parallel = arrival;
    bool reads = arrival;
    if (text != "all" && text != "none") {
        size_t start = 0;
        for (;;) {
            const size_t end = text.find(',', start);
            const std::string name = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (name == "arrival") {
                arrival = true;
            } else if (name == "parallel") {
                parallel = true;
            } else if (name == "reads") {
                reads = true;
            } else {
                return false;
            }
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    tovi::DigestLevers& levers = tovi::digestLevers();
    levers.digestWhileWriting = arrival;
    levers.parallelFolderDigests = parallel;
    levers.largeReads = reads;
    return true;
}

// Environment first, then flags (which win); this program's flags are taken out of argv.
bool parseOptions(int& argc, char** argv) {
    std::map<std::string, std::string> values;
    const std::pair<const char*, const char*> names[] = {{"size_mib", "TOVI_E2E_SIZE_MIB"},
                                                         {"small_mib", "TOVI_E2E_SMALL_MIB"},
                                                         {"batch_count", "TOVI_E2E_BATCH_COUNT"},
                                                         {"rounds", "TOVI_E2E_ROUNDS"}};
    for (const auto& name : names) {
        if (const char* v = std::getenv(name.second)) values[name.first] = v;
    }
    if (const char* v = std::getenv("TOVI_E2E_QUICK")) g_settings.quick = std::strcmp(v, "0") != 0 && *v != '\0';
    if (const char* v = std::getenv("TOVI_E2E_LEVERS")) g_settings.levers = v;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        bool own = false;
        if (arg == "--quick") {
            g_settings.quick = true;
            own = true;
        }
        if (arg.rfind("--levers=", 0) == 0) {
            g_settings.levers = arg.substr(9);
            own = true;
        }
        for (const auto& name : names) {
            const std::string prefix = std::string("--") + name.first + "=";
            if (arg.rfind(prefix, 0) == 0) {
                values[name.first] = arg.substr(prefix.size());
                own = true;
            }
        }
        if (!own) argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    if (g_settings.quick) {
        g_settings.sizeMiB = 32;
        g_settings.smallMiB = 8;
        g_settings.batchCount = 20;
        g_settings.rounds = 1;
        g_settings.memoryRounds = 1;
        g_settings.localSeconds = 0.1;
    }
    uint32_t rounds = static_cast<uint32_t>(g_settings.rounds);
    for (const auto& [name, text] : values) {
        uint32_t* target = name == "size_mib"      ? &g_settings.sizeMiB
                           : name == "small_mib"   ? &g_settings.smallMiB
                           : name == "batch_count" ? &g_settings.batchCount
                                                   : &rounds;
        if (!parseCount(text.c_str(), target)) {
            std::fprintf(stderr, "bad value for %s: %s\n", name.c_str(), text.c_str());
            return false;
        }
    }
    g_settings.rounds = static_cast<int>(rounds);
    if (!applyLevers(g_settings.levers)) {
        std::fprintf(stderr, "bad value for levers: %s\n", g_settings.levers.c_str());
        return false;
    }
    // The measuring children run with the same levers.
    ::setenv("TOVI_E2E_LEVERS", g_settings.levers.c_str(), 1);
    // The archives are written without 64-bit extensions.
    if (g_settings.sizeMiB > kMaxPackageMiB || g_settings.smallMiB > kMaxPackageMiB) {
        std::fprintf(stderr, "package sizes above %u MiB are not supported\n", kMaxPackageMiB);
        return false;
    }
    return true;
}

std::string selfPath() {
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) return std::string();
    return std::string(path, static_cast<size_t>(length));
}

// ---- Output ----

// The key-value store prints its own log lines to standard output. While the benchmark runs,
// standard output goes to /dev/null (as for a host without a console) and Google Benchmark's report
// and the table go to the original output through this buffer.
class FdBuffer : public std::streambuf {
public:
    explicit FdBuffer(int fd) : fd_(fd) {}

protected:
    int overflow(int c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        const char ch = static_cast<char>(c);
        return write(&ch, 1) ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* data, std::streamsize size) override {
        return write(data, static_cast<size_t>(size)) ? size : 0;
    }

private:
    bool write(const char* data, size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    int fd_;
};

FILE* g_out = stdout;

// Moves standard output to /dev/null for its life; std::cout and g_out keep writing where it went.
class SilencedStandardOutput {
public:
    SilencedStandardOutput() {
        std::fflush(stdout);
        const int original = ::fcntl(1, F_DUPFD_CLOEXEC, 0);
        const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (original < 0 || devNull < 0 || ::dup2(devNull, 1) < 0) {
            if (original >= 0) ::close(original);
            if (devNull >= 0) ::close(devNull);
            return;
        }
        ::close(devNull);
        buffer_ = std::make_unique<FdBuffer>(original);
        previous_ = std::cout.rdbuf(buffer_.get());
        out_ = ::fdopen(original, "w");
        if (out_) g_out = out_;
    }
    ~SilencedStandardOutput() {
        if (!buffer_) return;
        std::cout.flush();
        std::cout.rdbuf(previous_);
        if (out_) {
            std::fclose(out_);  // also closes the saved descriptor the buffer wrote to
            g_out = stdout;
        }
    }
    SilencedStandardOutput(const SilencedStandardOutput&) = delete;
    SilencedStandardOutput& operator=(const SilencedStandardOutput&) = delete;

private:
    std::unique_ptr<FdBuffer> buffer_;
    std::streambuf* previous_ = nullptr;
    FILE* out_ = nullptr;
};

// ---- The temporary folder, the server and what it serves ----

class Workspace {
public:
    Workspace() {
        std::string pattern = (fs::temp_directory_path() / "tovi-e2e-bench-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!::mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
        root_ = buffer.data();
        fs::create_directories(www());
    }
    ~Workspace() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    std::string www() const { return root_ + "/www"; }
    // A path that does not exist yet.
    std::string freshFolder(const std::string& label) { return root_ + "/" + label + "-" + std::to_string(++counter_); }
    static void remove(const std::string& folder) {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

private:
    std::string root_;
    int counter_ = 0;
};

struct World {
    Spawner* spawner = nullptr;
    Workspace workspace;
    std::unique_ptr<FileServer> server;
    Package big;        // random bytes
    Package small;
    Package bigText;    // half random bytes, half text
    Package smallText;
    Package local;
    std::vector<Package> batch;

    std::string configUrl() const { return server->url(kConfigPath); }
};
World* g_world = nullptr;

// What the table says of the packages, kept after the world has gone.
struct PackageFacts {
    uint64_t randomBytes = 0;
    uint64_t textBytes = 0;
    size_t textFiles = 0;
};
PackageFacts g_facts;

// Entries of about 4 MiB that add up to the size (a size below 4 MiB is one entry).
Package zipOfSize(const std::string& www, const std::string& urlBase, const std::string& id, uint32_t mib,
                  uint64_t seed, Content content = Content::Random) {
    const uint64_t bytes = static_cast<uint64_t>(mib) * kMiB;
    const uint64_t count = std::max<uint64_t>(1, (bytes + kEntrySize / 2) / kEntrySize);
    return writeZipPackage(www, urlBase, id, static_cast<uint32_t>(count), bytes / count, seed, content);
}

void buildWorld(World& world) {
    const std::string www = world.workspace.www();
    const std::string base = world.server->url("");
    const auto start = std::chrono::steady_clock::now();
    world.big = zipOfSize(www, base, "pack_big", g_settings.sizeMiB, 1);
    world.small = zipOfSize(www, base, "pack_small", g_settings.smallMiB, 2);
    world.bigText = zipOfSize(www, base, "pack_text_big", g_settings.sizeMiB, 4, Content::HalfText);
    world.smallText = zipOfSize(www, base, "pack_text_small", g_settings.smallMiB, 5, Content::HalfText);
    // 1 MiB in 4 entries of 256 KiB.
    world.local = writeZipPackage(www, base, "pack_local", 4, kMiB / 4, 3);
    for (uint32_t i = 0; i < g_settings.batchCount; ++i) {
        char id[32];
        std::snprintf(id, sizeof(id), "item_%03u", i);
        world.batch.push_back(writePlainPackage(www, base, id, kMiB, 100 + i));
    }
    std::vector<Package> all = {world.big, world.small, world.bigText, world.smallText, world.local};
    all.insert(all.end(), world.batch.begin(), world.batch.end());
    writeTree(www, all);
    std::fprintf(stderr,
                 "packages written in %.1f s: random %llu + %llu, half text %llu + %llu, local %llu bytes, %u batch "
                 "files\n",
                 tovi::bench::secondsSince(start), static_cast<unsigned long long>(world.big.size),
                 static_cast<unsigned long long>(world.small.size), static_cast<unsigned long long>(world.bigText.size),
                 static_cast<unsigned long long>(world.smallText.size),
                 static_cast<unsigned long long>(world.local.size), g_settings.batchCount);
}

std::vector<std::string> batchIds() {
    std::vector<std::string> ids;
    for (const Package& package : g_world->batch) ids.push_back(package.id);
    return ids;
}

uint64_t batchBytes() {
    uint64_t total = 0;
    for (const Package& package : g_world->batch) total += package.size;
    return total;
}

// ---- Results, kept for the table ----

struct Samples {
    std::vector<double> values;
    double median() const {
        if (values.empty()) return 0;
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        const size_t n = sorted.size();
        return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
    double min() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
    double max() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
};
std::map<std::string, Samples> g_results;

void record(const std::string& key, double value) { g_results[key].values.push_back(value); }
const Samples* resultsFor(const std::string& key) {
    auto found = g_results.find(key);
    return found == g_results.end() || found->second.values.empty() ? nullptr : &found->second;
}

// ---- The benchmarks ----

// Dirty pages of earlier runs are written back before the clock starts rather than during it.
void settleDisk() { ::sync(); }

// User and system time of this process so far, all threads (the server is a process of its own).
double processCpuSeconds() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

void benchCurlToNull(benchmark::State& state) {
    for (auto _ : state) {
        const PeerOutcome outcome = curlToNull(*g_world->spawner, g_world->big.url);
        if (!outcome.ok) {
            state.SkipWithError("curl failed");
            return;
        }
        state.SetIterationTime(outcome.seconds);
        record("server/curl", static_cast<double>(g_world->big.size) / kMiB / outcome.seconds);
    }
    state.SetBytesProcessed(static_cast<int64_t>(g_world->big.size) * state.iterations());
}

// One round of the library: a LibraryRun on fresh roots, the load (or batch) of `ids` timed by wall
// clock and by this process's CPU time; the library's start and stop are not timed.
void benchLibrary(benchmark::State& state, const std::string& key, const std::vector<std::string>& ids,
                  uint64_t bytes, bool batch) {
    for (auto _ : state) {
        const std::string folder = g_world->workspace.freshFolder(key);
        settleDisk();
        LoadOutcome outcome;
        double seconds = 0;
        double cpu = 0;
        {
            LibraryRun run(folder, g_world->configUrl());
            if (!run.waitForItems(ids)) {
                outcome.error = "the configuration did not arrive";
            } else {
                const double cpuBefore = processCpuSeconds();
                const auto start = std::chrono::steady_clock::now();
                outcome = batch ? run.batch(ids) : run.load(ids.front());
                seconds = tovi::bench::secondsSince(start);
                cpu = processCpuSeconds() - cpuBefore;
            }
        }
        Workspace::remove(folder);
        if (!outcome.ok) {
            state.SkipWithError((key + ": " + outcome.error).c_str());
            return;
        }
        state.SetIterationTime(seconds);
        record(key, static_cast<double>(bytes) / kMiB / seconds);
        record(key + "/cpu", cpu * 1e3);
        state.counters["cpu_ms"] = cpu * 1e3;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}

// One round of a peer pipeline in a fresh folder; its checksum lists are written before the clock.
template <typename Pipeline, typename Input>
void benchPeer(benchmark::State& state, const std::string& key, const Input& input, uint64_t bytes,
               bool recordMemory) {
    for (auto _ : state) {
        const std::string folder = g_world->workspace.freshFolder(key);
        Pipeline pipeline(input, folder);
        pipeline.prepare();
        settleDisk();
        const PeerOutcome outcome = pipeline.run(*g_world->spawner);
        Workspace::remove(folder);
        if (!outcome.ok) {
            state.SkipWithError((key + ": step failed: " + outcome.failedStep).c_str());
            return;
        }
        state.SetIterationTime(outcome.seconds);
        record(key, static_cast<double>(bytes) / kMiB / outcome.seconds);
        record(key + "/cpu", outcome.cpuSeconds * 1e3);
        state.counters["cpu_ms"] = outcome.cpuSeconds * 1e3;
        if (recordMemory) {
            record("memory/pipeline", static_cast<double>(outcome.peakKiB) / 1024.0);
            state.counters["peak_rss_MiB"] = static_cast<double>(outcome.peakKiB) / 1024.0;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}

// The two packages of a cold load: the random one ("random") and the realistic one ("text").
const Package& coldPackage(const std::string& kind) { return kind == "text" ? g_world->bigText : g_world->big; }

void benchColdLoadTovi(benchmark::State& state, const std::string& kind) {
    const Package& package = coldPackage(kind);
    benchLibrary(state, "cold/" + kind + "/tovi", {package.id}, package.size, false);
}

void benchColdLoadPipeline(benchmark::State& state, const std::string& kind) {
    const Package& package = coldPackage(kind);
    benchPeer<ZipPipeline>(state, "cold/" + kind + "/pipeline", package, package.size, kind == "random");
}

void benchBatchTovi(benchmark::State& state) { benchLibrary(state, "batch/tovi", batchIds(), batchBytes(), true); }

void benchBatchPipeline(benchmark::State& state) {
    benchPeer<BatchPipeline>(state, "batch/pipeline", g_world->batch, batchBytes(), false);
}

// One local lookup of a loaded package, timed per call. Google Benchmark calls this several times
// while it finds the iteration count; only the final call (at least the minimum time) counts.
void benchLocalAnswer(benchmark::State& state, const Package& package, const std::string& key, bool latest,
                      bool checkMd5) {
    const std::string folder = g_world->workspace.freshFolder("local-tovi");
    {
        LibraryRun run(folder, g_world->configUrl());
        const std::string& id = package.id;
        const LoadOutcome loaded = run.waitForItems({id}) ? run.load(id) : LoadOutcome{false, "no configuration"};
        if (!loaded.ok) {
            state.SkipWithError(("loading the local package failed: " + loaded.error).c_str());
        } else {
            Tovi& facade = run.facade();
            bool found = true;
            const auto start = std::chrono::steady_clock::now();
            for (auto _ : state) {
                std::shared_ptr<ToviModel> model = latest ? facade.latestResWithId(id, checkMd5)
                                                          : facade.resWithId(id, checkMd5);
                found = found && model != nullptr;
                benchmark::DoNotOptimize(model);
            }
            const double seconds = tovi::bench::secondsSince(start);
            if (!found) {
                state.SkipWithError("the local answer was empty");
            } else if (seconds >= g_settings.localSeconds) {
                record(key, seconds / static_cast<double>(state.iterations()) * 1e6);
            }
        }
    }
    Workspace::remove(folder);
}

// The peer of a local answer with the digest check: one md5sum -c of the same unzipped files.
void benchLocalAnswerPeer(benchmark::State& state, const Package& package, const std::string& key) {
    const std::string folder = g_world->workspace.freshFolder("local-pipeline");
    ZipPipeline pipeline(package, folder);
    pipeline.prepare();
    if (!pipeline.run(*g_world->spawner).ok) {
        state.SkipWithError("unpacking the local package failed");
        Workspace::remove(folder);
        return;
    }
    for (auto _ : state) {
        const PeerOutcome outcome = runSteps(*g_world->spawner, {{"md5sum", "-c", "--quiet", folder + "/inner.md5"}});
        if (!outcome.ok) {
            state.SkipWithError("md5sum failed");
            break;
        }
        state.SetIterationTime(outcome.seconds);
        record(key, outcome.seconds * 1e6);
    }
    Workspace::remove(folder);
}

// Peak resident size of this program started again to do one cold load (or, with no package,
// only to start and stop the library).
void benchPeakMemory(benchmark::State& state, const Package* package, const std::string& key) {
    for (auto _ : state) {
        const std::string folder = g_world->workspace.freshFolder("memory-tovi");
        settleDisk();
        const SpawnResult spawned = g_world->spawner->run(
            {selfPath(), kChildFlag, folder, g_world->configUrl(), package ? package->id : std::string()});
        Workspace::remove(folder);
        if (!spawned.ok) {
            state.SkipWithError("the measuring child failed");
            return;
        }
        const long peakKiB = spawned.maxRssKiB;
        state.SetIterationTime(spawned.seconds);
        record(key, static_cast<double>(peakKiB) / 1024.0);
        state.counters["peak_rss_MiB"] = static_cast<double>(peakKiB) / 1024.0;
    }
}

benchmark::internal::Benchmark* registerTimed(const std::string& name, std::function<void(benchmark::State&)> body,
                                              int iterations) {
    return benchmark::RegisterBenchmark(name.c_str(), [body](benchmark::State& state) { body(state); })
        ->UseManualTime()
        ->Iterations(iterations)
        ->Unit(benchmark::kMillisecond);
}

void registerBenchmarks() {
    const std::string size = std::to_string(g_settings.sizeMiB) + "MiB";
    const std::string batch = std::to_string(g_settings.batchCount) + "x1MiB";
    registerTimed("server_check/curl_to_null/" + size, benchCurlToNull, 3);
    // The library and its peer take turns, each round in the other order, so a slow phase of the
    // machine falls on both.
    for (const std::string kind : {"random", "text"}) {
        const std::string name = "cold_load/" + size + (kind == "text" ? "/half_text" : "/random");
        for (int round = 1; round <= g_settings.rounds; ++round) {
            const std::string suffix = "/round:" + std::to_string(round);
            const bool oursFirst = round % 2 == 0;
            for (int turn = 0; turn < 2; ++turn) {
                if ((turn == 0) == oursFirst) {
                    registerTimed(name + "/tovi" + suffix,
                                  [kind](benchmark::State& state) { benchColdLoadTovi(state, kind); }, 1);
                } else {
                    registerTimed(name + "/pipeline" + suffix,
                                  [kind](benchmark::State& state) { benchColdLoadPipeline(state, kind); }, 1);
                }
            }
        }
    }
    for (int round = 1; round <= g_settings.rounds; ++round) {
        const std::string suffix = "/round:" + std::to_string(round);
        const bool oursFirst = round % 2 == 0;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == oursFirst) {
                registerTimed("batch/" + batch + "/tovi" + suffix, benchBatchTovi, 1);
            } else {
                registerTimed("batch/" + batch + "/pipeline" + suffix, benchBatchPipeline, 1);
            }
        }
    }
    struct LocalCase {
        const char* name;
        const char* key;
        bool latest;
        bool checkMd5;
    };
    const LocalCase locals[] = {{"resWithId/no_digest", "local/res/off", false, false},
                                {"latestResWithId/no_digest", "local/latest/off", true, false},
                                {"resWithId/digest_1MiB", "local/res/on", false, true},
                                {"latestResWithId/digest_1MiB", "local/latest/on", true, true}};
    for (int round = 1; round <= std::max(1, std::min(g_settings.rounds, 3)); ++round) {
        for (const LocalCase& local : locals) {
            const std::string key = local.key;
            const bool latest = local.latest;
            const bool checkMd5 = local.checkMd5;
            benchmark::RegisterBenchmark(
                (std::string("local_answer/") + local.name + "/round:" + std::to_string(round)).c_str(),
                [key, latest, checkMd5](benchmark::State& state) {
                    benchLocalAnswer(state, g_world->local, key, latest, checkMd5);
                })
                ->UseRealTime()
                ->MinTime(g_settings.localSeconds)
                ->Unit(benchmark::kMicrosecond);
        }
    }
    registerTimed("local_answer/md5sum_c_1MiB/pipeline",
                  [](benchmark::State& state) { benchLocalAnswerPeer(state, g_world->local, "local/md5sum"); }, 10)
        ->Unit(benchmark::kMicrosecond);
    // The digest check of the realistic package's 64 files, against md5sum -c of the same files.
    const std::string files = std::to_string(g_world->bigText.inner.size()) + "_files_" + size;
    for (int round = 1; round <= std::max(1, std::min(g_settings.rounds, 3)); ++round) {
        benchmark::RegisterBenchmark(("local_answer/resWithId/digest_" + files + "/round:" + std::to_string(round)).c_str(),
                                     [](benchmark::State& state) {
                                         benchLocalAnswer(state, g_world->bigText, "local/big/on", false, true);
                                     })
            ->UseRealTime()
            ->MinTime(g_settings.localSeconds)
            ->Unit(benchmark::kMillisecond);
    }
    registerTimed("local_answer/md5sum_c_" + files + "/pipeline",
                  [](benchmark::State& state) { benchLocalAnswerPeer(state, g_world->bigText, "local/big/md5sum"); },
                  std::max(3, std::min(g_settings.rounds, 5)));
    const std::string small = std::to_string(g_settings.smallMiB) + "MiB";
    registerTimed("peak_memory/started_only/tovi",
                  [](benchmark::State& state) { benchPeakMemory(state, nullptr, "memory/idle"); }, 1);
    registerTimed("peak_memory/cold_load_" + small + "/tovi",
                  [](benchmark::State& state) { benchPeakMemory(state, &g_world->small, "memory/small"); },
                  g_settings.memoryRounds);
    registerTimed("peak_memory/cold_load_" + size + "/tovi",
                  [](benchmark::State& state) { benchPeakMemory(state, &g_world->big, "memory/big"); },
                  g_settings.memoryRounds);
    registerTimed("peak_memory/cold_load_" + small + "_half_text/tovi",
                  [](benchmark::State& state) { benchPeakMemory(state, &g_world->smallText, "memory/small_text"); },
                  g_settings.memoryRounds);
    registerTimed("peak_memory/cold_load_" + size + "_half_text/tovi",
                  [](benchmark::State& state) { benchPeakMemory(state, &g_world->bigText, "memory/big_text"); },
                  g_settings.memoryRounds);
}

// ---- The table ----

struct Row {
    std::string workload;
    std::string ours;
    std::string peer;
    std::string ratio;
    std::string target;
    std::string result;
};

std::string number(double value, const char* format) {
    char text[64];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

std::string verdict(bool measured, bool met) { return !measured ? "n/a" : (met ? "met" : "MISSED"); }

std::string spread(const std::string& label, const std::string& key, const char* unit) {
    const Samples* s = resultsFor(key);
    if (!s) return "";
    return label + " " + std::to_string(s->values.size()) + " runs, median " +
           number(s->median(), "%.1f") + " " + unit + ", range " + number(s->min(), "%.1f") + " to " +
           number(s->max(), "%.1f");
}

void printTable() {
    if (g_results.empty()) return;
    const std::string size = std::to_string(g_settings.sizeMiB) + " MiB";
    const std::string small = std::to_string(g_settings.smallMiB) + " MiB";
    std::vector<Row> rows;
    auto median = [](const std::string& key) {
        const Samples* s = resultsFor(key);
        return s ? s->median() : 0.0;
    };
    auto value = [](double v, const char* format) { return v > 0 ? number(v, format) : std::string("-"); };

    const double curl = median("server/curl");
    rows.push_back({"server check: curl -o /dev/null, " + size, "-", value(curl, "%.0f MiB/s"), "-",
                    ">= 300 MiB/s", verdict(curl > 0, curl >= 300)});

    struct ColdRow {
        const char* label;
        const char* kind;
        double target;
    };
    for (const ColdRow& cold : {ColdRow{"random", "random", 1.5}, ColdRow{"half text", "text", 2.0}}) {
        const std::string kind = cold.kind;
        const double ours = median("cold/" + kind + "/tovi");
        const double peer = median("cold/" + kind + "/pipeline");
        const bool measured = ours > 0 && peer > 0;
        const uint64_t packageBytes = kind == "text" ? g_facts.textBytes : g_facts.randomBytes;
        rows.push_back({"cold load, " + size + " zip, " + cold.label + ", " + number(packageBytes / 1e6, "%.0f") +
                            " MB (MiB/s of package)",
                        value(ours, "%.0f MiB/s"), value(peer, "%.0f MiB/s"),
                        measured ? number(ours / peer, "%.2fx") : "-", number(cold.target, ">= %.2fx"),
                        verdict(measured, ours >= cold.target * peer)});
    }

    struct LocalRow {
        const char* label;
        const char* key;
        bool target;
    };
    const double md5sum = median("local/md5sum");
    for (const LocalRow& local : {LocalRow{"local answer resWithId, no digest check", "local/res/off", true},
                                  LocalRow{"local answer latestResWithId, no digest check", "local/latest/off", true},
                                  LocalRow{"local answer resWithId, digest check, 1 MiB", "local/res/on", false},
                                  LocalRow{"local answer latestResWithId, digest check, 1 MiB", "local/latest/on",
                                           false}}) {
        const double ours = median(local.key);
        if (local.target) {
            rows.push_back({local.label, value(ours, "%.1f us"), "-", "-", "< 50 us", verdict(ours > 0, ours < 50)});
        } else {
            rows.push_back({local.label, value(ours, "%.1f us"), value(md5sum, "%.0f us (md5sum -c)"),
                            ours > 0 && md5sum > 0 ? number(md5sum / ours, "%.1fx") : "-", "-", "-"});
        }
    }

    const double bigOurs = median("local/big/on");
    const double bigPeer = median("local/big/md5sum");
    const bool bigMeasured = bigOurs > 0 && bigPeer > 0;
    rows.push_back({"local answer resWithId, digest check, " + std::to_string(g_facts.textFiles) +
                        " files, " + size,
                    value(bigOurs / 1e3, "%.1f ms"), value(bigPeer / 1e3, "%.1f ms (md5sum -c)"),
                    bigMeasured ? number(bigPeer / bigOurs, "%.1fx") : "-", ">= 3.0x",
                    verdict(bigMeasured, bigPeer >= 3 * bigOurs)});

    const double batchOurs = median("batch/tovi");
    const double batchPeer = median("batch/pipeline");
    const bool batchMeasured = batchOurs > 0 && batchPeer > 0;
    rows.push_back({"batch, " + std::to_string(g_settings.batchCount) + " x 1 MiB (MiB/s)",
                    value(batchOurs, "%.0f MiB/s"), value(batchPeer, "%.0f MiB/s"),
                    batchMeasured ? number(batchOurs / batchPeer, "%.2fx") : "-", ">= 0.90x",
                    verdict(batchMeasured, batchOurs >= 0.9 * batchPeer)});
    const double batchCpuOurs = median("batch/tovi/cpu");
    const double batchCpuPeer = median("batch/pipeline/cpu");
    const bool batchCpuMeasured = batchCpuOurs > 0 && batchCpuPeer > 0;
    rows.push_back({"batch, " + std::to_string(g_settings.batchCount) + " x 1 MiB, CPU time (ratio: ours/peer)",
                    value(batchCpuOurs, "%.0f ms"), value(batchCpuPeer, "%.0f ms"),
                    batchCpuMeasured ? number(batchCpuOurs / batchCpuPeer, "%.2fx") : "-", "<= 1.00x",
                    verdict(batchCpuMeasured, batchCpuOurs <= batchCpuPeer)});

    const double idle = median("memory/idle");
    const double peakBig = median("memory/big");
    const double peakPeer = median("memory/pipeline");
    rows.push_back({"peak RSS, library started, no load", value(idle, "%.1f MiB"), "-", "-", "-", "-"});
    rows.push_back({"peak RSS, cold load " + size + " random (peer: largest step)", value(peakBig, "%.1f MiB"),
                    value(peakPeer, "%.1f MiB"),
                    peakBig > 0 && peakPeer > 0 ? number(peakBig / peakPeer, "%.2fx") : "-",
                    "-", "-"});
    struct FlatRow {
        const char* label;
        const char* big;
        const char* small;
    };
    for (const FlatRow& flat : {FlatRow{"random", "memory/big", "memory/small"},
                                FlatRow{"half text", "memory/big_text", "memory/small_text"}}) {
        const double peakAtSize = median(flat.big);
        const double peakAtSmall = median(flat.small);
        const double flatLimit = 1.25 * peakAtSmall + 8;
        rows.push_back({std::string("memory flat, ") + flat.label + ": peak at " + size + " vs at " + small,
                        value(peakAtSize, "%.1f MiB"), value(peakAtSmall, "%.1f MiB") + " at " + small,
                        peakAtSize > 0 && peakAtSmall > 0 ? number(peakAtSize / peakAtSmall, "%.2fx") : "-",
                        "<= 1.25x + 8 MiB" +
                            (peakAtSmall > 0 ? " (" + number(flatLimit, "%.1f") + ")" : std::string()),
                        verdict(peakAtSize > 0 && peakAtSmall > 0, peakAtSize <= flatLimit)});
    }

    size_t widths[6] = {8, 4, 4, 5, 6, 6};
    for (const Row& row : rows) {
        const std::string* cells[6] = {&row.workload, &row.ours, &row.peer, &row.ratio, &row.target, &row.result};
        for (int i = 0; i < 6; ++i) widths[i] = std::max(widths[i], cells[i]->size());
    }
    auto printRow = [&](const Row& row) {
        const std::string* cells[6] = {&row.workload, &row.ours, &row.peer, &row.ratio, &row.target, &row.result};
        std::string line = "|";
        for (int i = 0; i < 6; ++i) line += " " + *cells[i] + std::string(widths[i] - cells[i]->size(), ' ') + " |";
        std::fprintf(g_out, "%s\n", line.c_str());
    };
    std::fprintf(g_out, "\nEnd to end: the library against standard tools, one local server (127.0.0.1), one disk\n"
                "(medians of the rounds; ratio: ours over the peer for throughput, peer over ours for a local\n"
                "answer with the digest check, the two peaks for memory)\n");
    std::fprintf(g_out, "cores used: %zu (the width of a pass of the library's digests; %zu processors usable)\n",
                 tovi::WorkerSet::instance().width(), tovi::platform::usableProcessorCount());
    std::fprintf(g_out, "digest levers: %s\n\n", g_settings.levers.c_str());
    printRow({"workload", "ours", "peer", "ratio", "target", "result"});
    printRow({std::string(widths[0], '-'), std::string(widths[1], '-'), std::string(widths[2], '-'),
              std::string(widths[3], '-'), std::string(widths[4], '-'), std::string(widths[5], '-')});
    for (const Row& row : rows) printRow(row);

    std::fprintf(g_out, "\nSpread of the rounds (CPU: user and system time of our process, or of the peer's tools)"
                        "\n");
    const std::pair<std::string, std::string> lines[] = {
        {spread("server check curl:", "server/curl", "MiB/s"), ""},
        {spread("cold load random ours:", "cold/random/tovi", "MiB/s"),
         spread("pipeline:", "cold/random/pipeline", "MiB/s")},
        {spread("cold load random CPU ours:", "cold/random/tovi/cpu", "ms"),
         spread("pipeline:", "cold/random/pipeline/cpu", "ms")},
        {spread("cold load half text ours:", "cold/text/tovi", "MiB/s"),
         spread("pipeline:", "cold/text/pipeline", "MiB/s")},
        {spread("cold load half text CPU ours:", "cold/text/tovi/cpu", "ms"),
         spread("pipeline:", "cold/text/pipeline/cpu", "ms")},
        {spread("batch ours:", "batch/tovi", "MiB/s"), spread("pipeline:", "batch/pipeline", "MiB/s")},
        {spread("batch CPU ours:", "batch/tovi/cpu", "ms"), spread("pipeline:", "batch/pipeline/cpu", "ms")},
        {spread("resWithId no digest:", "local/res/off", "us"), spread("latestResWithId:", "local/latest/off", "us")},
        {spread("resWithId digest:", "local/res/on", "us"), spread("latestResWithId:", "local/latest/on", "us")},
        {spread("digest check " + size + " ours:", "local/big/on", "us"),
         spread("md5sum -c:", "local/big/md5sum", "us")},
        {spread("peak at " + size + ":", "memory/big", "MiB"), spread("at " + small + ":", "memory/small", "MiB")},
        {spread("half text peak at " + size + ":", "memory/big_text", "MiB"),
         spread("at " + small + ":", "memory/small_text", "MiB")},
    };
    for (const auto& line : lines) {
        if (line.first.empty() && line.second.empty()) continue;
        std::fprintf(g_out, "  %s%s%s\n", line.first.c_str(), line.second.empty() ? "" : "; ", line.second.c_str());
    }
    std::fflush(g_out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], kChildFlag) == 0) {
        if (argc != 5) {
            std::fprintf(stderr, "usage: %s %s folder configUrl resourceId|\"\"\n", argv[0], kChildFlag);
            return 2;
        }
        if (const char* levers = std::getenv("TOVI_E2E_LEVERS")) applyLevers(levers);
        return runColdLoadChild(argv[2], argv[3], argv[4]);
    }
    if (!parseOptions(argc, argv)) return 2;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!peerToolsAvailable()) {
        std::fprintf(stderr, "curl, md5sum and unzip are needed\n");
        return 1;
    }
    // Forked first, while this process is at its smallest.
    Spawner spawner;
    SilencedStandardOutput silenced;
    {
        World world;
        world.spawner = &spawner;
        // The server process is forked before anything here starts a thread.
        world.server = std::make_unique<FileServer>(world.workspace.www());
        buildWorld(world);
        g_world = &world;
        g_facts = {world.big.size, world.bigText.size, world.bigText.inner.size()};
        registerBenchmarks();
        benchmark::RunSpecifiedBenchmarks();
        g_world = nullptr;
    }
    std::cout.flush();
    printTable();
    benchmark::Shutdown();
    return 0;
}
