// Extraction half of the I/O benchmark: ToviFileImpl against `unzip -q` on a 200 MB single-entry
// archive and on an archive of 10,000 files of 1 KB. Reports throughput, the ratio of our
// throughput to unzip's (above 1: faster) and the peak memory above the process's baseline.
// The archives are built in a temporary folder on first use and removed at exit.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/BenchProcess.h"
#include "tovi/ToviFileImpl.h"

namespace fs = std::filesystem;
using namespace tovi::bench;

namespace {

constexpr uint64_t kBigSize = 200ull * 1000 * 1000;
constexpr int kManyCount = 10000;
constexpr size_t kManyFileSize = 1024;

// Text of words and numbers that deflates about as well as typical resource data (3 to 4 times).
class TextSource {
public:
    void fill(std::string& out, size_t size) {
        static const char* const kWords[] = {"alpha", "beta",  "gamma", "delta",  "resource", "texture",
                                             "mesh",  "audio", "frame", "config", "version",  "bundle"};
        out.clear();
        while (out.size() < size) {
            uint32_t r = next();
            out += kWords[r % 12];
            out += ' ';
            out += std::to_string((r >> 8) % 100000);
            out += (r >> 28) == 0 ? '\n' : ' ';
        }
        out.resize(size);
    }

private:
    uint32_t next() {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state_ >> 33);
    }
    uint64_t state_ = 42;
};

void addEntry(zipFile zip, const std::string& name, const std::string& data) {
    zip_fileinfo info{};
    if (zipOpenNewFileInZip3_64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                0) != ZIP_OK ||
        zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size())) != ZIP_OK ||
        zipCloseFileInZip(zip) != ZIP_OK) {
        throw std::runtime_error("cannot write entry " + name);
    }
}

struct Archives {
    std::string root;
    std::string big;
    std::string many;

    Archives() {
        std::string pattern = (fs::temp_directory_path() / "tovi-unzip-bench-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!::mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
        root = buffer.data();
        big = root + "/big.zip";
        many = root + "/many.zip";
        TextSource text;
        std::string chunk;

        zipFile zip = zipOpen64(big.c_str(), APPEND_STATUS_CREATE);
        zip_fileinfo info{};
        if (!zip || zipOpenNewFileInZip3_64(zip, "big.bin", &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                            Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                            nullptr, 0, 0) != ZIP_OK) {
            throw std::runtime_error("cannot create " + big);
        }
        for (uint64_t written = 0; written < kBigSize;) {
            text.fill(chunk, static_cast<size_t>(std::min<uint64_t>(1 << 20, kBigSize - written)));
            zipWriteInFileInZip(zip, chunk.data(), static_cast<unsigned>(chunk.size()));
            written += chunk.size();
        }
        zipCloseFileInZip(zip);
        zipClose(zip, nullptr);

        zip = zipOpen64(many.c_str(), APPEND_STATUS_CREATE);
        if (!zip) throw std::runtime_error("cannot create " + many);
        char name[64];
        for (int i = 0; i < kManyCount; ++i) {
            std::snprintf(name, sizeof(name), "d%02d/f%05d.txt", i / 100, i);
            text.fill(chunk, kManyFileSize);
            addEntry(zip, name, chunk);
        }
        zipClose(zip, nullptr);
    }
    ~Archives() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

const Archives& archives() {
    static const Archives instance;
    return instance;
}

std::string freshOutput(const std::string& label) {
    std::string out = archives().root + "/out-" + label;
    std::error_code ec;
    fs::remove_all(out, ec);
    // Dirty pages of the last run are written back now, not during the next measurement.
    ::sync();
    return out;
}

// Runs `unzip -q`; returns its wall time and its peak resident size in KiB.
bool runUnzip(const std::string& archive, const std::string& out, double* wall, long* maxRssKiB) {
    return runPeer({"unzip", "-q", archive, "-d", out}, true, wall, maxRssKiB);
}

bool unzipAvailable() {
    static const bool available = commandAvailable("unzip -v");
    return available;
}

// Peak resident memory that one extraction adds: KiB above the measuring child's size at its start.
long toviPeakAboveBaselineKiB(const std::string& archive, const std::string& out) {
    return peakAboveBaselineKiB([&] { return ToviFileImpl().unzipFileAtPath(archive, out, true, "") == nullptr; });
}

// Seconds per run of unzip, by archive, from its own benchmark (or measured on demand).
std::map<std::string, double>& unzipSeconds() {
    static std::map<std::string, double> seconds;
    return seconds;
}

void benchUnzip(benchmark::State& state, const std::string& archive, uint64_t bytes, int files) {
    if (!unzipAvailable()) {
        state.SkipWithError("unzip is not installed");
        return;
    }
    archives();
    double total = 0;
    long peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string out = freshOutput("unzip");
        state.ResumeTiming();
        double wall = 0;
        long rss = 0;
        if (!runUnzip(archive, out, &wall, &rss)) {
            state.SkipWithError("unzip failed");
            return;
        }
        state.SetIterationTime(wall);
        total += wall;
        peak = std::max(peak, rss);
    }
    unzipSeconds()[archive] = total / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(files) * state.iterations());
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
}

void benchTovi(benchmark::State& state, const std::string& archive, uint64_t bytes, int files) {
    archives();
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string out = freshOutput("tovi");
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        ToviFileImpl impl;
        std::shared_ptr<ToviError> error = impl.unzipFileAtPath(archive, out, true, "");
        double wall = secondsSince(start);
        if (error) {
            state.SkipWithError(error->localizedDescription().c_str());
            return;
        }
        state.SetIterationTime(wall);
        total += wall;
    }
    const double ours = total / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(files) * state.iterations());
    state.counters["peak_above_baseline_MiB"] =
        static_cast<double>(toviPeakAboveBaselineKiB(archive, freshOutput("tovi-memory"))) / 1024.0;

    if (unzipAvailable() && unzipSeconds().count(archive) == 0) {
        double sum = 0;
        long rss = 0;
        for (int i = 0; i < 3; ++i) {
            double wall = 0;
            if (!runUnzip(archive, freshOutput("unzip"), &wall, &rss)) return;
            sum += wall;
        }
        unzipSeconds()[archive] = sum / 3;
    }
    if (unzipSeconds().count(archive) != 0) {
        // Throughput ratio: unzip's time over ours.
        state.counters["ratio_to_unzip"] = unzipSeconds()[archive] / ours;
    }
    std::error_code ec;
    fs::remove_all(archives().root + "/out-tovi", ec);
    fs::remove_all(archives().root + "/out-tovi-memory", ec);
    fs::remove_all(archives().root + "/out-unzip", ec);
}

void BM_Extract200MB_unzip(benchmark::State& state) { benchUnzip(state, archives().big, kBigSize, 1); }
void BM_Extract200MB_ToviFileImpl(benchmark::State& state) { benchTovi(state, archives().big, kBigSize, 1); }
void BM_Extract10000Files_unzip(benchmark::State& state) {
    benchUnzip(state, archives().many, uint64_t{kManyCount} * kManyFileSize, kManyCount);
}
void BM_Extract10000Files_ToviFileImpl(benchmark::State& state) {
    benchTovi(state, archives().many, uint64_t{kManyCount} * kManyFileSize, kManyCount);
}

}  // namespace

BENCHMARK(BM_Extract200MB_unzip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Extract200MB_ToviFileImpl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Extract10000Files_unzip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Extract10000Files_ToviFileImpl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
