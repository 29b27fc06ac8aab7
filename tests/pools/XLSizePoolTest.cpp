/*
 * Checks a pool that commits whole pages for an item and takes only sizes within certain bands.
 * The tests follow two totals through allocation and release: committed bytes, rounded up to
 * pages, and the bytes callers asked for. Platform overrides replace single system calls to try a
 * failed commit and an unknown region size.
 */
#include "pools/XLSizePool.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/testing.h"

namespace zindle {
namespace {

TEST(XLSizePoolTest, BandsFollowTheSizeInWholeKilobytes) {
    // The values straddle the band edges: 49152 to 65536, 106496 to 131072, 163840 to 196608, and
    // 262144 upwards.
    const std::uint32_t no[] = {0, 49151, 65537, 106495, 131073, 163839, 196609, 262143};
    const std::uint32_t yes[] = {49152,  65535,  65536,  106496,     131072,
                                 163840, 196608, 262144, 0xFFFFFFFFu};
    for (std::uint32_t size : no)
        EXPECT_FALSE(XLSizePool::IsXLSize(size)) << size;
    for (std::uint32_t size : yes)
        EXPECT_TRUE(XLSizePool::IsXLSize(size)) << size;
}

TEST(XLSizePoolTest, ItemsCountTheirPagesAndLeaveInAnyOrder) {
    std::unique_ptr<XLSizePool> pool(XLSizePool::Create());
    ASSERT_NE(pool, nullptr);
    // This size is one byte past the first band, so the pool refuses it and adds no item.
    EXPECT_EQ(pool->Allocate(65537), nullptr);
    EXPECT_EQ(pool->ItemCount(), 0u);

    void* a = pool->Allocate(50000);
    void* b = pool->Allocate(65536);
    void* c = pool->Allocate(300000);
    ASSERT_TRUE(a && b && c);
    // With 4096-byte pages, 50000 rounds up to 13 pages, 65536 is exactly 16 and 300000 takes 74.
    EXPECT_EQ(pool->TotalRegionSize(), 53248u + 65536u + 303104u);
    EXPECT_EQ(pool->TotalBytesUsed(), 415536u);
    EXPECT_EQ(pool->RegionSize(), 53248u + 65536u + 303104u);
    EXPECT_EQ(pool->SlotsUsed(), 0u);
    static_cast<unsigned char*>(c)[299999] = 1;  // the caller's bytes start at the region
    // Items start on a page, far beyond the block alignment of any target.
    for (void* item : {a, b, c})
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(item) % platform::PageSize(), 0u);

    std::uint32_t size = 0;
    EXPECT_EQ(pool->QuerySize(b, &size), PoolResult::Intact);
    EXPECT_EQ(size, 65536u);
    ASSERT_EQ(pool->Release(a, &size), PoolResult::Intact);
    EXPECT_EQ(size, 50000u);
    ASSERT_EQ(pool->ItemCount(), 2u);
    const auto items = pool->ItemsForTesting();
    // The remaining items keep their allocation order after the first is taken out.
    EXPECT_EQ(items[0].address, b);
    EXPECT_EQ(items[1].address, c);
    EXPECT_EQ(items[1].committedSize, 303104u);

    size = 7;
    // One pointer was already released and the other lies inside a live item. Neither is a live
    // item's start, so both are refused and size keeps its 7.
    for (void* stray : {a, static_cast<void*>(static_cast<unsigned char*>(b) + 16)}) {
        EXPECT_EQ(pool->Release(stray, &size), PoolResult::NotInPool);
        EXPECT_EQ(pool->QuerySize(stray, &size), PoolResult::NotInPool);
    }
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(pool->ItemCount(), 2u);
    EXPECT_EQ(pool->Release(c, &size), PoolResult::Intact);
    EXPECT_EQ(pool->Release(b, &size), PoolResult::Intact);
    EXPECT_EQ(pool->TotalRegionSize(), 0u);
    EXPECT_EQ(pool->TotalBytesUsed(), 0u);
}

TEST(XLSizePoolTest, FailedCommitChangesNothingAndUnknownSizeCountsZero) {
    std::unique_ptr<XLSizePool> pool(XLSizePool::Create());
    {
        platform::Overrides overrides;
        overrides.commitRegion = [](std::size_t) -> void* { return nullptr; };
        // The override ends with this block, so the later Allocate can commit memory again.
        platform::ScopedOverridesForTesting scoped(overrides);
        EXPECT_EQ(pool->Allocate(50000), nullptr);
        EXPECT_EQ(pool->ItemCount(), 0u);
    }
    platform::Overrides overrides;
    overrides.committedRegionSize = [](void*, std::size_t) -> std::size_t { return 0; };
    platform::ScopedOverridesForTesting scoped(overrides);
    void* block = pool->Allocate(50000);
    ASSERT_NE(block, nullptr);
    // The size lookup answers 0, so the region total gains nothing, while the caller's 50000 bytes
    // still count and the release still succeeds.
    EXPECT_EQ(pool->TotalRegionSize(), 0u);
    EXPECT_EQ(pool->TotalBytesUsed(), 50000u);
    std::uint32_t size = 0;
    EXPECT_EQ(pool->Release(block, &size), PoolResult::Intact);
}

}  // namespace
}  // namespace zindle
