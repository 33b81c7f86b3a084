#pragma once

// The peers: the same steps as the library's, done by standard tools one after the other, each a
// process of its own (no shell). The expected digests are written to checksum lists before the clock
// starts, as the library has them in its configuration before a load.

#include <string>
#include <vector>

#include "e2e/E2ePackages.h"
#include "e2e/E2eSpawner.h"

namespace e2ebench {

struct PeerOutcome {
    bool ok = false;
    double seconds = 0;     // wall time of all steps
    double cpuSeconds = 0;  // user and system time of all steps
    long peakKiB = 0;       // the largest peak resident size of any step
    std::string failedStep;
};

// Runs the steps in order, each through the spawner, until one fails. With TOVI_E2E_STEPS set in
// the environment, each step's time and peak go to standard error.
PeerOutcome runSteps(Spawner& spawner, const std::vector<std::vector<std::string>>& steps);

// The cold load of a zip package into `folder` (which must not exist): curl -s -f -o, md5sum -c of
// the package, unzip -q, md5sum -c of the inner files. prepare() writes the checksum lists (untimed),
// run() the four steps.
class ZipPipeline {
public:
    ZipPipeline(const Package& package, const std::string& folder);
    void prepare() const;
    PeerOutcome run(Spawner& spawner) const;

private:
    Package package_;
    std::string folder_;
};

// A batch: one curl --parallel --parallel-max 4 for every URL, then one md5sum -c of all files.
class BatchPipeline {
public:
    BatchPipeline(const std::vector<Package>& packages, const std::string& folder);
    void prepare() const;
    PeerOutcome run(Spawner& spawner) const;

private:
    std::vector<Package> packages_;
    std::string folder_;
};

// curl -s -f -o /dev/null of one URL: what the server and the loopback give a plain client.
PeerOutcome curlToNull(Spawner& spawner, const std::string& url);

// Whether curl, md5sum and unzip can run.
bool peerToolsAvailable();

}  // namespace e2ebench
