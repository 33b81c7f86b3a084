#pragma once

#include <optional>
#include <string>

namespace dalva {

// Where a service reads its environment variables (DALVA_BASE_URL).
class IEnvironment {
public:
    virtual ~IEnvironment();
    virtual std::optional<std::string> Get(const std::string& name) = 0;
};

}  // namespace dalva
