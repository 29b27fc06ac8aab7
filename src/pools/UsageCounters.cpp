#include "pools/UsageCounters.h"

#include <memory>
#include <new>
#include <type_traits>

namespace zindle {

UsageLedger::~UsageLedger() {
    static_assert(std::is_trivially_destructible_v<UsageCounters>,
                  "only the slots' storage is returned");
    delete[] storage;
}

bool UsageLedger::Make(std::uint32_t shardCount, std::uint32_t slotCount) {
    if (slotCount == 0 || shardCount == 0)
        return true;
    constexpr std::size_t kSlotsPerLine = kLineSize / sizeof(UsageCounters);
    static_assert(kLineSize % sizeof(UsageCounters) == 0, "slots must tile a line");
    const std::size_t lineStride = (slotCount + kSlotsPerLine - 1) / kSlotsPerLine * kSlotsPerLine;
    const std::size_t count = std::size_t{shardCount} * lineStride;
    // Plain storage aligned by hand: an aligned allocation each time the library loads
    // leaves the C library's heap with gaps that it does not give back.
    const std::size_t bytes = count * sizeof(UsageCounters);
    std::size_t room = bytes + kLineSize;
    storage = new (std::nothrow) unsigned char[room];
    if (storage == nullptr)
        return false;
    void* start = storage;
    block = static_cast<UsageCounters*>(std::align(kLineSize, bytes, start, room));
    std::uninitialized_value_construct_n(block, count);
    shards = shardCount;
    slots = slotCount;
    stride = lineStride;
    return true;
}

void UsageLedger::Sum(UsageCounters* out) const {
    for (std::uint32_t slot = 0; slot < slots; ++slot) {
        UsageCounters sum;
        for (std::uint32_t shard = 0; shard < shards; ++shard) {
            const UsageCounters& part = Shard(shard)[slot];
            sum.bytesAllocated += part.bytesAllocated;
            sum.bytesReleased += part.bytesReleased;
            sum.allocationCount += part.allocationCount;
            sum.releaseCount += part.releaseCount;
        }
        out[slot] = sum;
    }
}

}  // namespace zindle
