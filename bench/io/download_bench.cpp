// Download half of the I/O benchmark: ToviDownloadImpl against `curl -o`, both fetching a 256 MiB
// file from a local cpp-httplib server on 127.0.0.1. Reports throughput, the ratio of our
// throughput to curl's (above 1: faster) and the peak memory a download adds above the process's
// baseline (measured in a forked child, so nothing of earlier runs counts).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "io/BenchProcess.h"
#include "tovi/ToviDownloadImpl.h"

namespace fs = std::filesystem;
using namespace tovi::bench;

namespace {

constexpr uint64_t kFileSize = 256ull << 20;
constexpr size_t kServeChunk = 4u << 20;

// The file is served from memory by a cpp-httplib server in a process of its own, so that the
// benchmark process stays small: a child forked from it (curl, the memory probe) starts from a
// small baseline.
class FileServer {
public:
    FileServer() {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::close(fds[0]);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the benchmark
            serve(fds[1]);
            ::_exit(0);
        }
        ::close(fds[1]);
        if (::read(fds[0], &port_, sizeof(port_)) != static_cast<ssize_t>(sizeof(port_)) || port_ <= 0) {
            throw std::runtime_error("the benchmark server did not start");
        }
        ::close(fds[0]);

        std::string pattern = (fs::temp_directory_path() / "tovi-download-bench-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!::mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
        root_ = buffer.data();
    }
    ~FileServer() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/file.bin"; }
    // A path for the next download; the previous file is gone and its dirty pages written back.
    std::string freshOutput(const std::string& label) const {
        std::string path = root_ + "/" + label + ".bin";
        std::error_code ec;
        fs::remove(path, ec);
        ::sync();
        return path;
    }

private:
    static void serve(int portPipe) {
        std::string blob(kFileSize, '\0');
        uint64_t state = 7;
        for (size_t i = 0; i < blob.size(); i += 8) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            std::memcpy(&blob[i], &state, 8);
        }
        httplib::Server server;
        server.Get("/file.bin", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(blob.size(), "application/octet-stream",
                                     [&](size_t offset, size_t length, httplib::DataSink& sink) {
                                         sink.write(blob.data() + offset, std::min(length, kServeChunk));
                                         return true;
                                     });
        });
        int port = server.bind_to_any_port("127.0.0.1");
        std::thread listener([&] { server.listen_after_bind(); });
        for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!server.is_running()) port = -1;
        ssize_t ignored = ::write(portPipe, &port, sizeof(port));
        (void)ignored;
        ::close(portPipe);
        listener.join();  // until SIGTERM ends the process
    }

    pid_t pid_ = -1;
    int port_ = 0;
    std::string root_;
};

FileServer& fileServer() {
    static FileServer server;
    return server;
}

bool completeFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == kFileSize;
}

// One download with the library's downloader; true on (200, no error) with the whole file.
bool toviDownload(const std::string& url, const std::string& path) {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int code = 0;
    bool failed = true;
    ToviDownloadImpl downloader;
    downloader.downloadWithUrl(url, path, VELKDownloadPriority{}, nullptr,
                               [&](int c, std::shared_ptr<ToviError> error) {
                                   std::lock_guard<std::mutex> lock(mutex);
                                   code = c;
                                   failed = error != nullptr;
                                   finished = true;
                                   done.notify_all();
                               });
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [&] { return finished; });
    return code == 200 && !failed && completeFile(path);
}

// Runs `curl -s -o`; its wall time and peak resident size in KiB.
bool curlDownload(const std::string& url, const std::string& path, double* wall, long* maxRssKiB) {
    return runPeer({"curl", "-s", "-f", "-o", path, url}, false, wall, maxRssKiB) && completeFile(path);
}

bool curlAvailable() {
    static const bool available = commandAvailable("curl --version");
    return available;
}

// KiB of resident memory one download adds.
long toviPeakAboveBaselineKiB(const std::string& url, const std::string& path) {
    return peakAboveBaselineKiB([&] { return toviDownload(url, path); });
}

double& curlSecondsPerRun() {
    static double seconds = 0;
    return seconds;
}

void BM_Download256MiB_curl(benchmark::State& state) {
    if (!curlAvailable()) {
        state.SkipWithError("curl is not installed");
        return;
    }
    FileServer& server = fileServer();
    double total = 0;
    long peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string path = server.freshOutput("curl");
        state.ResumeTiming();
        double wall = 0;
        long rss = 0;
        if (!curlDownload(server.url(), path, &wall, &rss)) {
            state.SkipWithError("curl failed");
            return;
        }
        state.SetIterationTime(wall);
        total += wall;
        peak = std::max(peak, rss);
    }
    curlSecondsPerRun() = total / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(kFileSize) * state.iterations());
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
    server.freshOutput("curl");
}

void BM_Download256MiB_ToviDownloadImpl(benchmark::State& state) {
    FileServer& server = fileServer();
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string path = server.freshOutput("tovi");
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        if (!toviDownload(server.url(), path)) {
            state.SkipWithError("download failed");
            return;
        }
        double wall = secondsSince(start);
        state.SetIterationTime(wall);
        total += wall;
    }
    const double ours = total / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(kFileSize) * state.iterations());
    state.counters["peak_above_baseline_MiB"] =
        static_cast<double>(toviPeakAboveBaselineKiB(server.url(), server.freshOutput("tovi-memory"))) / 1024.0;
    if (curlAvailable() && curlSecondsPerRun() == 0) {
        double sum = 0;
        for (int i = 0; i < 3; ++i) {
            double wall = 0;
            long rss = 0;
            if (!curlDownload(server.url(), server.freshOutput("curl"), &wall, &rss)) return;
            sum += wall;
        }
        curlSecondsPerRun() = sum / 3;
    }
    // Throughput ratio: curl's time over ours.
    if (curlSecondsPerRun() > 0) state.counters["ratio_to_curl"] = curlSecondsPerRun() / ours;
    server.freshOutput("tovi");
    server.freshOutput("tovi-memory");
    server.freshOutput("curl");
}

}  // namespace

BENCHMARK(BM_Download256MiB_curl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Download256MiB_ToviDownloadImpl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
