#pragma once

#include <cstdint>

// How a processor chain hands on from one step to the next.
enum class ToviProcessorRunMode : int32_t {
    Sync = 0,   // each next step runs at once, nested in the thread that finished the previous one
    Async = 1,  // each next step goes through the pool operation of its thread kind
};
