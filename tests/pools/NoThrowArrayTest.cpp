#include "support/NoThrowArray.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace zindle {
namespace {

TEST(NoThrowArrayTest, GrowthKeepsTheElementsAndErasureCloses) {
    NoThrowArray<std::uint32_t> array;
    for (std::uint32_t value = 0; value < 100; ++value) {
        ASSERT_TRUE(array.Reserve(array.size() + 1));
        array.PushBack(value);
    }
    array.Erase(array.begin() + 10);
    ASSERT_EQ(array.size(), 99u);
    EXPECT_EQ(array[9], 9u);
    EXPECT_EQ(array[10], 11u);
    EXPECT_EQ(array.back(), 99u);
}

// A size whose bytes do not fit a size_t is refused, with the array as it was, never
// thrown and never wrapped into a small allocation.
TEST(NoThrowArrayTest, GrowthPastTheAddressSpaceAnswersFalseAndChangesNothing) {
    NoThrowArray<std::uint64_t> array;
    ASSERT_TRUE(array.Assign(4, 7));
    const std::size_t tooMany = static_cast<std::size_t>(-1) / sizeof(std::uint64_t) + 1;
    EXPECT_FALSE(array.Reserve(tooMany));
    EXPECT_FALSE(array.Assign(tooMany, 1));
    ASSERT_EQ(array.size(), 4u);
    EXPECT_EQ(array.Capacity(), 4u);
    EXPECT_EQ(array[3], 7u);
}

}  // namespace
}  // namespace zindle
