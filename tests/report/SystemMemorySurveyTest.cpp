/*
 * Checks the address-space survey on made-up address spaces. A test describes a range and a row of
 * regions, the fake query answers from them and records each address asked for, and the survey's
 * text is compared with figures worked out by hand. The recorded addresses show where the walk
 * stopped, which the text alone can't always tell. The fakes find the current space through a
 * global that the fixture sets and clears.
 */
#include "report/SystemMemorySurvey.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/testing.h"
#include "report/MemoryReportDialog.h"

namespace zindle {
namespace {

using platform::AddressRange;
using platform::RegionInfo;
using platform::RegionState;

// RegionInfo keeps its state as a plain number, so the enum values are converted once here.
constexpr std::uint32_t kFree = static_cast<std::uint32_t>(RegionState::Free);
constexpr std::uint32_t kReserve = static_cast<std::uint32_t>(RegionState::Reserve);
constexpr std::uint32_t kCommit = static_cast<std::uint32_t>(RegionState::Commit);

// An address space laid out as regions one after another from `lowest`.
struct FakeSpace {
    AddressRange range;
    std::vector<RegionInfo> regions;
    // Each address the survey asked about, in order, including a query that failed.
    std::vector<std::uintptr_t> queried;
};

FakeSpace* gSpace = nullptr;

AddressRange FakeRange() {
    return gSpace->range;
}

bool FakeQuery(std::uintptr_t address, RegionInfo* info) {
    gSpace->queried.push_back(address);
    // The start never passes the address: a region is skipped only if it ends at or before it. The
    // unsigned subtraction therefore can't wrap as long as the address isn't below the range.
    std::uintptr_t start = gSpace->range.lowest;
    for (const RegionInfo& region : gSpace->regions) {
        // An empty region matches only when the address is exactly its start, and it's then
        // reported with size 0. Without the second condition it would be passed over.
        if (address - start < region.size || (region.size == 0 && address == start)) {
            *info = {region.size - (address - start), region.state};
            // An address inside a region gets the bytes left from there, not the whole size.
            return true;
        }
        start += region.size;
    }
    return false;
}

class SurveyTest : public ::testing::Test {
  protected:
    SurveyTest() : scoped_(FakeOverrides()) { gSpace = &space_; }
    ~SurveyTest() override { gSpace = nullptr; }

    static platform::Overrides FakeOverrides() {
        platform::Overrides overrides;
        overrides.applicationAddressRange = &FakeRange;
        overrides.queryRegion = &FakeQuery;
        return overrides;
    }

    std::string Survey() {
        // The six characters in front show that the survey appends to the text it's given.
        std::string text = "kept\r\n";
        MemoryReportDialog::AppendSystemMemorySurvey(text);
        EXPECT_EQ(text.substr(0, 6), "kept\r\n");
        return text.substr(6);
    }

    // Declared before the overrides, so the space is destroyed after they are removed.
    FakeSpace space_;
    platform::ScopedOverridesForTesting scoped_;
};

constexpr AddressRange k2GbRange{0x00010000, 0x7FFEFFFF};

// The sizes sit on both sides of the limits at 1000000 and 4000000 bytes. Free memory adds up to
// 2114999997 bytes and prints as 2114 MB, since amounts round down. The region with state 0x40000
// is stepped over but enters no sum, so the accounted memory is 2114 + 90 + 62 = 2266 MB. That
// exceeds the quota because the last region counts beyond the range.
TEST_F(SurveyTest, CountsEachRegionByStateAndSize) {
    space_.range = k2GbRange;
    space_.regions = {
        {999999, kFree},
        {1000000, kFree},
        {3999999, kFree},
        {4000000, kFree},
        {50000000, kCommit},
        {4999999, kFree},
        {90000000, kReserve},
        {7000000, 0x40000},
        {12000000, kCommit},
        // Runs past the highest address and still counts whole.
        {2100000000, kFree},
    };
    EXPECT_EQ(Survey(),
              "Total Memory Quota: 2147 MB\r\n"
              "\r\n"
              "Available continguous blocks in MB:\r\n"
              "[4] [4] [2100] \r\n"
              "\r\n"
              "Available continguous blocks under one meg: 1\r\n"
              "Available continguous blocks between one meg and four meg: 2\r\n"
              "\r\n"
              "Available total memory: 2114 MB\r\n"
              "Reserved total memory: 90 MB\r\n"
              "Commited total memory: 62 MB\r\n"
              "Accounted total memory: 2266 MB\r\n");
}

// Each entry takes four characters, so 25 of them make exactly 100 and don't end the line yet. The
// 26th brings it to 104, and the last two entries go on a new line.
TEST_F(SurveyTest, BlockListLineEndsOnceItPasses100Characters) {
    space_.range = {0x10000, 0x10000 + 28 * 5000000};
    for (int i = 0; i < 28; ++i) {
        space_.regions.push_back({4000000, kFree});
        space_.regions.push_back({1000000, kCommit});
    }
    std::string firstLine;
    for (int i = 0; i < 26; ++i)
        firstLine += "[4] ";
    EXPECT_EQ(Survey(),
              "Total Memory Quota: 140 MB\r\n"
              "\r\n"
              "Available continguous blocks in MB:\r\n" +
                  firstLine +
                  "\r\n"
                  "[4] [4] \r\n"
                  "\r\n"
                  "Available continguous blocks under one meg: 0\r\n"
                  "Available continguous blocks between one meg and four meg: 0\r\n"
                  "\r\n"
                  "Available total memory: 112 MB\r\n"
                  "Reserved total memory: 0 MB\r\n"
                  "Commited total memory: 28 MB\r\n"
                  "Accounted total memory: 140 MB\r\n");
}

// The free region is one byte short of being listed. The list's own line end is still printed,
// which gives two empty lines in a row.
TEST_F(SurveyTest, NoLargeFreeBlockLeavesTheListLineEmpty) {
    space_.range = k2GbRange;
    space_.regions = {{3999999, kFree}, {2200000000u, kReserve}};
    EXPECT_EQ(Survey(),
              "Total Memory Quota: 2147 MB\r\n"
              "\r\n"
              "Available continguous blocks in MB:\r\n"
              "\r\n"
              "\r\n"
              "Available continguous blocks under one meg: 0\r\n"
              "Available continguous blocks between one meg and four meg: 1\r\n"
              "\r\n"
              "Available total memory: 3 MB\r\n"
              "Reserved total memory: 2200 MB\r\n"
              "Commited total memory: 0 MB\r\n"
              "Accounted total memory: 2203 MB\r\n");
}

// Everything after the quota line when no region is counted. The quota is left out because it
// comes from the range, not from the walk.
constexpr const char* kNothingWalked =
    "\r\n"
    "Available continguous blocks in MB:\r\n"
    "\r\n"
    "\r\n"
    "Available continguous blocks under one meg: 0\r\n"
    "Available continguous blocks between one meg and four meg: 0\r\n"
    "\r\n"
    "Available total memory: 0 MB\r\n"
    "Reserved total memory: 0 MB\r\n"
    "Commited total memory: 0 MB\r\n"
    "Accounted total memory: 0 MB\r\n";

TEST_F(SurveyTest, QueryFailingAtTheFirstAddressGivesZeros) {
    space_.range = k2GbRange;
    EXPECT_EQ(Survey(), std::string("Total Memory Quota: 2147 MB\r\n") + kNothingWalked);
    // A single query at the lowest address: after a failure the walk neither retries nor skips
    // ahead.
    EXPECT_EQ(space_.queried, std::vector<std::uintptr_t>{0x10000});
}

// A region of size 0 wouldn't move the address forward, so the walk has to stop there or it would
// loop forever. The 5000000 free bytes behind it stay uncounted.
TEST_F(SurveyTest, EmptyRegionEndsTheWalkWithWhatWasSeen) {
    space_.range = k2GbRange;
    space_.regions = {{2000000, kCommit}, {0, kFree}, {5000000, kFree}};
    const std::string text = Survey();
    EXPECT_NE(text.find("Commited total memory: 2 MB\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Available total memory: 0 MB\r\n"), std::string::npos) << text;
    EXPECT_EQ(space_.queried.size(), 2u);
}

// With equal ends the walk must stop before its first query, even though the fake has a region to
// offer.
TEST_F(SurveyTest, RangeWithoutRoomWalksNothing) {
    space_.range = {0x20000, 0x20000};
    space_.regions = {{5000000, kFree}};
    EXPECT_EQ(Survey(), std::string("Total Memory Quota: 0 MB\r\n") + kNothingWalked);
    EXPECT_TRUE(space_.queried.empty());
}

TEST_F(SurveyTest, RegionReachingTheTopOfTheSpaceEndsTheWalk) {
    constexpr std::uintptr_t kTop = std::numeric_limits<std::uintptr_t>::max();
    space_.range = {kTop - 9999999, kTop};
    // The second region runs past the last address; stepping over it would wrap to 0.
    space_.regions = {{5000000, kCommit}, {6000000, kFree}};
    const std::string text = Survey();
    EXPECT_NE(text.find("\r\n[6] \r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Accounted total memory: 11 MB\r\n"), std::string::npos) << text;
    // The query count is what catches a wrapped address: the fake would answer false for it and
    // leave the text unchanged, but a third query would be recorded.
    EXPECT_EQ(space_.queried.size(), 2u);
}

}  // namespace
}  // namespace zindle
