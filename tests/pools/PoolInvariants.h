// Checks of each pool kind's bookkeeping against itself, for the pool tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "pools/FixedSizePool.h"
#include "pools/VariableSizePool.h"

namespace zindle::testing {

// slotsUsed and bytesUsed agree with the slot table, and the free-slot bitmap with both.
inline ::testing::AssertionResult FixedPoolIsSound(const FixedSizePool& pool) {
    std::uint32_t used = 0;
    std::uint64_t bytes = 0;
    for (std::uint32_t slot = 0; slot < pool.SlotCount(); ++slot) {
        const std::uint32_t entry = pool.SlotEntryForTesting(slot);
        if (entry != 0) {
            if ((entry & 1) == 0)
                return ::testing::AssertionFailure() << "flag off at " << slot;
            ++used;
            bytes += entry / 2;
        }
        if (pool.SlotMarkedFreeForTesting(slot) != (entry == 0)) {
            return ::testing::AssertionFailure() << "bitmap disagrees at slot " << slot;
        }
    }
    if (used != pool.SlotsUsed() || bytes != pool.BytesUsed()) {
        return ::testing::AssertionFailure()
               << "counts " << pool.SlotsUsed() << "/" << pool.BytesUsed() << ", table " << used
               << "/" << bytes;
    }
    return ::testing::AssertionSuccess();
}

// Runs tile the slots, prevRunLength links them, no two free runs touch, sums agree, and
// the first-fit index answers as the walk of runs does.
inline ::testing::AssertionResult VariablePoolIsSound(const VariableSizePool& pool) {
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
            return ::testing::AssertionFailure() << "no run at " << slot;
        const std::uint32_t length = entry.RunLength();
        if (length == 0 || slot + length > kSlots) {
            return ::testing::AssertionFailure() << "bad length " << length << " at " << slot;
        }
        if (entry.PrevRunLength() != previousLength) {
            return ::testing::AssertionFailure()
                   << "prevRunLength " << entry.PrevRunLength() << " at " << slot << ", expected "
                   << previousLength;
        }
        if (!entry.InUse() && previousFree) {
            return ::testing::AssertionFailure() << "free neighbours at " << slot;
        }
        for (std::uint32_t inner = slot + 1; inner < slot + length; ++inner) {
            if (pool.SlotEntryForTesting(inner).RunStart()) {
                return ::testing::AssertionFailure() << "run start inside a run at " << inner;
            }
        }
        if (entry.InUse()) {
            used += length;
            bytes += entry.requestedSize;
        } else if (length > longestFree) {
            longestFree = length;
        }
        previousFree = !entry.InUse();
        previousLength = length;
        slot += length;
    }
    if (used != pool.SlotsUsed() || bytes != pool.BytesUsed()) {
        return ::testing::AssertionFailure() << "counts disagree with the runs";
    }
    for (std::uint32_t length : {1u, 2u, 6u, 61u, 257u, longestFree, longestFree + 1}) {
        if (length == 0)
            continue;
        if (pool.FirstFitForTesting(length) != pool.FirstFitByWalkForTesting(length)) {
            return ::testing::AssertionFailure() << "first-fit index disagrees for " << length;
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace zindle::testing
