// The quarantine: the pattern's check finds the first changed byte wherever it lies, and
// blocks leave oldest first once their size group's budget is passed, and each group only by
// its own releases.
#include "preload/Quarantine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace zindle::preload {
namespace {

TEST(QuarantineTest, TheCheckFindsTheFirstChangedByte) {
    // Sizes about the word and the four-word chunk, and a large block patterned in its head.
    const std::size_t sizes[] = {1, 7, 8, 9, 15, 31, 32, 33, 40, 63, 100, 4096, 70000};
    for (const std::size_t size : sizes) {
        std::vector<unsigned char> block(size, kReleasedPattern);
        EXPECT_EQ(FirstChangedByte(block.data(), size), size) << size;
        const std::size_t patterned = PatternedBytes(size);
        const std::size_t places[] = {0, patterned / 2, patterned - 1, 7, 8, 31, 32, 39};
        for (const std::size_t at : places) {
            if (at >= patterned)
                continue;
            std::vector<unsigned char> written = block;
            written[at] = 0;
            EXPECT_EQ(FirstChangedByte(written.data(), size), at) << size << " at " << at;
            written[patterned - 1] = 0;  // a later change does not hide the first
            EXPECT_EQ(FirstChangedByte(written.data(), size), at) << size << " at " << at;
        }
    }
    // Past a large block's head the bytes are not the pattern's and not checked.
    std::vector<unsigned char> large(70000, kReleasedPattern);
    large[kPatternedHead] = 0;
    EXPECT_EQ(FirstChangedByte(large.data(), large.size()), large.size());
}

HeldBlock HeldOf(std::vector<unsigned char>& block) {
    HeldBlock held;
    held.pointer = block.data();
    held.size = static_cast<std::uint32_t>(block.size());
    return held;
}

TEST(QuarantineTest, BlocksLeaveOldestFirstPastTheBudgetAndAllAtTheEnd) {
    PrepareQuarantine(true);
    ASSERT_TRUE(QuarantineOn());
    HeldBlock leaving[8];
    while (TakeAll(leaving, 8) != 0) {
    }
    // The largest block held is half its group's budget: three of them pass it.
    std::size_t size = 1;
    while (Quarantines(size * 2))
        size *= 2;
    std::vector<std::vector<unsigned char>> blocks(3, std::vector<unsigned char>(size, 0));
    std::uint32_t left = 0;
    for (std::vector<unsigned char>& block : blocks) {
        left += Hold(HeldOf(block), leaving + left, 8 - left);
        // Held blocks carry the pattern.
        EXPECT_EQ(FirstChangedByte(block.data(), size), size);
    }
    ASSERT_EQ(left, 1u);
    EXPECT_EQ(leaving[0].pointer, blocks[0].data());
    const std::uint32_t rest = TakeAll(leaving, 8);
    ASSERT_EQ(rest, 2u);
    for (std::uint32_t i = 0; i < rest; ++i)
        EXPECT_EQ(leaving[i].pointer, blocks[i + 1].data());
    EXPECT_EQ(TakeAll(leaving, 8), 0u);
}

// Each size group has its own budget: releases of one size push out only their own kind, so
// a block of the pools' largest class stays held however many large or small blocks follow,
// and leaves once enough of its class have followed it.
TEST(QuarantineTest, EachSizeGroupLeavesWithinItsOwnBudget) {
    PrepareQuarantine(true);
    ASSERT_TRUE(QuarantineOn());
    HeldBlock leaving[16];
    while (TakeAll(leaving, 16) != 0) {
    }
    std::vector<unsigned char> first(5000, 0);
    ASSERT_EQ(Hold(HeldOf(first), leaving, 16), 0u);
    std::size_t largest = 1;
    while (Quarantines(largest * 2))
        largest *= 2;
    std::vector<unsigned char> large(largest, 0);
    std::vector<unsigned char> small(40, 0);
    for (int i = 0; i < 8; ++i) {
        const std::uint32_t count = Hold(HeldOf(large), leaving, 16);
        for (std::uint32_t j = 0; j < count; ++j)
            EXPECT_EQ(leaving[j].pointer, large.data());
    }
    for (int i = 0; i < 10000; ++i) {
        const std::uint32_t count = Hold(HeldOf(small), leaving, 16);
        for (std::uint32_t j = 0; j < count; ++j)
            EXPECT_EQ(leaving[j].pointer, small.data());
    }
    // Its own class's releases push it out, oldest first, within a budget far below the
    // shard's.
    std::vector<unsigned char> later(5000, 0);
    std::size_t heldAfter = 0;
    bool left = false;
    while (!left && heldAfter < (16u << 20)) {
        const std::uint32_t count = Hold(HeldOf(later), leaving, 16);
        heldAfter += later.size();
        left = count > 0;
        if (left) {
            EXPECT_EQ(leaving[0].pointer, first.data());
        }
    }
    EXPECT_TRUE(left);
    EXPECT_LT(heldAfter, largest);
    while (TakeAll(leaving, 16) != 0) {
    }
}

}  // namespace
}  // namespace zindle::preload
