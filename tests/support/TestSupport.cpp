/*
 * Keeps log calls as LoggedLine records behind one mutex, so threads may log while a test reads;
 * lines and messages return copies. ScopedLogger shares its recorder with a ToviLogMediator, which
 * it installs through ToviCenterHolder.
 */
#include "support/TestSupport.h"

#include "core/ToviCenterHolder.h"

namespace tovi::test {

// The variadic arguments are left unread, so the message is stored as it came, with any
// placeholders unfilled.
void RecordingLogger::log(VELKLogLevel level, const std::string& tag, const char* file, const char* function,
                          int line, const std::string& message, ...) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Null becomes an empty string here, since a std::string must not be built from a null
    // pointer.
    lines_.push_back({level, tag, file ? file : "", function ? function : "", line, message});
}

std::vector<LoggedLine> RecordingLogger::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::vector<std::string> RecordingLogger::messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.message);
    return out;
}

std::vector<std::string> RecordingLogger::messages(VELKLogLevel level) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
        if (l.level == level) out.push_back(l.message);
    }
    return out;
}

bool RecordingLogger::contains(const std::string& message) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines_) {
        if (l.message == message) return true;
    }
    return false;
}

void RecordingLogger::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

ScopedLogger::ScopedLogger() : logger_(std::make_shared<RecordingLogger>()) {
    ToviCenterHolder::setLogger(std::make_shared<ToviLogMediator>(logger_));
}

// Sets null rather than an earlier logger, so these scopes are not to be nested.
ScopedLogger::~ScopedLogger() { ToviCenterHolder::setLogger(nullptr); }

}  // namespace tovi::test
