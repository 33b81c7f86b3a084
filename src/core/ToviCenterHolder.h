#pragma once

#include <memory>

#include "tovi/ToviLogMediator.h"

// Process-wide state behind ToviCenter's static getters. The SDK centre installs its log mediator
// when it starts and clears it at the first step of its shutdown.
class ToviCenterHolder {
public:
    // A counted reference, so a logger cleared by another thread meanwhile stays alive for the call.
    static std::shared_ptr<ToviLogMediator> logger();
    // Installs (or, with null, clears) the logger. A replaced mediator is kept until the process ends,
    // because ToviCenter::logger() may have handed out its raw address.
    static void setLogger(const std::shared_ptr<ToviLogMediator>& logger);
};
