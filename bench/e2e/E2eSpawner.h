#pragma once

// Starts the benchmark's child programs (the peers' tools and the measuring children) from a small
// process of its own, forked when the benchmark starts. A process's peak resident size as the kernel
// reports it (ru_maxrss) never falls below the size of the process it was forked from, also across
// exec; forking from the benchmark itself, which grows as it runs the library, would put that size
// under every child's peak. Forked from the spawner, a child's floor is the spawner's few MiB.

#include <sys/types.h>

#include <string>
#include <vector>

namespace e2ebench {

struct SpawnResult {
    bool ok = false;     // started, and exited with 0
    double seconds = 0;     // from fork to the end of the wait
    double cpuSeconds = 0;  // user and system time of the child
    long maxRssKiB = 0;
};

class Spawner {
public:
    // Forks the spawner; must be made while the process is small and has no other thread. Throws
    // std::runtime_error when it cannot.
    Spawner();
    // Ends the spawner (closing its request pipe) and waits for it.
    ~Spawner();
    Spawner(const Spawner&) = delete;
    Spawner& operator=(const Spawner&) = delete;

    // Runs argv (looked up in PATH) with standard input and output on /dev/null and standard error
    // inherited, and waits for it. Not for use from several threads at once.
    SpawnResult run(const std::vector<std::string>& argv);

private:
    static void serve(int requests, int replies);

    pid_t pid_ = -1;
    int requests_ = -1;
    int replies_ = -1;
};

}  // namespace e2ebench
