#include "preload/ReleasedMappings.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace zindle::preload {
namespace {

const void* At(std::uintptr_t page, std::uintptr_t inPage = 0x40) {
    return reinterpret_cast<const void*>(0x7f0000000000u + page * 4096 + inPage);
}

TEST(ReleasedMappingsTest, ARecordedReleaseHoldsUntilABlockIsHandedOutThereAgain) {
    EXPECT_FALSE(MappingReleased(At(1)));
    NoteMappingReleased(At(1));
    NoteMappingReleased(At(1));  // a second note is the same note
    EXPECT_TRUE(MappingReleased(At(1)));
    EXPECT_FALSE(MappingReleased(At(1, 0x100)));  // another pointer in the same page
    EXPECT_FALSE(MappingReleased(At(2)));
    ForgetReleasedMapping(At(1));
    EXPECT_FALSE(MappingReleased(At(1)));
}

// Past its bound the table forgets older notes, never a pointer it was not told of.
TEST(ReleasedMappingsTest, MoreNotesThanSlotsForgetOldOnesOnly) {
    constexpr std::uintptr_t kNotes = 4 * kReleasedMappingSlots;
    for (std::uintptr_t page = 100; page < 100 + kNotes; ++page)
        NoteMappingReleased(At(page));
    std::uintptr_t kept = 0;
    for (std::uintptr_t page = 100; page < 100 + kNotes; ++page)
        kept += MappingReleased(At(page)) ? 1 : 0;
    EXPECT_LE(kept, kReleasedMappingSlots);
    EXPECT_GT(kept, kReleasedMappingSlots / 2);
    EXPECT_TRUE(MappingReleased(At(100 + kNotes - 1)));  // the newest is always kept
    for (std::uintptr_t page = 100 + kNotes; page < 100 + 2 * kNotes; ++page)
        EXPECT_FALSE(MappingReleased(At(page)));
    for (std::uintptr_t page = 100; page < 100 + kNotes; ++page)
        ForgetReleasedMapping(At(page));
}

}  // namespace
}  // namespace zindle::preload
