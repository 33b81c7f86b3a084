#pragma once

#include <cstdint>
#include <string>

namespace dalva {

// What identifies the data a service serves. Only appId, targetFlag and environment choose the
// remote path and the local data file; the other fields are held for the caller.
struct DalvaConfig {
    DalvaConfig();

    std::string appKey;
    int32_t presetNumber;
    // 1: the application's own data ("app"), anything else the shared data ("common").
    int32_t targetFlag;
    std::string appId;
    // "" is the live environment ("online"), "1" the test environment ("test"); any other text
    // names an environment of its own.
    std::string environment;
    int32_t configNumber;
    std::string primaryDeviceId;
    std::string secondaryDeviceId;
    std::string appVersion;
    std::string systemVersion;
    int32_t configMode;
    bool configFlag;
};

}  // namespace dalva
