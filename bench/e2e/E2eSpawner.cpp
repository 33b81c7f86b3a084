/*
 * Keeps one helper process that starts programs on request and reports how each ended, with its
 * wall time, CPU time and peak memory. The constructor joins the two processes by a request pipe
 * and a reply pipe. run() writes one argument list and blocks for one fixed-size reply, while the
 * helper loops in serve() and hands each list to spawn(). Messages carry no identifier, so a reply
 * belongs to its request only because the two sides take strict turns.
 */
#include "e2e/E2eSpawner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>

namespace e2ebench {

namespace {

bool readAll(int fd, void* data, size_t size) {
    char* at = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, at, size);
        // A pipe may deliver fewer bytes than asked, hence the loop; end of file before the full
        // size counts as failure.
        if (n <= 0) return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const void* data, size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, at, size);
        if (n <= 0) return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Crosses the pipe as raw bytes, which works because both ends are the same program after a fork.
struct Reply {
    int32_t ok;
    double seconds;
    double cpuSeconds;
    long maxRssKiB;
};

double secondsOf(const struct timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec * 1e-6; }

// In the spawner: one child, waited for.
Reply spawn(const std::vector<std::string>& argv) {
    Reply reply{0, 0, 0, 0};
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return reply;
    if (pid == 0) {
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    // wait4 reports the usage of this one child, so earlier children do not blur its time or peak.
    if (::wait4(pid, &status, 0, &usage) != pid) return reply;
    reply.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    reply.cpuSeconds = secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime);
    reply.maxRssKiB = usage.ru_maxrss;
    // A failed exec (127), another nonzero code or death by a signal gives 0, with the figures
    // above still filled in.
    reply.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return reply;
}

}  // namespace

Spawner::Spawner() {
    int requests[2];
    int replies[2];
    if (::pipe2(requests, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(replies, O_CLOEXEC) != 0) {
        ::close(requests[0]);
        ::close(requests[1]);
        throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // The child must drop its copy of the request write end, or it would never see end of file and
    // the destructor would wait forever.
    if (pid_ == 0) {
        ::close(requests[1]);
        ::close(replies[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the benchmark
        serve(requests[0], replies[1]);
        ::_exit(0);
    }
    ::close(requests[0]);
    ::close(replies[1]);
    requests_ = requests[1];
    replies_ = replies[0];
}

Spawner::~Spawner() {
    ::close(requests_);
    ::close(replies_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

SpawnResult Spawner::run(const std::vector<std::string>& argv) {
    SpawnResult result;
    const uint32_t count = static_cast<uint32_t>(argv.size());
    if (count == 0 || !writeAll(requests_, &count, sizeof(count))) return result;
    // Each argument goes as its length, then its bytes without a terminator: {"md5sum", "-c"} is
    // 2, 6, md5sum, 2, -c, 20 bytes in all.
    for (const std::string& arg : argv) {
        const uint32_t length = static_cast<uint32_t>(arg.size());
        if (!writeAll(requests_, &length, sizeof(length)) || !writeAll(requests_, arg.data(), arg.size())) {
            return result;
        }
    }
    Reply reply{};
    if (!readAll(replies_, &reply, sizeof(reply))) return result;
    result.ok = reply.ok != 0;
    result.seconds = reply.seconds;
    result.cpuSeconds = reply.cpuSeconds;
    result.maxRssKiB = reply.maxRssKiB;
    return result;
}

void Spawner::serve(int requests, int replies) {
    for (;;) {
        uint32_t count = 0;
        if (!readAll(requests, &count, sizeof(count))) return;  // the benchmark closed the pipe
        std::vector<std::string> argv(count);
        for (std::string& arg : argv) {
            uint32_t length = 0;
            if (!readAll(requests, &length, sizeof(length))) return;
            arg.resize(length);
            // An empty argument has no bytes to read but keeps its place in argv.
            if (length > 0 && !readAll(requests, &arg[0], length)) return;
        }
        const Reply reply = spawn(argv);
        if (!writeAll(replies, &reply, sizeof(reply))) return;
    }
}

}  // namespace e2ebench
