// What the requests that a caller counts under one slot have asked for and given back. The
// pool manager keeps a set of slots per shard, raised inside the shard's critical section,
// so that requests served by different shards never share a counter; the sums are taken
// while every lock is held, in step with the pools.
#pragma once

#include <cstdint>

namespace zindle {

struct UsageCounters {
    std::uint64_t bytesAllocated = 0;  // raised by each request's size, served or not
    std::uint64_t allocationCount = 0;
    std::uint64_t bytesReleased = 0;  // raised by each released block's size
    std::uint64_t releaseCount = 0;
};

}  // namespace zindle
