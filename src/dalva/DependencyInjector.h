#pragma once

#include <memory>

#include "dalva/IEnvironment.h"
#include "dalva/ILog.h"
#include "dalva/ITransport.h"

namespace dalva {

// What a service is given at Init. Empty members take the defaults: no log, HTTP(S) through the
// library's own client, the process environment.
struct DependencyInjector {
    std::shared_ptr<ILog> log;
    std::shared_ptr<ITransport> transport;
    std::shared_ptr<IEnvironment> environment;
};

}  // namespace dalva
