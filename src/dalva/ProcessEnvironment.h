#pragma once

#include <optional>
#include <string>

#include "dalva/IEnvironment.h"

namespace dalva {

// The default environment: the process's own variables.
class ProcessEnvironment : public IEnvironment {
public:
    // The variable's value (empty when set to nothing); nullopt when it is not set.
    std::optional<std::string> Get(const std::string& name) override;
};

}  // namespace dalva
