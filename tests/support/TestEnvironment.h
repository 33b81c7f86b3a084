#pragma once

// Test fixtures that need nothing of the library: temporary folders, files, environment variables
// and child processes started by fork+exec.

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace tovi::test {

// A fresh folder under the system's temporary directory, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + relative
    std::string file(const std::string& relative) const;

private:
    std::string path_;
};

// An environment variable set for the scope's life; at its end the variable is what it was
// before, unset if it was unset. Set it only while no other thread of the process reads the
// environment.
class ScopedEnvironmentVariable {
public:
    ScopedEnvironmentVariable(std::string name, const std::string& value);
    ~ScopedEnvironmentVariable();
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

private:
    std::string name_;
    std::string previous_;
    bool hadPrevious_ = false;
};

void writeFile(const std::string& path, const std::string& content);
// writeFile, creating the file's folders first.
void writeFileMakingFolders(const std::string& path, const std::string& content);
// Whether anything, a dangling link too, is at the path.
bool isPresent(const std::string& path);
std::string readFile(const std::string& path);

// The body of a configuration answer (all.json, a scene): {"entries":[{"key":K,"value":V},...]} in
// the given order, each value already JSON text.
std::string configEntriesJson(const std::vector<std::pair<std::string, std::string>>& entries);

// Path of a helper program built from tests/helpers/NAME.cpp.
std::string helperPath(const std::string& name);

// For a helper program whose standard output carries only its own lines: points descriptor 1 at
// the file at restGoesTo (appended to; made owner-only when missing), so whatever else the process
// prints lands there, and returns a stream on the standard output the process had. Null when a
// step fails.
FILE* takeStandardOutput(const std::string& restGoesTo);

// A child process started with fork+exec; its standard output is read through a pipe.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();  // kills the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads the child's output up to and including the next newline; "" at its end or after the
    // time-out (milliseconds).
    std::string readLine(int timeoutMs = 10000);
    // Writes a line to the child's standard input.
    void writeLine(const std::string& line);
    // Waits for the child and returns its exit status (-1 when killed by a signal).
    int wait();
    int pid() const { return pid_; }

private:
    int pid_ = -1;
    int stdoutFd_ = -1;
    int stdinFd_ = -1;
    std::string buffer_;
    bool waited_ = false;
    int status_ = -1;
};

}  // namespace tovi::test
