/*
 * Totals are raised by plain additions, so no other thread may touch `sums` meanwhile, and one
 * slot's four fields may stem from different moments while writers run.
 */
#include "pools/UsageCounters.h"

namespace zindle {

void AddCounters(UsageCounters* sums, const UsageCounters* parts, std::uint32_t slots) {
    for (std::uint32_t slot = 0; slot < slots; ++slot) {
        const UsageCounters& part = parts[slot];
        sums[slot].bytesAllocated += LoadRelaxed(part.bytesAllocated);
        sums[slot].bytesReleased += LoadRelaxed(part.bytesReleased);
        sums[slot].allocationCount += LoadRelaxed(part.allocationCount);
        sums[slot].releaseCount += LoadRelaxed(part.releaseCount);
    }
}

}  // namespace zindle
