#pragma once

#include <cstdint>
#include <string>

#include "tovi/ToviExport.h"

enum class VELKLogLevel : int32_t {
    Verbose = 0,
    Debug = 1,
    Info = 2,
    Warn = 3,
    Error = 4,
    Fatal = 5,
};

// Injected logger. The library calls only log(), with the tag "[Tovi]", a formatted non-empty
// message and an empty variable argument list (the trailing ... is never read).
class TOVI_EXPORT VELKLogProtocol {
public:
    VELKLogProtocol() = default;
    VELKLogProtocol(const VELKLogProtocol&) {}
    VELKLogProtocol& operator=(const VELKLogProtocol&) { return *this; }
    virtual ~VELKLogProtocol() {}

    virtual void log(VELKLogLevel level, const std::string& tag, const char* file, const char* function,
                     int line, const std::string& message, ...) = 0;
    virtual void setLogLevel(VELKLogLevel level) = 0;
    virtual void flushLog() = 0;
};
