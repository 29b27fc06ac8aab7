// Counters a caller of the pool manager wants raised inside the same critical section as the
// pool operation, so that one lock covers both and a copy taken under that lock sees the
// counters and the pools in step.
#pragma once

#include <cstdint>

namespace zindle {

struct UsageTally {
    std::uint64_t* bytes;   // raised by the request's size (allocation) or the block's size
    std::uint64_t* blocks;  // raised by one
};

}  // namespace zindle
