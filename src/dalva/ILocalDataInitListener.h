#pragma once

#include <cstdint>

namespace dalva {

// Hears once that the local data has been loaded: 0 when it was read (or there was none yet),
// non-zero when the file was unreadable or corrupt and the data starts empty.
class ILocalDataInitListener {
public:
    virtual ~ILocalDataInitListener();
    virtual void OnLocalDataInitComplete(int32_t errorCode) = 0;
};

}  // namespace dalva
