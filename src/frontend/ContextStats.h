// Per-context statistics and the snapshot of them that the report reads.
#pragma once

#include <cstdint>

#include "log/ContextNames.h"
#include "methods/MethodTable.h"
#include "pools/UsageCounters.h"

namespace zindle {

using ContextId = std::int32_t;

// Requests with a context of 130 or more (or below 0) are counted as unknown memory.
inline constexpr ContextId kUnknownContext = kUnknownContextId;

// The counters of one context, of the same type as every method keeps them in; they only
// grow while the library is loaded. bytesAllocated sums the sizes of nonzero requests,
// failed ones too; bytesReleased the sizes of released blocks, as far as the method knows.
using ContextStats = UsageCounters;

struct StatisticsSnapshot {
    AllocationMethod method = kMethodCrtHeap;
    ContextStats contexts[kContextCount];
};

}  // namespace zindle
