#pragma once

#include "tovi/ToviExport.h"
#include "tovi/ToviLogMediator.h"

// The library's process-wide entry.
class TOVI_EXPORT ToviCenter {
public:
    // The log mediator of the running SDK centre, or null while none runs. The pointer stays
    // valid for the life of the process, also after the centre has let it go.
    static ToviLogMediator* logger();
};
