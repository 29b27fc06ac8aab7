/*
 * Consistency checks that walk a pool's own records, recompute its counts from them and compare
 * the two. Each returns null for a sound pool, or a fixed text naming the first mismatch it meets.
 * They take no lock, so the pool must not change during a walk.
 */
#include "pools/PoolChecks.h"

namespace zindle {

const char* FixedPoolProblem(const FixedSizePool& pool) {
    std::uint32_t used = 0;
    std::uint64_t bytes = 0;
    for (std::uint32_t slot = 0; slot < pool.SlotCount(); ++slot) {
        const std::uint32_t entry = pool.SlotEntryForTesting(slot);
        if (entry != 0) {
            if ((entry & 1) == 0)
                return "a used slot without its in-use flag";
            ++used;
            // The size sits above the in-use bit, so halving drops the flag: an entry of 49 is a
            // used slot of 24 bytes. A pending slot still counts as used, with its mark masked out
            // of the size.
            bytes += (entry & ~FixedSizePool::kPendingBit) / 2;
        }
        if (pool.SlotMarkedFreeForTesting(slot) != (entry == 0))
            return "the free-slot bitmap disagrees with the slot table";
    }
    if (used != pool.SlotsUsed() || bytes != pool.BytesUsed())
        return "the pool's counts disagree with its slot table";
    if (pool.SearchStartForTesting() >= pool.SlotCount())
        return "the search start lies past the last slot";
    return nullptr;
}

const char* VariablePoolProblem(const VariableSizePool& pool) {
    constexpr std::uint32_t kSlots = VariableSizePool::kSlotCount;
    std::uint32_t slot = 0;
    std::uint32_t previousLength = 0;
    bool previousFree = false;
    std::uint32_t used = 0;
    std::uint64_t bytes = 0;
    std::uint32_t longestFree = 0;
    while (slot < kSlots) {
        const SlotMapEntry& entry = pool.SlotEntryForTesting(slot);
        if (!entry.RunStart())
            return "a slot that starts no run where one should start";
        const std::uint32_t length = entry.RunLength();
        // A zero length would keep the walk on this slot forever, and a run past the end would
        // send the inner loop outside the table.
        if (length == 0 || slot + length > kSlots)
            return "a run of no slots or past the last slot";
        // The first run must link to length 0. With runs of 3 and then 5 slots, the run at slot 3
        // must hold 3 and the one at slot 8 must hold 5.
        if (entry.PrevRunLength() != previousLength)
            return "a run's link to the run before it is wrong";
        if (!entry.InUse() && previousFree)
            return "two free runs side by side";
        for (std::uint32_t inner = slot + 1; inner < slot + length; ++inner) {
            if (pool.SlotEntryForTesting(inner).RunStart())
                return "a run starts inside another";
        }
        if (entry.InUse()) {
            used += length;
            bytes += entry.RequestedSize() & ~SlotMapEntry::kPendingBit;
        } else if (length > longestFree) {
            longestFree = length;
        }
        previousFree = !entry.InUse();
        previousLength = length;
        slot += length;
    }
    if (used != pool.SlotsUsed() || bytes != pool.BytesUsed())
        return "the pool's counts disagree with its runs";
    // The longest free run must be found by both searches, and one slot more must fit nowhere in
    // either. In a full pool longestFree is 0, which is skipped, and longestFree + 1 asks for a
    // single slot.
    for (std::uint32_t length : {1u, 2u, 61u, longestFree, longestFree + 1}) {
        if (length != 0 && pool.FirstFitForTesting(length) != pool.FirstFitByWalkForTesting(length))
            return "the first-fit index disagrees with the walk of runs";
    }
    return nullptr;
}

const char* XLPoolProblem(const XLSizePool& pool) {
    std::uint64_t region = 0;
    std::uint64_t bytes = 0;
    std::uint32_t count = 0;
    for (const XLItem& item : pool.ItemsForTesting()) {
        region += item.committedSize;
        bytes += item.size;
        ++count;
        std::uint32_t size = 0;
        if (pool.QuerySize(item.address, &size) != PoolResult::Intact || size != item.size)
            return "an item is not found at its own address";
        // An item with a committedSize of 0 is exempt, and adds nothing to the region sum.
        if (item.committedSize != 0 && item.committedSize < item.size)
            return "an item's region is smaller than its size";
    }
    if (count != pool.ItemCount() || region != pool.TotalRegionSize() ||
        bytes != pool.TotalBytesUsed()) {
        return "the pool's sums disagree with its items";
    }
    return nullptr;
}

}  // namespace zindle
