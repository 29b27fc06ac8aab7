// What the requests that a caller counts under one slot have asked for and given back, and
// how such counters are kept without a lock: each set of slots has one writer at a time (the
// thread that owns it), which raises a counter with a relaxed load and store, plain moves on
// the targets; any thread sums them with relaxed loads, so a sum taken while requests run
// reads every counter whole, and one taken while none runs is exact. A set that several
// threads write at once is raised with atomic additions instead.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "support/Inline.h"
#include "support/RelaxedWord.h"

namespace zindle {

struct UsageCounters {
    std::uint64_t bytesAllocated = 0;  // raised by each request's size, served or not
    std::uint64_t bytesReleased = 0;   // raised by each released block's size
    std::uint64_t allocationCount = 0;
    std::uint64_t releaseCount = 0;
};

// Slots that no request is counted under.
inline constexpr std::uint32_t kNotCounted = 0xFFFFFFFFu;

// Raised by the set's only writer.
ZINDLE_ALWAYS_INLINE void CountOwnAllocation(UsageCounters& c, std::uint64_t size) {
    StoreRelaxed(c.bytesAllocated, c.bytesAllocated + size);
    StoreRelaxed(c.allocationCount, c.allocationCount + 1);
}
ZINDLE_ALWAYS_INLINE void CountOwnRelease(UsageCounters& c, std::uint64_t size) {
    StoreRelaxed(c.bytesReleased, c.bytesReleased + size);
    StoreRelaxed(c.releaseCount, c.releaseCount + 1);
}
ZINDLE_ALWAYS_INLINE void CountOwnUnsizedRelease(UsageCounters& c) {
    StoreRelaxed(c.releaseCount, c.releaseCount + 1);
}

// Raised by any of the set's writers (the compiler's own atomic additions, as in
// support/RelaxedWord.h).
ZINDLE_ALWAYS_INLINE void CountSharedAllocation(UsageCounters& c, std::uint64_t size) {
    __atomic_fetch_add(&c.bytesAllocated, size, __ATOMIC_RELAXED);
    __atomic_fetch_add(&c.allocationCount, 1, __ATOMIC_RELAXED);
}
ZINDLE_ALWAYS_INLINE void CountSharedRelease(UsageCounters& c, std::uint64_t size) {
    __atomic_fetch_add(&c.bytesReleased, size, __ATOMIC_RELAXED);
    __atomic_fetch_add(&c.releaseCount, 1, __ATOMIC_RELAXED);
}
ZINDLE_ALWAYS_INLINE void CountSharedUnsizedRelease(UsageCounters& c) {
    __atomic_fetch_add(&c.releaseCount, 1, __ATOMIC_RELAXED);
}

// Adds `parts[0..slots)` to `sums[0..slots)`, read while their writers may be raising them.
void AddCounters(UsageCounters* sums, const UsageCounters* parts, std::uint32_t slots);

}  // namespace zindle
