/*
 * Gives tests scratch folders, file helpers, temporary environment changes and child processes
 * they can talk to line by line. The classes undo their effects in their destructors: the folder
 * is removed, the variable restored, the child killed if not yet waited for. A ChildProcess joins
 * two pipes to the child's standard input and output; readLine buffers what arrives, and wait
 * collects the exit status once and remembers it.
 */
#include "support/TestEnvironment.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace tovi::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovi-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, null-terminated copy of the
    // pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = buffer.data();
}

TempDir::~TempDir() {
    // Errors go into ec instead of being thrown, since an exception leaving a destructor would end
    // the program.
    std::error_code ec;
    // Tests may leave read-only folders behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // The iterator enters a folder only on the next increment, so the rights added here arrive
        // in time to list it. Links are skipped because is_directory follows them and the change
        // would reach a folder outside this one.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& relative) const { return path_ + "/" + relative; }

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name, const std::string& value)
    : name_(std::move(name)) {
    const char* previous = std::getenv(name_.c_str());
    // Kept apart from the value so that a variable set to an empty string is restored as empty,
    // not unset.
    hadPrevious_ = previous != nullptr;
    // Copied now, because the setenv below may invalidate the pointer getenv returned.
    if (previous) previous_ = previous;
    ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
    if (hadPrevious_) {
        ::setenv(name_.c_str(), previous_.c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void writeFileMakingFolders(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeFile(path, content);
}

std::string configEntriesJson(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string text;
    for (const auto& entry : entries) {
        // Keys go in without escaping, so they must not hold quotes or backslashes. The pairs (a,
        // 1) and (b, true) give {"entries":[{"key":"a","value":1},{"key":"b","value":true}]}.
        text += std::string(text.empty() ? "" : ",") + "{\"key\":\"" + entry.first + "\",\"value\":" + entry.second + "}";
    }
    return "{\"entries\":[" + text + "]}";
}

bool isPresent(const std::string& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

// A file that cannot be opened reads as "", the same as an empty one; use isPresent to tell them
// apart.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

FILE* takeStandardOutput(const std::string& restGoesTo) {
    // The original output must be duplicated before dup2 replaces descriptor 1, or nothing would
    // still refer to it.
    const int ownFd = ::dup(STDOUT_FILENO);
    const int restFd = ::open(restGoesTo.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (ownFd < 0 || restFd < 0 || ::dup2(restFd, STDOUT_FILENO) < 0) return nullptr;
    ::close(restFd);
    // The stream is fully buffered when the output is a pipe, so the caller has to flush for a
    // waiting reader to see a line.
    return ::fdopen(ownFd, "w");
}

std::string helperPath(const std::string& name) {
    const char* dir = std::getenv("TOVI_TEST_HELPER_DIR");
#ifdef TOVI_TEST_HELPER_DIR
    // The environment variable wins; the compiled-in folder is only the fallback.
    if (!dir) dir = TOVI_TEST_HELPER_DIR;
#endif
    if (!dir) throw std::runtime_error("TOVI_TEST_HELPER_DIR is not set");
    return std::string(dir) + "/" + name;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    int out[2];
    int in[2];
    // Close-on-exec keeps the pipe ends out of the new program. The dup2 copies on descriptors 0
    // and 1 do not inherit the flag, so those two stay open.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Built before the fork, so the child allocates nothing between fork and exec. argv[0] must be
    // a path, as execv does not search PATH.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // If execv fails, _exit ends the child without running the parent's exit handlers or flushing
    // its copied buffers, and wait() returns 127.
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(in[0], STDIN_FILENO);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    stdoutFd_ = out[0];
    stdinFd_ = in[1];
}

ChildProcess::~ChildProcess() {
    // Once the child has been waited for, its pid may belong to another process, so no signal is
    // sent then.
    if (!waited_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    if (stdoutFd_ >= 0) ::close(stdoutFd_);
    if (stdinFd_ >= 0) ::close(stdinFd_);
}

std::string ChildProcess::readLine(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The buffer is searched before the clock is checked, so a line already received is
        // returned even with a zero time-out. If one read brings "ab\ncd", this call returns
        // "ab\n" and "cd" waits for the next.
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl + 1);
            buffer_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        struct pollfd pfd = {stdoutFd_, POLLIN, 0};
        int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
        // A time-out or an interrupted poll goes back to the deadline check, which decides whether
        // to go on.
        if (rc <= 0) continue;
        char chunk[256];
        ssize_t n = ::read(stdoutFd_, chunk, sizeof(chunk));
        if (n <= 0) return "";
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

void ChildProcess::writeLine(const std::string& line) {
    // A child that has already gone must fail the test, not kill the test program.
    static const bool ignored = (::signal(SIGPIPE, SIG_IGN), true);
    (void)ignored;
    std::string data = line + "\n";
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        // A pipe may take only part of the data, so the loop continues from the first unwritten
        // byte.
        ssize_t n = ::write(stdinFd_, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Has no time-out, and the child's standard input stays open until the destructor, so a child that
// reads to end of input would never finish here.
int ChildProcess::wait() {
    if (waited_) return status_;
    int status = 0;
    // A signal handled by the test program can interrupt waitpid; only that failure is retried.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
}

}  // namespace tovi::test
