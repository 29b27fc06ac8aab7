/*
 * Checks a pool that serves blocks of varying size from one 4 MB region cut into 1024-byte slots,
 * with 8 guard bytes on either side of the caller's bytes. The tests build a pool through
 * MakePool, allocate and release, then compare block addresses, slot entries and usage counters
 * with figures worked out by hand. Placement is tried first at the rover, the slot where the last
 * quick placement ended, and falls back to the first run that fits.
 */
#include "pools/VariableSizePool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "platform/target.h"

#include "pools/PoolInvariants.h"

namespace zindle {
namespace {

using testing::VariablePoolIsSound;

// The pool goes back through DestroyRegionPool instead of delete, and this happens even when an
// ASSERT leaves the test early.
struct PoolDeleter {
    void operator()(VariableSizePool* pool) const { DestroyRegionPool(pool); }
};
using PoolPtr = std::unique_ptr<VariableSizePool, PoolDeleter>;

PoolPtr MakePool() {
    PoolPtr pool(VariableSizePool::Create());
    // An ASSERT macro returns without a value, which a function returning a PoolPtr can't do, so
    // this only records the failure.
    EXPECT_NE(pool, nullptr);
    return pool;
}

// The request that takes exactly `slots` slots.
std::uint32_t SizeForSlots(std::uint32_t slots) {
    // The two guards take 16 bytes: 6 slots give 6144 - 16 = 6128, and one byte more would need a
    // seventh slot. The count must be at least 1, since 0 would wrap round to a huge size.
    return slots * 1024 - 16;
}

// Takes off the 8-byte front guard before dividing, so a block at offset 6152 gives 6144 / 1024 =
// slot 6. The block must come from this pool.
std::uint32_t SlotOf(const VariableSizePool& pool, const void* block) {
    return static_cast<std::uint32_t>(
        (static_cast<const unsigned char*>(block) - 8 - pool.RegionStart()) / 1024);
}

TEST(VariableSizePoolTest, FreshPoolIsOneFreeRun) {
    PoolPtr pool = MakePool();
    EXPECT_EQ(pool->SlotEntryForTesting(0).bits, 0x4002u);
    EXPECT_EQ(pool->RegionSize(), 4194304u);
    EXPECT_EQ(pool->SlotSize(), 1024u);
    EXPECT_TRUE(VariablePoolIsSound(*pool));
}

TEST(VariableSizePoolTest, RequestsTakeWholeSlotsWithTheirGuards) {
    struct Case {
        std::uint32_t size;
        std::uint32_t slots;  // 0: cannot be served
    };
    // The sizes sit at slot limits: 1008 + 16 fills one slot, 1009 + 16 spills into a second, and
    // 4194288 + 16 is the whole region. For 0xFFFFFFFF, adding 16 in 32 bits would wrap to 15 and
    // look like a one-slot request, yet it must be refused.
    const Case cases[] = {{0, 1},       {1008, 1},       {1009, 2},     {5104, 5},
                          {5105, 6},    {6000, 6},       {262143, 257}, {4194288, 4096},
                          {4194289, 0}, {0xFFFFFFFFu, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        PoolPtr pool = MakePool();
        void* block = pool->Allocate(c.size);
        if (c.slots == 0) {
            EXPECT_EQ(block, nullptr);
            EXPECT_EQ(pool->SlotsUsed(), 0u);
            continue;
        }
        ASSERT_EQ(block, pool->RegionStart() + 8);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % platform::kBlockAlignment, 0u);
        EXPECT_EQ(pool->SlotsUsed(), c.slots);
        EXPECT_EQ(pool->BytesUsed(), c.size);
        // The rear guard starts right after the requested bytes, not at the end of the slot, so an
        // overrun of a single byte already hits it.
        EXPECT_EQ(static_cast<unsigned char*>(block)[c.size], 0xDE);
        EXPECT_TRUE(VariablePoolIsSound(*pool));
    }
}

TEST(VariableSizePoolTest, BlocksGoBackToBackAndTheRoverSkipsAHole) {
    PoolPtr pool = MakePool();
    void* a = pool->Allocate(6000);
    void* b = pool->Allocate(6000);
    void* c = pool->Allocate(6000);
    EXPECT_EQ(a, pool->RegionStart() + 8);
    // 6000 + 16 bytes round up to 6 slots, or 6144 bytes, so the second block starts at 6144 + 8.
    EXPECT_EQ(b, pool->RegionStart() + 6152);
    EXPECT_EQ(c, pool->RegionStart() + 12296);
    EXPECT_EQ(pool->SlotsUsed(), 18u);
    EXPECT_EQ(pool->BytesUsed(), 18000u);
    EXPECT_EQ(pool->RoverForTesting(), 18);

    std::uint32_t size = 0;
    ASSERT_EQ(pool->Release(b, &size), PoolResult::Intact);
    EXPECT_EQ(size, 6000u);
    EXPECT_FALSE(pool->SlotEntryForTesting(6).InUse());
    EXPECT_EQ(pool->SlotEntryForTesting(6).RunLength(), 6u);
    EXPECT_EQ(SlotOf(*pool, pool->Allocate(6000)), 18u) << "the quick try wins over the hole";
    EXPECT_EQ(pool->RoverForTesting(), 24);
    EXPECT_TRUE(VariablePoolIsSound(*pool));
}

TEST(VariableSizePoolTest, RoverJoinedIntoAnEarlierRunFallsBackToFirstFit) {
    PoolPtr pool = MakePool();
    pool->Allocate(6000);
    pool->Allocate(6000);
    void* c = pool->Allocate(6000);
    std::uint32_t size = 0;
    ASSERT_EQ(pool->Release(c, &size), PoolResult::Intact);
    // The freed block held slots 12 to 17 and joined the free tail, so that run now starts at 12.
    // The rover still says 18, which is inside the run and no place to start a block.
    EXPECT_FALSE(pool->SlotEntryForTesting(18).RunStart());
    EXPECT_EQ(SlotOf(*pool, pool->Allocate(6000)), 12u);
    EXPECT_EQ(pool->RoverForTesting(), 18) << "first fit leaves the rover";
    // That split left a remainder exactly at the rover, so the quick try serves again.
    EXPECT_EQ(SlotOf(*pool, pool->Allocate(6000)), 18u);
    EXPECT_EQ(pool->RoverForTesting(), 24);
}

TEST(VariableSizePoolTest, ScatteredFreeSlotsCannotServeALongerRun) {
    PoolPtr pool = MakePool();
    // The four requests fill slots 0 to 59, 60, 61 to 100 and 101 to 4095. Slot 60 stays in use
    // and keeps the two holes from joining.
    void* sixty = pool->Allocate(SizeForSlots(60));
    pool->Allocate(SizeForSlots(1));
    void* forty = pool->Allocate(SizeForSlots(40));
    pool->Allocate(SizeForSlots(4096 - 101));
    std::uint32_t size = 0;
    ASSERT_EQ(pool->Release(sixty, &size), PoolResult::Intact);
    ASSERT_EQ(pool->Release(forty, &size), PoolResult::Intact);
    EXPECT_EQ(pool->FreeSlots(), 100u);
    EXPECT_EQ(pool->Allocate(SizeForSlots(61)), nullptr);
    EXPECT_EQ(pool->Allocate(SizeForSlots(101)), nullptr);
    // Only the hole of 60 is long enough for 41 slots. That leaves 19 free there, so the request
    // for 40 has to take the hole at 61.
    EXPECT_EQ(SlotOf(*pool, pool->Allocate(SizeForSlots(41))), 0u);
    EXPECT_EQ(SlotOf(*pool, pool->Allocate(SizeForSlots(40))), 61u);
    EXPECT_TRUE(VariablePoolIsSound(*pool));
}

TEST(VariableSizePoolTest, PointersThatAreNoLiveRunChangeNothing) {
    PoolPtr pool = MakePool();
    auto* block = static_cast<unsigned char*>(pool->Allocate(6000));
    auto* freed = static_cast<unsigned char*>(pool->Allocate(3000));
    std::uint32_t size = 0;
    ASSERT_EQ(pool->Release(freed, &size), PoolResult::Intact);
    const unsigned char* start = pool->RegionStart();
    struct Case {
        const void* pointer;
        PoolResult result;
    };
    // The live block holds slots 0 to 5 and the freed one held 6 to 8. Addresses inside the region
    // that aren't a live block's start give Corrupt; the byte before the region and the first one
    // after it give NotInPool.
    const Case cases[] = {
        {block + 1024, PoolResult::Corrupt}, {block + 1, PoolResult::Corrupt},
        {freed, PoolResult::Corrupt},        {start, PoolResult::Corrupt},
        {start - 1, PoolResult::NotInPool},  {start + 4194304, PoolResult::NotInPool},
    };
    for (const Case& c : cases) {
        size = 4321;
        EXPECT_EQ(pool->QuerySize(c.pointer, &size), c.result);
        EXPECT_EQ(pool->Release(const_cast<void*>(c.pointer), &size), c.result);
        EXPECT_EQ(size, 4321u);
        EXPECT_EQ(pool->SlotsUsed(), 6u);
        EXPECT_EQ(pool->BytesUsed(), 6000u);
    }
    EXPECT_EQ(pool->QuerySize(block, &size), PoolResult::Intact);
    EXPECT_EQ(size, 6000u);
}

TEST(VariableSizePoolTest, DamagedGuardIsCorruptButTheRunIsFreedAndJoined) {
    // Offset -1 is the last byte of the front guard; 6000 and 6007 are the first and last bytes of
    // the rear one.
    for (int offset : {-1, 6000, 6007}) {
        SCOPED_TRACE(offset);
        PoolPtr pool = MakePool();
        void* first = pool->Allocate(6000);
        auto* block = static_cast<unsigned char*>(pool->Allocate(6000));
        block[offset] ^= 0x10;
        std::uint32_t size = 0;
        EXPECT_EQ(pool->QuerySize(block, &size), PoolResult::Corrupt);
        size = 0;
        EXPECT_EQ(pool->Release(block, &size), PoolResult::Corrupt);
        EXPECT_EQ(size, 6000u);
        // The damaged run still joins the free tail: slots 6 to 4095 make 4090.
        EXPECT_EQ(pool->SlotEntryForTesting(6).RunLength(), 4090u);
        EXPECT_EQ(pool->Release(first, &size), PoolResult::Intact);
        EXPECT_EQ(pool->SlotEntryForTesting(0).bits, 0x4002u);
    }
}

// A random mix of requests and releases: after every step the runs are sound and the
// first-fit index agrees with the walk of runs; releasing the rest in any order leaves one
// free run.
TEST(VariableSizePoolTest, RandomWorkloadKeepsTheMapSoundAndEndsAsOneRun) {
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        PoolPtr pool = MakePool();
        std::vector<void*> live;
        for (int step = 0; step < 3000; ++step) {
            // Testing for an empty list first also keeps the modulo by live.size() below from
            // dividing by zero.
            if (live.empty() || random() % 100 < 55) {
                const std::uint32_t size = random() % 2 ? random() % 8000 : random() % 120000;
                // A full or too scattered pool may refuse a request; that is no failure here, but
                // the null must not join the live blocks.
                if (void* block = pool->Allocate(size))
                    live.push_back(block);
            } else {
                const std::size_t index = random() % live.size();
                std::uint32_t size = 0;
                ASSERT_EQ(pool->Release(live[index], &size), PoolResult::Intact);
                // The last pointer fills the gap, which also holds when the index is the last one.
                live[index] = live.back();
                live.pop_back();
            }
            ASSERT_TRUE(VariablePoolIsSound(*pool)) << "step " << step;
        }
        std::shuffle(live.begin(), live.end(), random);
        for (void* block : live) {
            std::uint32_t size = 0;
            ASSERT_EQ(pool->Release(block, &size), PoolResult::Intact);
        }
        // Only the low 16 bits are compared, so the higher bits may differ from a fresh pool's.
        EXPECT_EQ(pool->SlotEntryForTesting(0).bits & 0xFFFFu, 0x4002u);
        EXPECT_EQ(pool->SlotsUsed(), 0u);
        EXPECT_EQ(pool->BytesUsed(), 0u);
    }
}

}  // namespace
}  // namespace zindle
