#pragma once

// What both halves of the I/O benchmark need: timing a peer command and measuring the memory one
// run of ours adds, each in a process of its own so that earlier runs do not count.

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace tovi::bench {

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs a peer program (quiet: standard input and output on /dev/null); its wall time and peak
// resident size in KiB. True when it exited with 0.
inline bool runPeer(const std::vector<std::string>& argv, bool quiet, double* wall, long* maxRssKiB) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (quiet) {
            int devNull = ::open("/dev/null", O_RDWR);
            ::dup2(devNull, 0);
            ::dup2(devNull, 1);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid) return false;
    *wall = secondsSince(start);
    *maxRssKiB = usage.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether a shell probe such as "curl --version" succeeds.
inline bool commandAvailable(const std::string& probe) {
    return std::system((probe + " >/dev/null 2>&1").c_str()) == 0;
}

// A "VmRSS:" or "VmHWM:" figure of /proc/self/status in KiB; -1 when it cannot be read.
inline long statusKiB(const char* field) {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return -1;
    char line[256];
    long value = -1;
    const size_t length = std::strlen(field);
    while (std::fgets(line, sizeof(line), status)) {
        if (std::strncmp(line, field, length) == 0) {
            value = std::strtol(line + length, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    return value;
}

// KiB of resident memory that one run of work adds, in a forked child: its peak minus its size at
// the start; -1 when the work failed. The child first gives back the heap its parent freed and
// resets its peak, so memory that earlier runs left resident (and work may reuse) is not counted
// as already there; where the peak cannot be reset, the child's peak since its start counts.
inline long peakAboveBaselineKiB(const std::function<bool()>& work) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::close(fds[0]);
        ::malloc_trim(0);
        bool reset = false;
        if (FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
            reset = std::fputs("5", clear) >= 0;
            reset = std::fclose(clear) == 0 && reset;
        }
        struct rusage before {}, after {};
        ::getrusage(RUSAGE_SELF, &before);
        const long rssBefore = statusKiB("VmRSS:");
        bool ok = work();
        ::getrusage(RUSAGE_SELF, &after);
        const long peak = statusKiB("VmHWM:");
        long delta = reset && rssBefore >= 0 && peak >= 0 ? peak - rssBefore : after.ru_maxrss - before.ru_maxrss;
        if (!ok) delta = -1;
        ssize_t ignored = ::write(fds[1], &delta, sizeof(delta));
        (void)ignored;
        ::_exit(0);
    }
    ::close(fds[1]);
    long delta = -1;
    if (::read(fds[0], &delta, sizeof(delta)) != static_cast<ssize_t>(sizeof(delta))) delta = -1;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return delta;
}

}  // namespace tovi::bench
