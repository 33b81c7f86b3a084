/*
 * Does the library's work with command-line tools, as a yardstick for its times. Both pipelines
 * write their checksum lists in prepare(), which must come before run(); run() builds argument
 * lists and gives them to runSteps, which executes them through the Spawner and adds up the costs.
 * The lists and the commands agree on file paths below the same folder.
 */
#include "e2e/E2ePipeline.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "io/BenchProcess.h"

namespace fs = std::filesystem;

namespace e2ebench {

PeerOutcome runSteps(Spawner& spawner, const std::vector<std::vector<std::string>>& steps) {
    static const bool showSteps = std::getenv("TOVI_E2E_STEPS") != nullptr;
    PeerOutcome outcome;
    for (const std::vector<std::string>& step : steps) {
        const SpawnResult spawned = spawner.run(step);
        const bool ok = spawned.ok;
        const double wall = spawned.seconds;
        const long rss = spawned.maxRssKiB;
        if (showSteps) {
            std::fprintf(stderr, "  step %-8s %8.1f ms %8.1f MiB\n", step.front().c_str(), wall * 1e3, rss / 1024.0);
        }
        // Added before the success test, so a failed step's cost is part of the totals too.
        outcome.seconds += wall;
        outcome.cpuSeconds += spawned.cpuSeconds;
        // Steps run one after the other, so their peaks do not add up: 30 MiB followed by 12 MiB
        // stays 30 MiB.
        outcome.peakKiB = std::max(outcome.peakKiB, rss);
        if (!ok) {
            outcome.failedStep = step.front();
            return outcome;
        }
    }
    outcome.ok = true;
    return outcome;
}

ZipPipeline::ZipPipeline(const Package& package, const std::string& folder) : package_(package), folder_(folder) {}

void ZipPipeline::prepare() const {
    fs::create_directories(folder_);
    // Names a file that does not exist yet; the path must equal the one curl writes to in run().
    writeChecksumList(folder_ + "/package.md5", {{package_.md5, folder_ + "/package.zip"}});
    std::vector<ChecksumLine> inner;
    for (const InnerFile& file : package_.inner) inner.push_back({file.md5, folder_ + "/out/" + file.name});
    writeChecksumList(folder_ + "/inner.md5", inner);
}

PeerOutcome ZipPipeline::run(Spawner& spawner) const {
    // With -f curl exits with an error on an HTTP failure, so a 404 is reported as the curl step
    // and not as a digest mismatch.
    return runSteps(spawner, {
        {"curl", "-s", "-f", "-o", folder_ + "/package.zip", package_.url},
        {"md5sum", "-c", "--quiet", folder_ + "/package.md5"},
        {"unzip", "-q", folder_ + "/package.zip", "-d", folder_ + "/out"},
        {"md5sum", "-c", "--quiet", folder_ + "/inner.md5"},
    });
}

BatchPipeline::BatchPipeline(const std::vector<Package>& packages, const std::string& folder)
    : packages_(packages), folder_(folder) {}

void BatchPipeline::prepare() const {
    fs::create_directories(folder_);
    std::vector<ChecksumLine> lines;
    for (const Package& package : packages_) lines.push_back({package.md5, folder_ + "/" + package.id + ".bin"});
    writeChecksumList(folder_ + "/batch.md5", lines);
}

PeerOutcome BatchPipeline::run(Spawner& spawner) const {
    std::vector<std::string> curl = {"curl", "-s", "-f", "--parallel", "--parallel-max", "4"};
    for (const Package& package : packages_) {
        // curl pairs outputs with URLs by position, so each URL needs its own -o.
        curl.push_back("-o");
        curl.push_back(folder_ + "/" + package.id + ".bin");
        curl.push_back(package.url);
    }
    return runSteps(spawner, {curl, {"md5sum", "-c", "--quiet", folder_ + "/batch.md5"}});
}

PeerOutcome curlToNull(Spawner& spawner, const std::string& url) {
    return runSteps(spawner, {{"curl", "-s", "-f", "-o", "/dev/null", url}});
}

bool peerToolsAvailable() {
    using tovi::bench::commandAvailable;
    return commandAvailable("curl --version") && commandAvailable("md5sum --version") && commandAvailable("unzip -v");
}

}  // namespace e2ebench
