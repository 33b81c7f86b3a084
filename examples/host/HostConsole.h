#pragma once

// Where tovi-host writes. The terminal is the standard output the program was started with: bars
// and results go there, from the main thread only; problems go to the standard error it was
// started with. The log file takes the library's log lines (from any thread) and, since standard
// output and standard error themselves are moved onto the log, whatever the library prints there
// on its own (the key-value store's lines, the downloader's failures), so nothing is written over
// the bars.

#include <cstdio>
#include <memory>
#include <string>

namespace tovi::host {

// One log file, appended to with one write per line (safe from several threads at once).
class LogSink {
public:
    // Makes the file's folders and opens it for appending; false with problem set.
    bool open(const std::string& path, std::string* problem);
    ~LogSink();
    LogSink() = default;
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;

    void writeLine(const std::string& line);
    int fd() const { return fd_; }

private:
    int fd_ = -1;  // set once by open, before any other thread sees the sink
};

class HostConsole {
public:
    HostConsole() = default;
    ~HostConsole();
    HostConsole(const HostConsole&) = delete;
    HostConsole& operator=(const HostConsole&) = delete;

    // Keeps the current standard output and standard error for the host's own lines and moves both
    // onto the log.
    bool open(const LogSink& log, std::string* problem);
    // Whether the terminal is one (ANSI redraw) rather than a pipe or a file (plain lines).
    bool isTerminal() const { return isTerminal_; }
    // Text as it is, flushed.
    void write(const std::string& text);
    // The line and a newline.
    void print(const std::string& line) { write(line + "\n"); }
    // The line to the kept standard error, after what the terminal holds.
    void problem(const std::string& line);

private:
    std::FILE* terminal_ = nullptr;
    std::FILE* errors_ = nullptr;
    bool isTerminal_ = false;
};

}  // namespace tovi::host
