#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tovi/ToviExport.h"
#include "tovi/VELKLogProtocol.h"

// Default logger: drops lines below a minimum level, formats the rest as
// "level | tag | function | line | message" and hands level and line to the host's callback.
class TOVI_EXPORT ToviLoggerImpl : public VELKLogProtocol {
public:
    ToviLoggerImpl();
    ToviLoggerImpl(const ToviLoggerImpl& other);
    ToviLoggerImpl(ToviLoggerImpl&& other) noexcept;
    ToviLoggerImpl& operator=(const ToviLoggerImpl& other);
    ToviLoggerImpl& operator=(ToviLoggerImpl&& other) noexcept;
    ~ToviLoggerImpl() override;

    void log(VELKLogLevel level, const std::string& tag, const char* file, const char* function, int line,
             const std::string& message, ...) override;
    // The tags are joined without a separator into one tag.
    void log(VELKLogLevel level, std::vector<std::string> tags, const char* file, const char* function, int line,
             const std::string& message, ...);
    void setLogLevel(VELKLogLevel level) override;
    void flushLog() override;

    // Set before the logger is injected; called from many threads at once afterwards.
    void SetLevelLogCallback(std::function<void(int, const std::string&)> callback);

    // The line the callback gets: "level | tag | function | line | message".
    std::string createLogEntry(VELKLogLevel level, const std::string& tag, const char* file, const char* function,
                               int line, const std::string& message);
    // "[Verbose]", "[Debug]", "[Info]", "[Warn]", "[Error❌]", "[Fatal]"; "" for any other value.
    static std::string logLevelToString(VELKLogLevel level);

private:
    bool accepts(VELKLogLevel level, const std::string& message) const;

    VELKLogLevel level_;
    std::function<void(int, const std::string&)> callback_;
};
