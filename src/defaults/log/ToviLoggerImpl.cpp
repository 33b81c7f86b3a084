#include "tovi/ToviLoggerImpl.h"

#include <utility>

ToviLoggerImpl::ToviLoggerImpl() : level_(VELKLogLevel::Verbose) {}
ToviLoggerImpl::ToviLoggerImpl(const ToviLoggerImpl& other) = default;
ToviLoggerImpl::ToviLoggerImpl(ToviLoggerImpl&& other) noexcept = default;
ToviLoggerImpl& ToviLoggerImpl::operator=(const ToviLoggerImpl& other) = default;
ToviLoggerImpl& ToviLoggerImpl::operator=(ToviLoggerImpl&& other) noexcept = default;
ToviLoggerImpl::~ToviLoggerImpl() = default;

bool ToviLoggerImpl::accepts(VELKLogLevel level, const std::string& message) const {
    return static_cast<int32_t>(level) >= static_cast<int32_t>(level_) && !message.empty();
}

void ToviLoggerImpl::log(VELKLogLevel level, const std::string& tag, const char* file, const char* function, int line,
                         const std::string& message, ...) {
    if (!accepts(level, message)) return;
    std::string entry = createLogEntry(level, tag, file, function, line, message);
    if (callback_) {
        callback_(static_cast<int>(level), entry);
    }
}

void ToviLoggerImpl::log(VELKLogLevel level, std::vector<std::string> tags, const char* file, const char* function,
                         int line, const std::string& message, ...) {
    if (!accepts(level, message)) return;
    std::string tag;
    for (const auto& t : tags) tag += t;
    // Through the table, so an override receives the joined tag.
    VELKLogProtocol& self = *this;
    self.log(level, tag, file, function, line, std::string(message));
}

void ToviLoggerImpl::setLogLevel(VELKLogLevel level) { level_ = level; }

void ToviLoggerImpl::flushLog() {}

void ToviLoggerImpl::SetLevelLogCallback(std::function<void(int, const std::string&)> callback) {
    callback_ = std::move(callback);
}

std::string ToviLoggerImpl::createLogEntry(VELKLogLevel level, const std::string& tag, const char* file,
                                           const char* function, int line, const std::string& message) {
    (void)file;  // not part of the line
    std::string entry = logLevelToString(level);
    entry += " | ";
    entry += tag;
    entry += " | ";
    entry += function ? function : "";
    entry += " | ";
    entry += std::to_string(line);
    entry += " | ";
    entry += message;
    return entry;
}

std::string ToviLoggerImpl::logLevelToString(VELKLogLevel level) {
    switch (static_cast<int32_t>(level)) {
        case 0: return "[Verbose]";
        case 1: return "[Debug]";
        case 2: return "[Info]";
        case 3: return "[Warn]";
        case 4: return "[Error\xE2\x9D\x8C]";
        case 5: return "[Fatal]";
        default: return "";
    }
}
