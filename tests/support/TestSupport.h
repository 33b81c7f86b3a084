#pragma once

// Fixtures shared by the tests: a logger that records every line it receives and a scope that
// installs it as the library's logger; files and processes come from TestEnvironment.h.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/TestEnvironment.h"
#include "tovi/VELKLogProtocol.h"

namespace tovi::test {

struct LoggedLine {
    VELKLogLevel level;
    std::string tag;
    std::string file;
    std::string function;
    int line;
    std::string message;
};

class RecordingLogger : public VELKLogProtocol {
public:
    void log(VELKLogLevel level, const std::string& tag, const char* file, const char* function, int line,
             const std::string& message, ...) override;
    void setLogLevel(VELKLogLevel) override {}
    void flushLog() override {}

    std::vector<LoggedLine> lines() const;
    std::vector<std::string> messages() const;
    // Messages at the given level only.
    std::vector<std::string> messages(VELKLogLevel level) const;
    bool contains(const std::string& message) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<LoggedLine> lines_;
};

// Installs a RecordingLogger as ToviCenter::logger() for the scope's life.
class ScopedLogger {
public:
    ScopedLogger();
    ~ScopedLogger();
    ScopedLogger(const ScopedLogger&) = delete;
    ScopedLogger& operator=(const ScopedLogger&) = delete;

    RecordingLogger& operator*() { return *logger_; }
    RecordingLogger* operator->() { return logger_.get(); }

private:
    std::shared_ptr<RecordingLogger> logger_;
};

}  // namespace tovi::test
