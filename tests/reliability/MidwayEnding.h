#pragma once

// The three ways a test ends a load that is under way: its download is cancelled, its facade is
// destroyed, or the SDK stops.

#include <string>

#include "reliability/FaultWorld.h"

namespace tovi::test::faults {

enum class MidwayEnding { Cancel, Destroy, StopSdk };

inline void endMidway(MidwayEnding ending, Tovi& tovi, FaultWorld& world, const std::string& resId) {
    switch (ending) {
        case MidwayEnding::Cancel:
            tovi.cancelDownloadWithId(resId);
            break;
        case MidwayEnding::Destroy:
            tovi.Destroy();
            break;
        case MidwayEnding::StopSdk:
            world.stop();
            break;
    }
}

}  // namespace tovi::test::faults
