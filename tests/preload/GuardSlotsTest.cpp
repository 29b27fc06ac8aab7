// The guarded blocks' bookkeeping on its own, over a made-up region that is never mapped:
// where a slot and its block lie, the order slots serve in, what a slot's record says of a
// pointer, and how often the countdown picks.
#include "preload/GuardSlots.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace zindle::preload {
namespace {

constexpr std::size_t kPage = 4096;

GuardLayout Layout(std::uint32_t slots = 8) {
    GuardLayout layout;
    layout.base = 0x7f0000000000u;
    layout.page = kPage;
    layout.dataPages = kGuardDataPages;
    layout.slots = slots;
    return layout;
}

TEST(GuardSlotsTest, EveryAddressOfTheRegionBelongsToOneSlotAndNoneOutside) {
    const GuardLayout layout = Layout();
    const std::size_t slotBytes = (kGuardDataPages + 1) * kPage;
    EXPECT_EQ(layout.SlotOf(layout.base), 0u);
    // A slot's guard page is its own last page.
    EXPECT_EQ(layout.SlotOf(layout.DataEnd(0)), 0u);
    EXPECT_EQ(layout.SlotOf(layout.base + slotBytes - 1), 0u);
    EXPECT_EQ(layout.SlotOf(layout.base + slotBytes), 1u);
    EXPECT_EQ(layout.SlotOf(layout.base + 8 * slotBytes - 1), 7u);
    EXPECT_EQ(layout.SlotOf(layout.base + 8 * slotBytes), kNoGuardSlot);
    EXPECT_EQ(layout.SlotOf(layout.base - 1), kNoGuardSlot);
    EXPECT_FALSE(layout.Contains(0));
}

TEST(GuardSlotsTest, ABlockEndsAsCloseToItsGuardPageAsItsAlignmentLets) {
    const GuardLayout layout = Layout();
    const std::size_t largest = layout.LargestBlock();
    struct Case {
        std::size_t size;
        std::size_t alignment;
        bool fits;
    };
    const Case cases[] = {
        {0, 16, true},
        {1, 16, true},
        {40, 16, true},
        {300, 16, true},
        {4096 - 32, 16, true},
        {4096 - 31, 16, true},
        {largest, 16, true},
        {largest + 1, 16, false},
        {100, 64, true},
        {100, kPage, true},
        {3 * kPage + 1, kPage, false},
        {200, 48, false},
        {~std::size_t{0}, 16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes at " << c.alignment);
        const std::uint32_t slot = 3;
        GuardPlacement placement;
        ASSERT_EQ(PlaceGuarded(layout, slot, c.size, c.alignment, GuardSide::End, &placement),
                  c.fits);
        if (!c.fits)
            continue;
        const std::uintptr_t end = layout.DataEnd(slot);
        EXPECT_EQ(placement.user % c.alignment, 0u);
        // Past the caller's end, less than one alignment's slack, then the guard page.
        EXPECT_LE(placement.user + c.size, end);
        EXPECT_LT(end - (placement.user + c.size), c.alignment);
        // The header inside the slot, on the first page opened; nothing opened past the
        // guard page's start.
        EXPECT_GE(placement.user - kHeaderSize, layout.SlotStart(slot));
        EXPECT_EQ(placement.openFrom % kPage, 0u);
        EXPECT_LE(placement.openFrom, placement.user - kHeaderSize);
        EXPECT_GT(placement.openFrom + kPage, placement.user - kHeaderSize);
        EXPECT_EQ(placement.openFrom + placement.openBytes, end);
    }
}

TEST(GuardSlotsTest, ABlockGuardedAtItsStartBeginsItsSlotsSecondPage) {
    const GuardLayout layout = Layout();
    const std::size_t largest = layout.LargestBlock(GuardSide::Start);
    EXPECT_EQ(largest, (kGuardDataPages - 1) * kPage);
    struct Case {
        std::size_t size;
        std::size_t alignment;
        bool fits;
        std::size_t pagesOpen;  // the header's and the block's
    };
    const Case cases[] = {
        {0, 16, true, 1},           {1, 16, true, 2},          {kPage, 16, true, 2},
        {kPage + 1, 16, true, 3},   {largest, kPage, true, 4}, {largest + 1, 16, false, 0},
        {100, 2 * kPage, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes at " << c.alignment);
        const std::uint32_t slot = 5;
        GuardPlacement placement;
        ASSERT_EQ(PlaceGuarded(layout, slot, c.size, c.alignment, GuardSide::Start, &placement),
                  c.fits);
        if (!c.fits)
            continue;
        // The header ends the first page, which an underrun reaches first; the pages after the
        // block's last stay closed, its room ending with its last page.
        EXPECT_EQ(placement.user, layout.SlotStart(slot) + kPage);
        EXPECT_EQ(placement.openFrom, layout.SlotStart(slot));
        EXPECT_EQ(placement.openBytes, c.pagesOpen * kPage);
        EXPECT_EQ(placement.end, placement.openFrom + placement.openBytes);
        EXPECT_GE(placement.end, placement.user + c.size);
        EXPECT_LE(placement.end, layout.DataEnd(slot));
    }
}

TEST(GuardSlotsTest, TheRegionsTiersFollowEachOtherAndABlockGoesToTheSmallestThatTakesIt) {
    GuardRegion region;
    const std::uintptr_t base = 0x7f0000000000u;
    region.Lay(base, kPage);
    std::size_t total = 0;
    for (std::uint32_t tier = 0; tier < kGuardTiers; ++tier) {
        const GuardLayout& layout = region.tiers[tier];
        EXPECT_EQ(layout.base, base + total);
        EXPECT_EQ(layout.dataPages, kGuardTierShapes[tier].dataPages);
        total += layout.TotalBytes();
        // Each slot's first and last byte name its own record, counted on across the tiers.
        std::uint32_t found = kGuardTiers;
        const std::uint32_t last = layout.slots - 1;
        EXPECT_EQ(region.RecordOf(layout.SlotStart(0), &found), region.firstRecord[tier]);
        EXPECT_EQ(found, tier);
        EXPECT_EQ(region.RecordOf(layout.SlotStart(last) + layout.SlotBytes() - 1, &found),
                  region.firstRecord[tier] + last);
    }
    EXPECT_EQ(region.TotalBytes(), total);
    EXPECT_EQ(region.firstRecord[kGuardTiers - 1] + region.tiers[kGuardTiers - 1].slots,
              kGuardRecords);
    std::uint32_t tier = 0;
    EXPECT_EQ(region.RecordOf(base - 1, &tier), kNoGuardSlot);
    EXPECT_EQ(region.RecordOf(base + total, &tier), kNoGuardSlot);
    // Moved, the same slots from the new base.
    region.MoveTo(base + (std::uintptr_t{1} << 32));
    EXPECT_EQ(region.RecordOf(base + (std::uintptr_t{1} << 32) + total - 1, &tier),
              kGuardRecords - 1);
    EXPECT_EQ(tier, kGuardTiers - 1);
    EXPECT_EQ(region.RecordOf(base, &tier), kNoGuardSlot);
    region.Lay(base, kPage);

    const std::size_t small = region.tiers[0].LargestBlock();
    struct Case {
        std::size_t size;
        GuardSide side;
        std::uint32_t tier;
    };
    const Case cases[] = {
        {40, GuardSide::End, 0},
        {small, GuardSide::End, 0},
        {small + 1, GuardSide::End, 1},
        {region.tiers[0].LargestBlock(GuardSide::Start), GuardSide::Start, 0},
        {region.tiers[0].LargestBlock(GuardSide::Start) + 1, GuardSide::Start, 1},
        {300000, GuardSide::End, 2},
        {region.tiers[2].LargestBlock(), GuardSide::End, 2},
        {region.tiers[2].LargestBlock() + 1, GuardSide::End, kGuardTiers},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(region.TierFor(c.size, 16, c.side), c.tier);
    }
}

TEST(GuardSlotsTest, TheSlotReleasedLongestAgoServesNext) {
    std::vector<std::uint32_t> ring(4);
    GuardSlotQueue queue;
    queue.Reset(ring.data(), 4);
    EXPECT_EQ(queue.Take(), 0u);
    EXPECT_EQ(queue.Take(), 1u);
    // Released, 0 waits behind the slots that never served.
    queue.Put(0);
    EXPECT_EQ(queue.Take(), 2u);
    EXPECT_EQ(queue.Take(), 3u);
    queue.Put(1);
    queue.Put(3);
    EXPECT_EQ(queue.FreeCount(), 3u);
    EXPECT_EQ(queue.Take(), 0u);
    EXPECT_EQ(queue.Take(), 1u);
    EXPECT_EQ(queue.Take(), 3u);
    // Every slot in use: none to serve, until one comes back.
    EXPECT_EQ(queue.Take(), kNoGuardSlot);
    queue.Put(2);
    EXPECT_EQ(queue.Take(), 2u);
}

TEST(GuardSlotsTest, ASlotsRecordKnowsOnlyTheStartOfItsOwnBlock) {
    GuardRecord record;
    const std::uintptr_t user = 0x7f0000003fd0u;
    EXPECT_EQ(UseOf(record, 0), GuardedUse::None);  // never used
    record.user.store(user);
    record.state.store(kSlotLive);
    EXPECT_EQ(UseOf(record, user), GuardedUse::Live);
    EXPECT_EQ(UseOf(record, user + 16), GuardedUse::None);
    record.state.store(kSlotReleased);
    EXPECT_EQ(UseOf(record, user), GuardedUse::Released);
    // Served again to a block of another size: the old pointer is no block of it.
    record.user.store(user - 64);
    record.state.store(kSlotLive);
    EXPECT_EQ(UseOf(record, user), GuardedUse::None);
}

TEST(GuardSlotsTest, TheCountdownPicksAboutOneInRateAndNeverEarly) {
    for (const std::uint32_t rate : {2u, 7u, 4096u}) {
        SCOPED_TRACE(rate);
        SampleCountdown countdown;
        countdown.state = 0x9E3779B97F4A7C15u;
        std::uint64_t total = 0;
        constexpr int kDraws = 200000;
        for (int i = 0; i < kDraws; ++i) {
            const std::int32_t next = countdown.Next(rate);
            ASSERT_GT(next, static_cast<std::int32_t>(rate / 2));
            ASSERT_LE(next, static_cast<std::int32_t>(rate / 2 + rate));
            total += static_cast<std::uint64_t>(next);
        }
        const double mean = static_cast<double>(total) / kDraws;
        EXPECT_NEAR(mean, rate / 2 + (rate + 1) / 2.0, rate * 0.02 + 0.05);
    }
    SampleCountdown every;
    EXPECT_EQ(every.Next(1), 1);
}

}  // namespace
}  // namespace zindle::preload
