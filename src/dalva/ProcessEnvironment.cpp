#include "dalva/ProcessEnvironment.h"

#include "platform/Platform.h"

namespace dalva {

std::optional<std::string> ProcessEnvironment::Get(const std::string& name) {
    bool isSet = false;
    std::string value = tovi::platform::environmentVariable(name, &isSet);
    if (!isSet) return std::nullopt;
    return value;
}

}  // namespace dalva
