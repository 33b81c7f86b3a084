#pragma once

// The test's side of one host process (tests/helpers/tovi_reliability_host.cpp): commands go to its
// standard input, replies ("@...") come back on its standard output. Every wait for a reply ends
// after a generous guard, so a hung host fails the test instead of hanging it.
//
// ProcessGate releases several hosts at once: each opens the gate's FIFO and blocks reading it; the
// test holds the only writer and closes it, which ends every reader's wait at the same moment.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestEnvironment.h"

namespace tovi::test {

class ProcessHost {
public:
    // Replies come within this long, or the host counts as hung. Several hosts contend for the
    // cross-process locks, which are retried a second apart, and the sanitizer builds are slow.
    static constexpr int kReplyGuardMs = 60000;

    struct Load {
        bool ok = false;
        int version = -1;
        std::string path;   // the model's local path; "-" when a success came without a model
        std::string error;  // "CODE TEXT" of a failure
    };

    explicit ProcessHost(const std::vector<std::string>& argv) : child_(argv) {}

    void send(const std::string& line) { child_.writeLine(line); }

    // The next reply that starts with "@" + word (other replies before it are skipped and kept in
    // the transcript); "" after the guard or at the host's end.
    std::string expect(const std::string& word) {
        for (;;) {
            std::string line = child_.readLine(kReplyGuardMs);
            if (line.empty()) return "";
            transcript_ += line;
            if (line.back() == '\n') line.pop_back();
            if (line.rfind("@" + word, 0) == 0) return line.substr(1);
        }
    }
    // Sends a command and returns its reply word's line.
    std::string ask(const std::string& line, const std::string& word) {
        send(line);
        return expect(word);
    }

    // Reads "@loaded" replies until "@loads-done"; false when the host hung or ended first.
    bool collectLoads(std::map<std::string, Load>* loads) {
        for (;;) {
            std::string line = child_.readLine(kReplyGuardMs);
            if (line.empty()) return false;
            transcript_ += line;
            if (line.rfind("@loads-done", 0) == 0) return true;
            if (line.rfind("@loads-hung", 0) == 0) return false;
            if (line.rfind("@loaded ", 0) != 0) continue;
            std::istringstream words(line.substr(8));
            std::string id, outcome;
            words >> id >> outcome;
            Load load;
            load.ok = outcome == "ok";
            if (load.ok) {
                std::string version;
                words >> version >> load.path;
                load.version = numberIn(version);
            } else {
                std::getline(words >> std::ws, load.error);
            }
            (*loads)[id] = load;
        }
    }

    // "@res ID VERSION PATH" replies: the version, or -1 for "none".
    static int versionIn(const std::string& reply) {
        std::istringstream words(reply);
        std::string word, id, version;
        words >> word >> id >> version;
        return numberIn(version);
    }
    static std::string pathIn(const std::string& reply) {
        std::istringstream words(reply);
        std::string word, id, version, path;
        words >> word >> id >> version >> path;
        return path;
    }
    // "@status ID NUMBER": the number, or -1.
    static int statusIn(const std::string& reply) {
        std::istringstream words(reply);
        std::string word, id;
        int status = -1;
        words >> word >> id >> status;
        return status;
    }

    // A decimal number, or -1 for anything else ("none", "-", "").
    static int numberIn(const std::string& word) {
        if (word.empty() || word.find_first_not_of("-0123456789") != std::string::npos) return -1;
        try {
            return std::stoi(word);
        } catch (const std::exception&) {
            return -1;
        }
    }

    // SIGKILL: the host gets no chance to finish anything.
    void kill() {
        ::kill(child_.pid(), SIGKILL);
        child_.wait();
    }
    // Asks the host to stop the library and end; its exit status (-1 when a signal ended it).
    int exit() {
        send("exit");
        return child_.wait();
    }

    // Every reply read so far, for failure messages.
    const std::string& transcript() const { return transcript_; }

private:
    ChildProcess child_;
    std::string transcript_;
};

// A command followed by the ids, each after a space.
inline std::string withIds(const std::string& command, const std::vector<std::string>& ids) {
    std::string line = command;
    for (const std::string& id : ids) line += " " + id;
    return line;
}

class ProcessGate {
public:
    explicit ProcessGate(const std::string& path) : path_(path) {
        if (::mkfifo(path_.c_str(), 0600) == 0) {
            // Read and write, so the open does not wait for a reader; close-on-exec, so no host
            // inherits a writer that would keep the gate shut.
            fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
        }
    }
    ~ProcessGate() { release(); }
    ProcessGate(const ProcessGate&) = delete;
    ProcessGate& operator=(const ProcessGate&) = delete;

    bool valid() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace tovi::test
