/*
 * Names the modes for ToviRemoteResManager::loadTaskKey, which builds its Task and FetchConfig
 * keys from them; 9 gives "Lock".
 */
#include "core/load_manager/ToviLoadMode.h"

std::string ToviLoadMode::description() const {
    switch (value_) {
        case Update: return "Update";
        case RealTimeUpdate: return "RealTimeUpdate";
        case FetchConfig: return "FetchConfig";
        case Task: return "Task";
        case Preload: return "Preload";
        default: return "Lock";
    }
}
