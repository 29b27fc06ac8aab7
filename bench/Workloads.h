// The workloads, registered at run time so that a slow checking allocator can be given
// smaller live sets than the others.
#pragma once

#include <cstddef>

namespace zindle::bench {

struct WorkloadLimits {
    // Live sets and idle-pool set-ups above this many blocks are not registered.
    std::size_t maxLiveBlocks = 1000000;
    // Largest block of the allocate/release pairs.
    std::size_t maxPairSize = 1048576;
};

void RegisterWorkloads(const WorkloadLimits& limits);

}  // namespace zindle::bench
