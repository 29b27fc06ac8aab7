/*
 * Checks a pool that cuts one region into equal slots and frames each block with guard bytes. A
 * block starts 8 bytes into its slot, behind the head guard, and the tail guard follows the
 * requested bytes directly; the tests compute addresses from that layout. They cover the choice of
 * slot size, the order in which slots are handed out, and what Release and QuerySize report for
 * damaged blocks and stray pointers. Tests make their own pools, so slot numbers and counters
 * start from nothing.
 */
#include "pools/FixedSizePool.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/target.h"

namespace zindle {
namespace {

// A pool is given up through DestroyRegionPool, not delete; as the deleter it also runs when a
// failed ASSERT leaves a test early.
struct PoolDeleter {
    void operator()(FixedSizePool* pool) const { DestroyRegionPool(pool); }
};
using PoolPtr = std::unique_ptr<FixedSizePool, PoolDeleter>;

// Create takes a class index, not a byte count, so sizes of one class give pools of the same
// shape: 17 and 48 both lead to 64-byte slots.
PoolPtr MakePool(std::uint32_t size) {
    PoolPtr pool(FixedSizePool::Create(FixedSizePool::SizeClassIndex(size)));
    EXPECT_NE(pool, nullptr);
    return pool;
}

// Undoes the block layout: with 64-byte slots a block at region start + 200 is in slot (200 - 8) /
// 64 = 3. The pointer must be a block of this pool.
std::uint32_t SlotOf(const FixedSizePool& pool, const void* block) {
    return static_cast<std::uint32_t>(
        (static_cast<const unsigned char*>(block) - 8 - pool.RegionStart()) / pool.SlotSize());
}

TEST(FixedSizePoolTest, SizeClassesGiveSlotSizeSlotCountAndRegion) {
    struct Case {
        std::uint32_t size, slotSize, slotCount, regionSize;
    };
    // The sizes sit on both sides of the class limits. The two guards take 16 bytes, so 16 just
    // fits a 32-byte slot while 17 needs 33 and moves to 64. Region size is slot size times slot
    // count, as in 8192 * 1024 = 8388608.
    const Case cases[] = {
        {0, 32, 2048, 65536},        {1, 32, 2048, 65536},        {16, 32, 2048, 65536},
        {17, 64, 2048, 131072},      {48, 64, 2048, 131072},      {49, 128, 2048, 262144},
        {112, 128, 2048, 262144},    {113, 256, 2048, 524288},    {496, 512, 2048, 1048576},
        {1008, 1024, 2048, 2097152}, {1009, 2048, 1024, 2097152}, {2000, 2048, 1024, 2097152},
        {4080, 4096, 1024, 4194304}, {4081, 8192, 1024, 8388608}, {5104, 8192, 1024, 8388608},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(FixedSizePool::SizeClass(c.size), c.slotSize);
        PoolPtr pool = MakePool(c.size);
        EXPECT_EQ(pool->SlotSize(), c.slotSize);
        EXPECT_EQ(pool->SlotCount(), c.slotCount);
        EXPECT_EQ(pool->RegionSize(), c.regionSize);
        EXPECT_TRUE(pool->MatchesSize(c.size));
        EXPECT_EQ(pool->SlotsUsed(), 0u);
        EXPECT_EQ(pool->BytesUsed(), 0u);
        // Blocks keep the target's block alignment, and the last slot's bytes are mapped.
        const auto block = reinterpret_cast<std::uintptr_t>(pool->Allocate(c.size));
        EXPECT_EQ(block % platform::kBlockAlignment, 0u);
        const_cast<unsigned char*>(pool->RegionStart())[c.regionSize - 1] = 1;
    }
}

TEST(FixedSizePoolTest, BlockIsFramedByGuardsAfterTheRequestedBytes) {
    PoolPtr pool = MakePool(5104);
    // The limit is on the request, not the slot: 5105 bytes and 16 of guards would fit in 8192,
    // yet the pool refuses. The refusal must use no slot, as the next block is expected in the
    // first one.
    EXPECT_EQ(pool->Allocate(5105), nullptr);
    auto* block = static_cast<unsigned char*>(pool->Allocate(5104));
    ASSERT_EQ(block, pool->RegionStart() + 8);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(block[i - 8], 0xCE);
        EXPECT_EQ(block[5104 + i], 0xDE);
    }
    EXPECT_EQ(block[5112], 0) << "the rest of the slot is untouched";
    std::uint32_t size = 0;
    EXPECT_EQ(pool->QuerySize(block, &size), PoolResult::Intact);
    EXPECT_EQ(size, 5104u);
}

TEST(FixedSizePoolTest, HandsOutEverySlotThenRefuses) {
    // One size from each slot count: 16 bytes gives 2048 slots, 5000 bytes gives 1024.
    for (std::uint32_t request : {16u, 5000u}) {
        PoolPtr pool = MakePool(request);
        for (std::uint32_t i = 0; i < pool->SlotCount(); ++i) {
            void* block = pool->Allocate(request);
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(SlotOf(*pool, block), i);
        }
        EXPECT_EQ(pool->Allocate(request), nullptr);
        EXPECT_EQ(pool->SlotsUsed(), pool->SlotCount());
        // Counts requested bytes, not slot bytes: 5000 * 1024 = 5120000, although the slots span
        // 8388608.
        EXPECT_EQ(pool->BytesUsed(), request * pool->SlotCount());
    }
}

TEST(FixedSizePoolTest, SearchStartsAtTheLastReleasedSlotAndWraps) {
    PoolPtr pool = MakePool(20);
    std::vector<void*> blocks;
    for (int i = 0; i < 10; ++i)
        blocks.push_back(pool->Allocate(20));
    std::uint32_t size = 0;
    ASSERT_EQ(pool->Release(blocks[5], &size), PoolResult::Intact);
    EXPECT_EQ(pool->SearchStartForTesting(), 5u);
    EXPECT_EQ(SlotOf(*pool, pool->Allocate(20)), 5u);
    // The search still starts at 5, now taken again, and passes the live slots 6 to 9 before it
    // finds 10.
    EXPECT_EQ(SlotOf(*pool, pool->Allocate(20)), 10u);

    while (pool->Allocate(20) != nullptr) {
    }
    // The addresses are worked out by hand because the loop above dropped the pointers; 20 bytes
    // and the guards need 36, hence slots of 64.
    void* slot3 = const_cast<unsigned char*>(pool->RegionStart()) + 3 * 64 + 8;
    void* slot7 = const_cast<unsigned char*>(pool->RegionStart()) + 7 * 64 + 8;
    ASSERT_EQ(pool->Release(slot3, &size), PoolResult::Intact);
    ASSERT_EQ(pool->Release(slot7, &size), PoolResult::Intact);
    // Slot 7 was released last, so the search begins there although 3 is free too; the next one
    // runs from 7 to the end, wraps to 0 and reaches 3.
    EXPECT_EQ(pool->Allocate(20), slot7);
    EXPECT_EQ(pool->Allocate(20), slot3);
    EXPECT_EQ(pool->SearchStartForTesting(), 7u) << "allocation never moves the search start";
}

TEST(FixedSizePoolTest, DamagedGuardIsCorruptButTheBlockIsReleased) {
    struct Case {
        std::uint32_t size;
        int offset;  // from the pointer
    };
    // The first and last byte of both guards: -8 and -1 in front, 20 and 27 behind a 20-byte
    // block. A block of size 0 has its tail guard at offset 0.
    const Case cases[] = {{20, -1}, {20, -8}, {20, 20}, {20, 27}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        PoolPtr pool = MakePool(c.size);
        auto* block = static_cast<unsigned char*>(pool->Allocate(c.size));
        // Flipping a bit changes the byte whatever its value was.
        block[c.offset] ^= 0x01;
        // A value no case uses, so that the checks show the size being filled in even when the
        // result is Corrupt.
        std::uint32_t size = 99;
        EXPECT_EQ(pool->QuerySize(block, &size), PoolResult::Corrupt);
        EXPECT_EQ(size, c.size);
        // A query reports the damage but leaves the slot in use; the release below is what frees
        // it.
        EXPECT_EQ(pool->SlotsUsed(), 1u);
        size = 99;
        EXPECT_EQ(pool->Release(block, &size), PoolResult::Corrupt);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(pool->SlotsUsed(), 0u);
        EXPECT_EQ(pool->BytesUsed(), 0u);
        EXPECT_EQ(pool->SlotEntryForTesting(0), 0u);
    }
    // Bytes beyond the tail guard are the slot's spare room and are not watched.
    PoolPtr pool = MakePool(20);
    auto* block = static_cast<unsigned char*>(pool->Allocate(20));
    block[28] = 0;
    std::uint32_t size = 0;
    EXPECT_EQ(pool->Release(block, &size), PoolResult::Intact);
}

TEST(FixedSizePoolTest, PointersThatAreNoLiveBlockChangeNothing) {
    PoolPtr pool = MakePool(20);
    auto* block = static_cast<unsigned char*>(pool->Allocate(20));
    auto* other = static_cast<unsigned char*>(pool->Allocate(20));
    std::uint32_t size = 0;
    // Leaves slot 1 free and the search start at 1, the state that every case below must find
    // unchanged.
    ASSERT_EQ(pool->Release(other, &size), PoolResult::Intact);
    struct Case {
        const void* pointer;
        PoolResult result;
    };
    const unsigned char* start = pool->RegionStart();
    // Pointers inside the region that are no live block are Corrupt; the bytes just before and
    // just past the region are NotInPool.
    const Case cases[] = {
        {block + 1, PoolResult::Corrupt},
        {start, PoolResult::Corrupt},
        {start + 7, PoolResult::Corrupt},
        {other, PoolResult::Corrupt},  // a free slot: a second release
        {start + pool->RegionSize(), PoolResult::NotInPool},
        {start - 1, PoolResult::NotInPool},
    };
    for (const Case& c : cases) {
        size = 1234;
        EXPECT_EQ(pool->QuerySize(c.pointer, &size), c.result);
        EXPECT_EQ(pool->Release(const_cast<void*>(c.pointer), &size), c.result);
        // Unlike a live block with a damaged guard, a pointer without a live block leaves the
        // caller's size alone.
        EXPECT_EQ(size, 1234u);
        EXPECT_EQ(pool->SlotsUsed(), 1u);
        EXPECT_EQ(pool->BytesUsed(), 20u);
        EXPECT_EQ(pool->SlotEntryForTesting(0), 41u);
        EXPECT_EQ(pool->SearchStartForTesting(), 1u);
    }
}

}  // namespace
}  // namespace zindle
