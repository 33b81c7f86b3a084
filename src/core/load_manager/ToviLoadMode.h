#pragma once

#include <cstdint>
#include <string>

// How a load treats local copies and the remote configuration. A 4-byte value passed by value; any
// value outside the table is named, and keyed, as Lock.
class ToviLoadMode {
public:
    enum Value : int32_t {
        Lock = 0,            // local copy first (pinned), then a silent refresh
        Update = 1,          // the latest
        RealTimeUpdate = 2,  // the configuration is always asked of the service
        FetchConfig = 3,     // the configuration only
        Task = 4,            // one task's item, local copy first, no refresh
        Preload = 5,         // download priority -1
    };

    constexpr ToviLoadMode(Value value = Lock) : value_(value) {}
    constexpr explicit ToviLoadMode(int32_t value) : value_(value) {}
    constexpr operator int32_t() const { return value_; }

    // "Lock", "Update", "RealTimeUpdate", "FetchConfig", "Task", "Preload"; "Lock" for any other value.
    std::string description() const;

private:
    int32_t value_;
};
