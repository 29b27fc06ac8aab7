// The quarantine: the pattern's check finds the first changed byte wherever it lies, and
// blocks leave oldest first once the shard's budget is passed.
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

TEST(QuarantineTest, BlocksLeaveOldestFirstPastTheBudgetAndAllAtTheEnd) {
    PrepareQuarantine(true);
    ASSERT_TRUE(QuarantineOn());
    // The largest block a shard holds is a quarter of its budget: five of them pass it.
    std::size_t size = 1;
    while (Quarantines(size * 2))
        size *= 2;
    std::vector<std::vector<unsigned char>> blocks(5, std::vector<unsigned char>(size, 0));
    HeldBlock leaving[8];
    std::uint32_t left = 0;
    for (std::vector<unsigned char>& block : blocks) {
        HeldBlock held;
        held.pointer = block.data();
        held.size = static_cast<std::uint32_t>(size);
        const std::uint32_t count = Hold(held, leaving + left, 8 - left);
        left += count;
        // Held blocks carry the pattern.
        EXPECT_EQ(FirstChangedByte(block.data(), size), size);
    }
    ASSERT_EQ(left, 1u);
    EXPECT_EQ(leaving[0].pointer, blocks[0].data());
    const std::uint32_t rest = TakeAll(leaving, 8);
    ASSERT_EQ(rest, 4u);
    for (std::uint32_t i = 0; i < rest; ++i)
        EXPECT_EQ(leaving[i].pointer, blocks[i + 1].data());
    EXPECT_EQ(TakeAll(leaving, 8), 0u);
}

}  // namespace
}  // namespace zindle::preload
