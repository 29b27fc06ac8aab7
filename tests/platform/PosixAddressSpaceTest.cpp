// The survey of this very process against /proc/self/maps read here on its own.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "report/MemoryReportDialog.h"
#include "report/SurveyFigures.h"

namespace zindle {
namespace {

using platform::RegionInfo;
using platform::RegionState;

// The region tests compare RegionInfo::state with these numbers, so the enumerators are converted
// once here.
constexpr std::uint32_t kFree = static_cast<std::uint32_t>(RegionState::Free);
constexpr std::uint32_t kReserve = static_cast<std::uint32_t>(RegionState::Reserve);
constexpr std::uint32_t kCommit = static_cast<std::uint32_t>(RegionState::Commit);

// One mapping as the half-open range from start up to, but not including, end.
struct Mapping {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool noAccess = false;
};

// Gives the mappings in the file's order, ascending by address, which Expected() needs to find the
// gaps between them.
std::vector<Mapping> ReadMaps() {
    std::ifstream maps("/proc/self/maps");
    std::vector<Mapping> mappings;
    std::string line;
    while (std::getline(maps, line)) {
        Mapping m;
        // Room for the four permission characters that %4s reads, and the terminating null.
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %4s", &m.start, &m.end, perms) !=
            3) {
            continue;
        }
        // The fourth character tells private from shared and says nothing of access, so both
        // "---p" and "---s" count as no access.
        m.noAccess = std::string(perms, 3) == "---";
        mappings.push_back(m);
    }
    return mappings;
}

using Figures = testing::SurveyFigures;

// Walks the mappings upwards with next at the end of the last one counted; whatever lies between
// next and the following start is one free region. With lowest 0x10000 and a readable mapping
// 0x20000-0x30000, 0x10000 bytes count as free, 0x10000 as committed, and next becomes 0x30000.
// Unsorted or overlapping input would give wrong gaps.
Figures Expected(const std::vector<Mapping>& mappings, std::uint64_t lowest,
                 std::uint64_t highest) {
    // Totals stay in bytes until the end so that rounding down happens once: two regions of 600000
    // bytes make 1 MB, where rounding each would give 0.
    std::uint64_t free = 0, reserved = 0, committed = 0;
    Figures figures;
    std::uint64_t next = lowest;
    auto addFree = [&](std::uint64_t size) { testing::CountFreeRegion(figures, free, size); };
    for (const Mapping& m : mappings) {
        // highest belongs to the range but m.end does not belong to the mapping, hence > on one
        // side and <= on the other. This drops the x86-64 vsyscall page, which lies above the user
        // space.
        if (m.start > highest || m.end <= lowest)
            continue;
        // Cuts off what lies below lowest. The upper end needs no such cut, because the range test
        // above expects mappings that start below highest to end within the range.
        const std::uint64_t start = std::max(m.start, lowest);
        if (start > next)
            addFree(start - next);
        (m.noAccess ? reserved : committed) += m.end - start;
        next = m.end;
    }
    // The free tail includes the byte at highest, hence the + 1. A mapping that ends at highest +
    // 1 leaves next past highest, and no tail is counted.
    if (next <= highest)
        addFree(highest + 1 - next);
    figures.freeMb = free / 1000000;
    figures.reservedMb = reserved / 1000000;
    figures.committedMb = committed / 1000000;
    return figures;
}

TEST(AddressSpaceTest, RangeIsTheUserAddressSpaceAboveTheMinimumMappingAddress) {
    const platform::AddressRange range = platform::ApplicationAddressRange();
    std::ifstream minimum("/proc/sys/vm/mmap_min_addr");
    // If the file cannot be opened, the extraction fails before it stores anything and 65536
    // remains the expected value.
    std::uint64_t expectedLowest = 65536;
    minimum >> expectedLowest;
    EXPECT_EQ(range.lowest, expectedLowest);
#if defined(__x86_64__)
    EXPECT_EQ(range.highest, std::uintptr_t{0x00007FFFFFFFFFFF});
#endif
    for (const Mapping& m : ReadMaps()) {
        // Mappings that start above the user space are exempt; for the others the last byte, end -
        // 1, must lie inside.
        if (m.start < range.highest) {
            EXPECT_LE(m.end - 1, range.highest);
        }
    }
}

TEST(AddressSpaceTest, SurveyOfThisProcessAgreesWithItsMaps) {
    const platform::AddressRange range = platform::ApplicationAddressRange();
    std::string survey;
    MemoryReportDialog::AppendSystemMemorySurvey(survey);  // settles the allocator's growth
    // Mappings may change while the survey runs; it must match the maps read just before
    // or just after it, and a few tries give a quiet moment.
    bool matched = false;
    std::ostringstream tries;
    for (int attempt = 0; attempt < 5 && !matched; ++attempt) {
        // The survey is appended to the string, so the text of the previous try must go first.
        survey.clear();
        const Figures before = Expected(ReadMaps(), range.lowest, range.highest);
        MemoryReportDialog::AppendSystemMemorySurvey(survey);
        const Figures after = Expected(ReadMaps(), range.lowest, range.highest);
        const Figures seen = testing::ParseSurvey(survey);
        // A mapping change before the survey leaves it equal to after, a change behind it leaves
        // it equal to before; with changes on both sides neither may match, and the loop tries
        // again.
        matched = seen == before || seen == after;
        tries << "seen " << seen.freeMb << "/" << seen.reservedMb << "/" << seen.committedMb << " "
              << seen.largeBlocks << "\nmaps " << before.freeMb << "/" << before.reservedMb << "/"
              << before.committedMb << " " << before.largeBlocks << "\n";
    }
    EXPECT_TRUE(matched) << tries.str();
    // The quota is the plain difference, without + 1: on x86-64 with lowest at 65536 it is
    // 140737488289791 bytes, printed as 140737488 MB.
    const std::uint64_t quota = (range.highest - range.lowest) / 1000000;
    const std::string quotaLine =
        std::string("Total Memory Quota: ").append(std::to_string(quota)).append(" MB\r\n");
    // rfind with position 0 can match at the very start only, so this checks that the survey
    // begins with the quota line.
    EXPECT_EQ(survey.rfind(quotaLine, 0), 0u);
}

class RegionQueryTest : public ::testing::Test {
  protected:
    static constexpr std::size_t kPages = 16;

    void SetUp() override {
        page_ = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        // A mapping without access is what the survey calls reserved; taking the 16 pages in one
        // piece fixes which page borders on which.
        void* base = mmap(nullptr, kPages * page_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(base, MAP_FAILED);
        base_ = reinterpret_cast<std::uintptr_t>(base);
        // Pages 4 and 5 committed with different access (two mappings, one region),
        // 6 to 11 unmapped, the rest reserved.
        ASSERT_EQ(mprotect(Page(4), page_, PROT_READ | PROT_WRITE), 0);
        ASSERT_EQ(mprotect(Page(5), page_, PROT_READ), 0);
        // The exact sizes expected below hold only while nothing else in the process maps memory
        // into this hole.
        ASSERT_EQ(munmap(Page(6), 6 * page_), 0);
    }

    // Unmaps around the hole, so that a mapping someone else has placed in pages 6 to 11 survives.
    void TearDown() override {
        munmap(Page(0), 6 * page_);
        munmap(Page(12), 4 * page_);
    }

    void* Page(std::size_t index) const { return reinterpret_cast<void*>(base_ + index * page_); }
    std::uintptr_t Address(std::size_t index) const { return base_ + index * page_; }

    // A failed query is recorded with its address, but the test goes on with info as it then
    // stands, since a function that returns a value cannot use ASSERT.
    RegionInfo Query(std::uintptr_t address) const {
        RegionInfo info;
        EXPECT_TRUE(platform::QueryRegion(address, &info)) << address;
        return info;
    }

    std::uintptr_t page_ = 0;
    std::uintptr_t base_ = 0;
};

TEST_F(RegionQueryTest, DescribesTheRunOfOneStateFromThePageOfTheAddress) {
    // Page 0 may join a reserved neighbour below; from page 1 on the runs are the test's own.
    RegionInfo info = Query(Address(1) + 17);
    EXPECT_EQ(info.state, kReserve);
    EXPECT_EQ(info.size, 3 * page_);

    info = Query(Address(4) + 100);
    EXPECT_EQ(info.state, kCommit);
    EXPECT_EQ(info.size, 2 * page_);

    info = Query(Address(6));
    EXPECT_EQ(info.state, kFree);
    EXPECT_EQ(info.size, 6 * page_);

    info = Query(Address(12));
    EXPECT_EQ(info.state, kReserve);
    // A no-access mapping directly above page 15 would join this run, so only a lower bound is
    // certain.
    EXPECT_GE(info.size, 4 * page_);
}

TEST_F(RegionQueryTest, AnswersTheCurrentStateAfterTheMappingsChange) {
    EXPECT_EQ(Query(Address(4)).state, kCommit);
    ASSERT_EQ(munmap(Page(4), 2 * page_), 0);
    const RegionInfo info = Query(Address(4));
    EXPECT_EQ(info.state, kFree);
    // Pages 4 and 5 merge with the hole at 6 to 11 into one free run of eight pages.
    EXPECT_EQ(info.size, 8 * page_);
    ASSERT_NE(mmap(Page(4), 2 * page_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0),
              MAP_FAILED);
    // The fresh reading at page 1 carries the new mapping into the walk that goes on at page 4.
    EXPECT_EQ(Query(Address(1)).size, 3 * page_);
    EXPECT_EQ(Query(Address(4)).state, kCommit);
}

TEST(AddressSpaceQueryTest, AddressesAboveTheUserSpaceFail) {
    const platform::AddressRange range = platform::ApplicationAddressRange();
    // With highest at the largest address, highest + 1 would wrap to 0 and ask about a different
    // place.
    if (range.highest == ~std::uintptr_t{0})
        GTEST_SKIP() << "the whole space is the user's";
    RegionInfo info;
    EXPECT_FALSE(platform::QueryRegion(range.highest + 1, &info));
    EXPECT_TRUE(platform::QueryRegion(range.highest, &info));
    EXPECT_EQ(info.state, kFree);
}

}  // namespace
}  // namespace zindle
