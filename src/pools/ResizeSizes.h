// What a resize in place asks for, and what it came to: the block must hold at least `least`
// bytes and takes up to `most` where the room it lies in allows, so that a caller growing a
// buffer step by step need not come back at every step.
#pragma once

#include <cstdint>

namespace zindle {

struct ResizeSizes {
    std::uint32_t least = 0;
    std::uint32_t most = 0;  // at least `least`
    // Set by a resize that is done: the size the block had, and the one it has now.
    std::uint32_t oldSize = 0;
    std::uint32_t newSize = 0;
};

}  // namespace zindle
