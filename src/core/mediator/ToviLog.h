#pragma once

#include "core/ToviCenterHolder.h"
#include "core/util/ToviFormat.h"
#include "tovi/VELKLogProtocol.h"

namespace tovi {

// Logs through the running SDK centre's log mediator; does nothing (and formats nothing) without one.
template <typename... Args>
void logLine(VELKLogLevel level, const char* file, int line, const char* function, std::string_view formatText,
             const Args&... args) {
    std::shared_ptr<ToviLogMediator> logger = ToviCenterHolder::logger();
    if (!logger) {
        return;
    }
    logger->log(level, file, line, function, tovi::format(formatText, args...));
}

}  // namespace tovi

// TOVI_LOG(VELKLogLevel::Error, "ToviFileHelper::removeFolder", "Filesystem error: {}", text);
#define TOVI_LOG(level, function, ...) ::tovi::logLine((level), __FILE__, __LINE__, (function), __VA_ARGS__)
