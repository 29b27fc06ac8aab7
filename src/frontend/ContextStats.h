// Per-context statistics and the snapshot of them that the report reads.
#pragma once

#include <cstdint>

#include "log/ContextNames.h"

namespace zindle {

using ContextId = std::int32_t;

// Requests with a context of 130 or more (or below 0) are counted as unknown memory.
inline constexpr ContextId kUnknownContext = 128;

using AllocationMethod = std::int32_t;
inline constexpr AllocationMethod kMethodCrtHeap = 0;
inline constexpr AllocationMethod kMethodPrivateHeap = 1;
inline constexpr AllocationMethod kMethodCustom = 2;

// The counters of one context; they only grow while the library is loaded.
struct ContextStats {
    std::uint64_t bytesAllocated = 0;  // requested sizes of nonzero requests, failed ones too
    std::uint64_t bytesReleased = 0;   // sizes of released blocks, as far as the method knows
    std::uint64_t allocationCount = 0;
    std::uint64_t releaseCount = 0;
};

struct StatisticsSnapshot {
    AllocationMethod method = kMethodCrtHeap;
    ContextStats contexts[kContextCount];
};

}  // namespace zindle
