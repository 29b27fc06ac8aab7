// The survey of this very process against a walk of its address space with VirtualQuery,
// made here on its own.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "platform/platform.h"
#include "report/MemoryReportDialog.h"
#include "report/SurveyFigures.h"

namespace zindle {
namespace {

using platform::RegionInfo;
using platform::RegionState;

using Figures = testing::SurveyFigures;

// The sizes are summed in bytes per state and turned into MB once at the end, so rounding costs
// less than one MB per total and not one per region. Free regions go through CountFreeRegion,
// which gets both the figures and the running free sum.
Figures Walk() {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const auto lowest = reinterpret_cast<std::uintptr_t>(system.lpMinimumApplicationAddress);
    const auto highest = reinterpret_cast<std::uintptr_t>(system.lpMaximumApplicationAddress);
    std::uint64_t free = 0, reserved = 0, committed = 0;
    Figures figures;
    for (std::uintptr_t address = lowest; address < highest;) {
        MEMORY_BASIC_INFORMATION region;
        // VirtualQuery returns how many bytes it wrote, so anything but the full structure is a
        // failed query and ends the walk. A region of size zero must end it too, or the address
        // would never move on.
        if (VirtualQuery(reinterpret_cast<void*>(address), &region, sizeof region) !=
                sizeof region ||
            region.RegionSize == 0) {
            break;
        }
        const std::uint64_t size = region.RegionSize;
        if (region.State == MEM_FREE) {
            testing::CountFreeRegion(figures, free, size);
        } else if (region.State == MEM_RESERVE) {
            reserved += size;
        } else if (region.State == MEM_COMMIT) {
            committed += size;
        }
        // Tested before the addition, since a region reaching past the highest address could make
        // the sum wrap round to a low address and start the walk again.
        if (size > highest - address)
            break;
        address += region.RegionSize;
    }
    // An MB is a million bytes here, and the division drops the rest: 1,999,999 bytes count as 1.
    figures.freeMb = free / 1000000;
    figures.reservedMb = reserved / 1000000;
    figures.committedMb = committed / 1000000;
    return figures;
}

std::string Describe(const Figures& figures) {
    std::ostringstream text;
    text << figures.freeMb << "/" << figures.reservedMb << "/" << figures.committedMb << " small "
         << figures.small << " medium " << figures.medium << " " << figures.largeBlocks;
    return text.str();
}

TEST(Win32AddressSpaceSurveyTest, SurveyOfThisProcessAgreesWithVirtualQuery) {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const platform::AddressRange range = platform::ApplicationAddressRange();
    EXPECT_EQ(range.lowest, reinterpret_cast<std::uintptr_t>(system.lpMinimumApplicationAddress));
    EXPECT_EQ(range.highest, reinterpret_cast<std::uintptr_t>(system.lpMaximumApplicationAddress));

    std::string survey;
    MemoryReportDialog::AppendSystemMemorySurvey(survey);  // settles the heap's growth
    // Other threads of the run-time may map memory while the survey walks; it must match the
    // walk made just before or just after it, and a few tries give a quiet moment.
    bool matched = false;
    std::ostringstream tries;
    for (int attempt = 0; attempt < 5 && !matched; ++attempt) {
        // Emptied on each try, so that the figures parsed here and the opening line checked at the
        // end come from the last try alone.
        survey.clear();
        const Figures before = Walk();
        MemoryReportDialog::AppendSystemMemorySurvey(survey);
        const Figures after = Walk();
        const Figures seen = testing::ParseSurvey(survey);
        // A mapping made between the first walk and the survey leaves the second walk to match,
        // and one made after the survey leaves the first.
        matched = seen == before || seen == after;
        tries << "seen " << Describe(seen) << "\nwalk " << Describe(before) << "\n";
    }
    EXPECT_TRUE(matched) << tries.str();
    const Figures seen = testing::ParseSurvey(survey);
    EXPECT_GT(seen.committedMb, 0u);
    EXPECT_FALSE(seen.largeBlocks.empty());
    // The quota follows the same rule of whole millions as the walk. Searching backwards from
    // position 0 can match only at the very start of the text, so this line must come first.
    const std::uint64_t quota = (range.highest - range.lowest) / 1000000;
    EXPECT_EQ(survey.rfind("Total Memory Quota: " + std::to_string(quota) + " MB\r\n", 0), 0u);
}

// A reservation of 16 pages with pages 4 and 5 committed: three runs, each measured from the
// page of the address asked about.
TEST(Win32AddressSpaceSurveyTest, RegionQueryDescribesTheRunFromThePageOfTheAddress) {
    constexpr std::uintptr_t kPage = 4096;
    void* base = VirtualAlloc(nullptr, 16 * kPage, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(base, nullptr);
    const auto start = reinterpret_cast<std::uintptr_t>(base);
    ASSERT_NE(VirtualAlloc(reinterpret_cast<void*>(start + 4 * kPage), 2 * kPage, MEM_COMMIT,
                           PAGE_READWRITE),
              nullptr);
    struct Case {
        std::uintptr_t offset;
        RegionState state;
        std::uintptr_t size;
    };
    // Sizes run from the start of the page asked about to the end of its run. Offset kPage + 100
    // lies in page 1, which leaves pages 1 to 3; the last byte of page 5 leaves that page alone;
    // page 6 leaves 16 - 6 = 10.
    const Case cases[] = {
        {0, RegionState::Reserve, 4 * kPage},
        {kPage + 100, RegionState::Reserve, 3 * kPage},
        {4 * kPage, RegionState::Commit, 2 * kPage},
        {5 * kPage + kPage - 1, RegionState::Commit, kPage},
        {6 * kPage, RegionState::Reserve, 10 * kPage},
    };
    for (const Case& c : cases) {
        RegionInfo info;
        ASSERT_TRUE(platform::QueryRegion(start + c.offset, &info)) << c.offset;
        EXPECT_EQ(info.state, static_cast<std::uint32_t>(c.state)) << c.offset;
        EXPECT_EQ(info.size, c.size) << c.offset;
    }
    // MEM_RELEASE takes the base of the reservation and a size of 0, and gives back all 16 pages,
    // the committed ones included.
    VirtualFree(base, 0, MEM_RELEASE);
    RegionInfo info;
    ASSERT_TRUE(platform::QueryRegion(start, &info));
    EXPECT_EQ(info.state, static_cast<std::uint32_t>(RegionState::Free));
    // Only a lower bound holds, because the released pages join whatever free space lies next to
    // them.
    EXPECT_GE(info.size, 16 * kPage);
}

}  // namespace
}  // namespace zindle
