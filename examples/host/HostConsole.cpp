#include "HostConsole.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tovi::host {

bool LogSink::open(const std::string& path, std::string* problem) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::error_code error;
    if (!parent.empty()) std::filesystem::create_directories(parent, error);
    if (error) {
        *problem = "cannot make the folder of the log file " + path + ": " + error.message();
        return false;
    }
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        *problem = "cannot open the log file " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

LogSink::~LogSink() {
    if (fd_ >= 0) ::close(fd_);
}

void LogSink::writeLine(const std::string& line) {
    if (fd_ < 0) return;
    // One write per line: with O_APPEND, lines from several threads never mix.
    std::string text = line + "\n";
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd_, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        written += static_cast<size_t>(n);
    }
}

HostConsole::~HostConsole() {
    if (terminal_) std::fclose(terminal_);
    if (errors_) std::fclose(errors_);
}

namespace {

// A stream over a copy of the descriptor, which stays when the descriptor itself is moved.
std::FILE* keep(int fd, std::string* problem) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    std::FILE* stream = copy >= 0 ? ::fdopen(copy, "w") : nullptr;
    if (!stream) {
        *problem = std::string("cannot keep the standard streams: ") + std::strerror(errno);
        if (copy >= 0) ::close(copy);
    }
    return stream;
}

}  // namespace

bool HostConsole::open(const LogSink& log, std::string* problem) {
    // Whole lines from the library's own prints, so they do not break into the log's lines; set
    // before anything is written to standard output.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    terminal_ = keep(STDOUT_FILENO, problem);
    if (!terminal_) return false;
    errors_ = keep(STDERR_FILENO, problem);
    if (!errors_) return false;
    isTerminal_ = ::isatty(::fileno(terminal_)) == 1;
    std::fflush(stderr);
    if (::dup2(log.fd(), STDOUT_FILENO) < 0 || ::dup2(log.fd(), STDERR_FILENO) < 0) {
        *problem = std::string("cannot move the standard streams to the log: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void HostConsole::write(const std::string& text) {
    if (!terminal_) return;
    std::fwrite(text.data(), 1, text.size(), terminal_);
    std::fflush(terminal_);
}

void HostConsole::problem(const std::string& line) {
    if (terminal_) std::fflush(terminal_);
    std::FILE* stream = errors_ ? errors_ : stderr;
    std::fprintf(stream, "%s\n", line.c_str());
    std::fflush(stream);
}

}  // namespace tovi::host
