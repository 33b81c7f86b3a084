#pragma once

#include <cstdint>
#include <string>

namespace dalva {

// Where a service writes its log lines. Levels: 0 verbose, 1 debug, 2 info, 3 warn, 4 error,
// 5 fatal. Lines carry keys, paths and codes, never values, device ids or property values.
class ILog {
public:
    virtual ~ILog();
    virtual void Log(int32_t level, const std::string& text) = 0;
};

}  // namespace dalva
