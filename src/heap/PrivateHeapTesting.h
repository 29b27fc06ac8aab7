// What the private heap's tests read of its state.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace zindle::platform {

struct PrivateHeapFigures {
    std::uint32_t dedicatedOwners = 0;  // owners made for threads of their own
    std::uint32_t dedicatedBound = 0;
    std::uint32_t chunks = 0;
    std::uint32_t residentFreeSpans = 0;   // free, their pages kept
    std::uint32_t discardedFreeSpans = 0;  // free, their pages given back to the system
};

// Read under the heap's structure lock.
PrivateHeapFigures PrivateHeapFiguresForTesting(PrivateHeap* heap);

}  // namespace zindle::platform
