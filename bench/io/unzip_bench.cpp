// Extraction half of the I/O benchmark: ToviFileImpl against `unzip -q` on a 200 MB single-entry
// archive, on an archive of 10,000 files of 1 KB, and on packages of 64 entries of 4 MiB (each half
// random bytes and half text, or all random) extracted on one thread with zlib, on several with
// zlib, and on several with ISA-L. Reports throughput, the ratio of our throughput to unzip's
// (above 1: faster), the peak memory above the process's baseline, and the threads a pass may use
// with the processors this process may run on. A package of 8 such entries (32 MiB) gives the
// memory to compare the 256 MiB one with. Each archive is built in a temporary folder on first
// use and removed at exit.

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

#include "defaults/file/ToviZipExtractor.h"
#include "io/BenchProcess.h"
#include "platform/Platform.h"
#include "threads/LibraryThreads.h"
#include "threads/WorkerSet.h"
#include "tovi/ToviFileImpl.h"

namespace fs = std::filesystem;
using namespace tovi::bench;

namespace {

// Decimal megabytes, so this is no multiple of the 1 MiB chunk writeBig uses: 190 full chunks make
// 199,229,440 bytes and a last one of 770,560 completes the entry.
constexpr uint64_t kBigSize = 200ull * 1000 * 1000;
constexpr int kManyCount = 10000;
constexpr size_t kManyFileSize = 1024;
constexpr int kPackageEntries = 64;
constexpr int kSmallPackageEntries = 8;
// An entry is built whole in memory and written with one call whose length is an unsigned int, so
// the size has to stay below 4 GiB.
constexpr size_t kPackageEntrySize = 4u << 20;

// Text of words and numbers that deflates about as well as typical resource data (3 to 4 times).
class TextSource {
public:
    // Replaces out with exactly size bytes. The generator state carries on from call to call, so
    // successive chunks differ while a new TextSource repeats the same sequence.
    void fill(std::string& out, size_t size) {
        static const char* const kWords[] = {"alpha", "beta",  "gamma", "delta",  "resource", "texture",
                                             "mesh",  "audio", "frame", "config", "version",  "bundle"};
        out.clear();
        while (out.size() < size) {
            // One draw decides the word, the number and the separator. It has 31 bits, so r >> 28
            // lies between 0 and 7 and about one pair in eight ends a line. The 12 has to match
            // the number of words in the table.
            uint32_t r = next();
            out += kWords[r % 12];
            out += ' ';
            out += std::to_string((r >> 8) % 100000);
            out += (r >> 28) == 0 ? '\n' : ' ';
        }
        // The last pair usually runs past the requested size, so the surplus is cut off, even in
        // the middle of a word.
        out.resize(size);
    }

private:
    // A linear congruential step modulo 2^64. The low bits of such a generator repeat after short
    // periods, so the upper 31 bits are returned.
    uint32_t next() {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state_ >> 33);
    }
    uint64_t state_ = 42;
};

// Bytes that do not deflate (the generator is the same as the text's, so runs are repeatable).
class RandomSource {
public:
    // Overwrites every byte of out, whatever it held before, and like the text source continues
    // its sequence across calls.
    void fill(std::string& out, size_t size) {
        out.resize(size);
        for (size_t i = 0; i < size; i += 8) {
            state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
            // Folds the stronger high bits into the weak low ones, since here all eight bytes of
            // the word are used.
            uint64_t word = state_ ^ (state_ >> 29);
            // Bytes are taken lowest first, so the data does not depend on the machine's byte
            // order. The second condition handles sizes that are not a multiple of 8: with size
            // 10, the second word supplies two bytes.
            for (size_t b = 0; b < 8 && i + b < size; ++b) out[i + b] = static_cast<char>(word >> (8 * b));
        }
    }

private:
    uint64_t state_ = 7;
};

// Adds one complete deflated entry to an open archive. Throws when opening, writing or closing the
// entry fails; the archive itself stays the caller's to close.
void addEntry(zipFile zip, const std::string& name, const std::string& data) {
    zip_fileinfo info{};
    // The negative window size asks for raw deflate without the zlib header and trailer, which is
    // what a zip entry contains. The final 0 leaves out the zip64 extension, so an entry must be
    // smaller than 4 GiB.
    if (zipOpenNewFileInZip3_64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                0) != ZIP_OK ||
        zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size())) != ZIP_OK ||
        zipCloseFileInZip(zip) != ZIP_OK) {
        throw std::runtime_error("cannot write entry " + name);
    }
}

// mkdtemp replaces the X characters in place and creates the folder, so it needs a writable,
// null-terminated copy of the pattern.
std::string makeRoot() {
    std::string pattern = (fs::temp_directory_path() / "tovi-unzip-bench-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
    return buffer.data();
}

// Streams the single entry in chunks of at most 1 MiB instead of calling addEntry, so the 200 MB
// never sit in this process's memory.
void writeBig(const std::string& path) {
    TextSource text;
    std::string chunk;
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    zip_fileinfo info{};
    if (!zip || zipOpenNewFileInZip3_64(zip, "big.bin", &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                        Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                        nullptr, 0, 0) != ZIP_OK) {
        throw std::runtime_error("cannot create " + path);
    }
    for (uint64_t written = 0; written < kBigSize;) {
        text.fill(chunk, static_cast<size_t>(std::min<uint64_t>(1 << 20, kBigSize - written)));
        zipWriteInFileInZip(zip, chunk.data(), static_cast<unsigned>(chunk.size()));
        written += chunk.size();
    }
    zipCloseFileInZip(zip);
    zipClose(zip, nullptr);
}

void writeMany(const std::string& path) {
    // One source serves all the files, so their contents differ; a source per file would give
    // 10,000 identical ones.
    TextSource text;
    std::string chunk;
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip) throw std::runtime_error("cannot create " + path);
    char name[64];
    for (int i = 0; i < kManyCount; ++i) {
        // Spreads the files over 100 folders of 100: file 1234 becomes d12/f01234.txt, and the
        // last is d99/f09999.txt.
        std::snprintf(name, sizeof(name), "d%02d/f%05d.txt", i / 100, i);
        text.fill(chunk, kManyFileSize);
        addEntry(zip, name, chunk);
    }
    zipClose(zip, nullptr);
}

// entries x 4 MiB; mixed: each entry's first half random, its second half text.
void writePackage(const std::string& path, int entries, bool mixed) {
    TextSource text;
    RandomSource random;
    std::string data;
    std::string half;
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip) throw std::runtime_error("cannot create " + path);
    char name[64];
    for (int i = 0; i < entries; ++i) {
        // Sixteen entries share a folder, so 64 entries fill part00 to part03; entry 37 is
        // res/part02/file037.bin.
        std::snprintf(name, sizeof(name), "res/part%02d/file%03d.bin", i / 16, i);
        if (mixed) {
            // Filling also shrinks data back to 2 MiB, which drops the text half appended for the
            // previous entry. The text then takes what is left, so the entry is exactly
            // kPackageEntrySize long.
            random.fill(data, kPackageEntrySize / 2);
            text.fill(half, kPackageEntrySize - data.size());
            data += half;
        } else {
            random.fill(data, kPackageEntrySize);
        }
        addEntry(zip, name, data);
    }
    zipClose(zip, nullptr);
}

// Key of the archive cache. A new kind needs its own case in Archives::path, otherwise that method
// would return the bare root folder.
enum class Kind { Big, Many, Mixed, Random, SmallMixed };

// The archives, each built on first use.
class Archives {
public:
    // Runs at normal exit, because the one instance is a function-local static. Forked children
    // leave through _exit, which skips it, so a memory probe cannot delete the folder its parent
    // still uses. The error_code overload keeps a failed removal from throwing out of the
    // destructor.
    ~Archives() {
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }
    const std::string& root() {
        if (root_.empty()) root_ = makeRoot();
        return root_;
    }
    // Builds the archive on the first request and returns the remembered path afterwards. The
    // reference stays valid as more kinds are added, since a std::map does not move its elements.
    const std::string& path(Kind kind) {
        auto found = paths_.find(kind);
        if (found != paths_.end()) return found->second;
        std::string path = root();
        switch (kind) {
            case Kind::Big:
                path += "/big.zip";
                writeBig(path);
                break;
            case Kind::Many:
                path += "/many.zip";
                writeMany(path);
                break;
            case Kind::Mixed:
                path += "/mixed.zip";
                writePackage(path, kPackageEntries, true);
                break;
            case Kind::Random:
                path += "/random.zip";
                writePackage(path, kPackageEntries, false);
                break;
            case Kind::SmallMixed:
                path += "/small-mixed.zip";
                writePackage(path, kSmallPackageEntries, true);
                break;
        }
        // Recorded only after the writer has returned, so an archive whose writer threw is not
        // taken for a finished one on the next request.
        return paths_[kind] = path;
    }

private:
    std::string root_;
    std::map<Kind, std::string> paths_;
};

Archives& archives() {
    static Archives instance;
    return instance;
}

// Returns the same path for the same label, with whatever an earlier run left there removed. The
// folder does not exist on return; creating it is part of the extraction.
std::string freshOutput(const std::string& label) {
    std::string out = archives().root() + "/out-" + label;
    std::error_code ec;
    fs::remove_all(out, ec);
    // Dirty pages of the last run are written back now, not during the next measurement.
    ::sync();
    return out;
}

// Runs `unzip -q`; returns its wall time and its peak resident size in KiB.
bool runUnzip(const std::string& archive, const std::string& out, double* wall, long* maxRssKiB) {
    // Quiet mode also puts standard input on /dev/null, so unzip cannot stop the benchmark by
    // waiting for an answer to a prompt.
    return runPeer({"unzip", "-q", archive, "-d", out}, true, wall, maxRssKiB);
}

bool unzipAvailable() {
    // The probe starts a shell, so its result is kept and it runs once per process.
    static const bool available = commandAvailable("unzip -v");
    return available;
}

// How an extraction of ours runs: as the library runs it, or one of the ways to compare.
struct Way {
    // While this is true, extract ignores the options below.
    bool library = true;  // ToviFileImpl itself
    ToviZipExtractOptions options;
};

const Way kLibrary{};
Way way(ToviZipExtractOptions::Threads threads, ToviZipInflater inflater) {
    Way w;
    w.library = false;
    w.options.threads = threads;
    w.options.inflater = inflater;
    return w;
}

// Both routes report success as a null pointer, which is what the callers test for.
std::shared_ptr<ToviError> extract(const Way& w, const std::string& archive, const std::string& out) {
    if (w.library) return ToviFileImpl().unzipFileAtPath(archive, out, true, "");
    return toviExtractZip(archive, out, true, w.options);
}

// Peak resident memory that one extraction adds: KiB above the measuring child's size at its start.
// The worker set's threads are stopped first: a forked child has none of them, and starts its own
// only when the set knows of none.
long toviPeakAboveBaselineKiB(const Way& w, const std::string& archive, const std::string& out) {
    // This has to happen before the fork in peakAboveBaselineKiB. Only the calling thread exists
    // in the child, so a lock that another thread held at that moment would stay locked there.
    tovi::WorkerSet::instance().stop();
    tovi::LibraryThreads::instance().waitUntilIdle(std::chrono::seconds(60), {tovi::LibraryThreads::Kind::Worker});
    return peakAboveBaselineKiB([&] { return extract(w, archive, out) == nullptr; });
}

// Both figures describe the process, not the way just measured: a one-thread run also shows the
// width of the worker set.
void reportThreads(benchmark::State& state) {
    state.counters["threads"] = static_cast<double>(tovi::WorkerSet::instance().width());
    state.counters["cores"] = static_cast<double>(tovi::platform::usableProcessorCount());
}

// Seconds per run of unzip, by archive, from its own benchmark (or measured on demand).
std::map<std::string, double>& unzipSeconds() {
    // Keyed by archive path. benchUnzip and benchTovi both fill it, so unzip's time for an archive
    // is shared by all the ways of extracting it.
    static std::map<std::string, double> seconds;
    return seconds;
}

void benchUnzip(benchmark::State& state, const std::string& archive, uint64_t bytes, int files) {
    if (!unzipAvailable()) {
        state.SkipWithError("unzip is not installed");
        return;
    }
    double total = 0;
    long peak = 0;
    // The benchmarks use manual time, so the reported time is the one given to SetIterationTime.
    // Here it is runPeer's wall time, which includes starting the process and waiting for it to
    // end.
    for (auto _ : state) {
        state.PauseTiming();
        const std::string out = freshOutput("unzip");
        state.ResumeTiming();
        double wall = 0;
        long rss = 0;
        if (!runUnzip(archive, out, &wall, &rss)) {
            // Returning here stores no average, so a later benchTovi on this archive measures
            // unzip for itself.
            state.SkipWithError("unzip failed");
            return;
        }
        state.SetIterationTime(wall);
        total += wall;
        peak = std::max(peak, rss);
    }
    unzipSeconds()[archive] = total / static_cast<double>(state.iterations());
    // Counts uncompressed bytes, so the throughput is that of the output, not of the archive read.
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(files) * state.iterations());
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
}

void benchTovi(benchmark::State& state, const Way& w, const std::string& archive, uint64_t bytes, int files) {
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string out = freshOutput("tovi");
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        std::shared_ptr<ToviError> error = extract(w, archive, out);
        // Taken before the error is looked at, so the interval covers the extraction alone.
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
    // Runs after the timed loop, in a forked child and into a folder of its own, so it does not
    // affect the times. A failed probe returns -1 KiB, which appears as about -0.001 MiB.
    state.counters["peak_above_baseline_MiB"] =
        static_cast<double>(toviPeakAboveBaselineKiB(w, archive, freshOutput("tovi-memory"))) / 1024.0;
    reportThreads(state);

    // Applies when no unzip average exists yet, for example because a filter left that benchmark
    // out. Three runs are averaged instead; if one fails, the function returns without a ratio.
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
    // Checked with count first, because operator[] would insert a zero for an unknown archive.
    // With unzip at 1.2 s and ours at 0.4 s the ratio is 3.
    if (unzipSeconds().count(archive) != 0) {
        // Throughput ratio: unzip's time over ours.
        state.counters["ratio_to_unzip"] = unzipSeconds()[archive] / ours;
    }
    std::error_code ec;
    // The labels here have to match those passed to freshOutput. Otherwise up to 256 MiB per
    // folder would stay on disk while the following benchmarks run.
    fs::remove_all(archives().root() + "/out-tovi", ec);
    fs::remove_all(archives().root() + "/out-tovi-memory", ec);
    fs::remove_all(archives().root() + "/out-unzip", ec);
}

using Threads = ToviZipExtractOptions::Threads;
// Widened before multiplying, so the product is computed in 64 bits: 64 entries give 268,435,456
// bytes and the 8 of the small package 33,554,432.
constexpr uint64_t kPackageBytes = uint64_t{kPackageEntries} * kPackageEntrySize;
constexpr uint64_t kSmallPackageBytes = uint64_t{kSmallPackageEntries} * kPackageEntrySize;

// The archive is built while the arguments are evaluated, before the measuring loop starts, so its
// cost is in no reported time.
void BM_Extract200MB_unzip(benchmark::State& state) { benchUnzip(state, archives().path(Kind::Big), kBigSize, 1); }
void BM_Extract200MB_ToviFileImpl(benchmark::State& state) {
    benchTovi(state, kLibrary, archives().path(Kind::Big), kBigSize, 1);
}
void BM_Extract200MB_ZlibOneThread(benchmark::State& state) {
    benchTovi(state, way(Threads::One, ToviZipInflater::Minizip), archives().path(Kind::Big), kBigSize, 1);
}
void BM_Extract200MB_ZlibSeveralThreads(benchmark::State& state) {
    benchTovi(state, way(Threads::Several, ToviZipInflater::Zlib), archives().path(Kind::Big), kBigSize, 1);
}
void BM_Extract10000Files_unzip(benchmark::State& state) {
    benchUnzip(state, archives().path(Kind::Many), uint64_t{kManyCount} * kManyFileSize, kManyCount);
}
void BM_Extract10000Files_ToviFileImpl(benchmark::State& state) {
    benchTovi(state, kLibrary, archives().path(Kind::Many), uint64_t{kManyCount} * kManyFileSize, kManyCount);
}
void BM_Extract10000Files_ZlibSeveralThreads(benchmark::State& state) {
    benchTovi(state, way(Threads::Several, ToviZipInflater::Zlib), archives().path(Kind::Many),
              uint64_t{kManyCount} * kManyFileSize, kManyCount);
}
void BM_Extract10000Files_ZlibOneThread(benchmark::State& state) {
    benchTovi(state, way(Threads::One, ToviZipInflater::Minizip), archives().path(Kind::Many),
              uint64_t{kManyCount} * kManyFileSize, kManyCount);
}

// The packages: unzip, then ours on one thread (zlib), on several (zlib), on several (ISA-L), and
// the library's own choice.
#define TOVI_PACKAGE_BENCHMARKS(label, kind, bytes, entries)                                                    \
    void BM_Extract##label##_unzip(benchmark::State& state) {                                                  \
        benchUnzip(state, archives().path(kind), bytes, entries);                                              \
    }                                                                                                          \
    void BM_Extract##label##_ZlibOneThread(benchmark::State& state) {                                          \
        benchTovi(state, way(Threads::One, ToviZipInflater::Minizip), archives().path(kind), bytes, entries);      \
    }                                                                                                          \
    void BM_Extract##label##_MinizipSeveralThreads(benchmark::State& state) {                                  \
        benchTovi(state, way(Threads::Several, ToviZipInflater::Minizip), archives().path(kind), bytes, entries); \
    }                                                                                                          \
    void BM_Extract##label##_ZlibSeveralThreads(benchmark::State& state) {                                     \
        benchTovi(state, way(Threads::Several, ToviZipInflater::Zlib), archives().path(kind), bytes, entries);  \
    }                                                                                                          \
    void BM_Extract##label##_IsalSeveralThreads(benchmark::State& state) {                                     \
        benchTovi(state, way(Threads::Several, ToviZipInflater::Isal), archives().path(kind), bytes, entries);  \
    }                                                                                                          \
    void BM_Extract##label##_ToviFileImpl(benchmark::State& state) {                                           \
        benchTovi(state, kLibrary, archives().path(kind), bytes, entries);                                     \
    }

// Defines six functions whose names contain the label, so the registrations at the end of the file
// have to spell it the same way.
TOVI_PACKAGE_BENCHMARKS(64x4MiBHalfText, Kind::Mixed, kPackageBytes, kPackageEntries)
TOVI_PACKAGE_BENCHMARKS(64x4MiBRandom, Kind::Random, kPackageBytes, kPackageEntries)

void BM_Extract8x4MiBHalfText_ToviFileImpl(benchmark::State& state) {
    // Its entries equal the first eight of the mixed package, because both start from the same
    // seeds. The two runs therefore differ in the amount of data, not in its nature.
    benchTovi(state, kLibrary, archives().path(Kind::SmallMixed), kSmallPackageBytes, kSmallPackageEntries);
}

}  // namespace

// Manual time is required because the loops report their own wall times. The fixed count gives
// five extractions per benchmark, however long one takes.
#define TOVI_EXTRACT_BENCHMARK(name) \
    BENCHMARK(name)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)

// Benchmarks run in the order of registration by default, so unzip comes first for each archive
// and its average is ready for the ratios that follow.
TOVI_EXTRACT_BENCHMARK(BM_Extract200MB_unzip);
TOVI_EXTRACT_BENCHMARK(BM_Extract200MB_ZlibOneThread);
TOVI_EXTRACT_BENCHMARK(BM_Extract200MB_ZlibSeveralThreads);
TOVI_EXTRACT_BENCHMARK(BM_Extract200MB_ToviFileImpl);
TOVI_EXTRACT_BENCHMARK(BM_Extract10000Files_unzip);
TOVI_EXTRACT_BENCHMARK(BM_Extract10000Files_ZlibOneThread);
TOVI_EXTRACT_BENCHMARK(BM_Extract10000Files_ZlibSeveralThreads);
TOVI_EXTRACT_BENCHMARK(BM_Extract10000Files_ToviFileImpl);
TOVI_EXTRACT_BENCHMARK(BM_Extract64x4MiBHalfText_unzip);
TOVI_EXTRACT_BENCHMARK(BM_Extract64x4MiBHalfText_ZlibOneThread);
TOVI_EXTRACT_BENCHMARK(BM_Extract64x4MiBHalfText_MinizipSeveralThreads);
TOVI_EXTRACT_BENCHMARK(BM_Extract64x4MiBHalfText_ZlibSeveralThreads);
TOVI_EXTRACT_BENCHMARK(BM_Extract64x4MiBHalfText_IsalSeveralThreads);
TOVI_EXTRACT_BENCHMARK(BM_Extract64x4MiBHalfText_ToviFileImpl);
TOVI_EXTRACT_BENCHMARK(BM_Extract64x4MiBRandom_unzip);
TOVI_EXTRACT_BENCHMARK(BM_Extract64x4MiBRandom_ZlibOneThread);
TOVI_EXTRACT_BENCHMARK(BM_Extract64x4MiBRandom_MinizipSeveralThreads);
TOVI_EXTRACT_BENCHMARK(BM_Extract64x4MiBRandom_ZlibSeveralThreads);
TOVI_EXTRACT_BENCHMARK(BM_Extract64x4MiBRandom_IsalSeveralThreads);
TOVI_EXTRACT_BENCHMARK(BM_Extract64x4MiBRandom_ToviFileImpl);
// No unzip benchmark is registered for this archive, so its ratio comes from the three runs
// benchTovi makes on demand.
TOVI_EXTRACT_BENCHMARK(BM_Extract8x4MiBHalfText_ToviFileImpl);
