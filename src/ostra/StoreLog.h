#pragma once

// The store's own leveled log. Messages below the process-wide level are dropped at the cost of one
// comparison; the rest go to the installed handler or, without one, to standard output as
// "[L] <unit:line::operation> message".

#include <cstdint>
#include <string>

namespace ostra {

enum class StoreLogLevel : int32_t { Debug = 0, Info = 1, Warning = 2, Error = 3, None = 4 };

using StoreLogHandler = void (*)(StoreLogLevel level, const char* unit, int line, const char* operation,
                                 const std::string& message);

// Both are process-wide and may be replaced at any time (read atomically by every message).
void setStoreLogLevel(StoreLogLevel level);
StoreLogLevel storeLogLevel();
// nullptr removes the handler: messages then go to standard output.
void setStoreLogHandler(StoreLogHandler handler);

// "D", "I", "W", "E", "N"; any other value gives "N".
const char* storeLogLevelLetter(StoreLogLevel level);

// The part after the last '/', or after the last '\' when there is no '/'; the whole path otherwise.
const char* baseFileName(const char* path);

void writeStoreLog(StoreLogLevel level, const char* unit, const char* operation, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

}  // namespace ostra

// OSTRA_LOG(level, unit, operation, format, ...): the call site's line is supplied here.
#define OSTRA_LOG(level, unit, operation, ...) \
    ::ostra::writeStoreLog((level), (unit), (operation), __LINE__, __VA_ARGS__)
