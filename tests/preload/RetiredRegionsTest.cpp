#include "preload/RetiredRegions.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace zindle::preload {
namespace {

constexpr std::size_t kRegionBytes = 3 * 4096;

void* MapRegion(std::size_t bytes) {
    void* region = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(region, MAP_FAILED);
    return region;
}

bool Mapped(const void* address) {
    unsigned char resident = 0;
    return mincore(const_cast<void*>(address), 1, &resident) == 0 || errno != ENOMEM;
}

// The permissions the system lists for the mapping that starts at `address`.
std::string Permissions(const void* address) {
    std::ifstream maps("/proc/self/maps");
    const auto start = reinterpret_cast<std::uintptr_t>(address);
    for (std::string line; std::getline(maps, line);) {
        if (std::stoull(line.substr(0, line.find('-')), nullptr, 16) == start)
            return line.substr(line.find(' ') + 1, 4);
    }
    return "";
}

// One process's table, so the cases run in order in one test.
TEST(RetiredRegionsTest, KeepsRegionsWithoutAccessWithinItsBoundsOldestGoingFirst) {
    auto* first = static_cast<unsigned char*>(MapRegion(kRegionBytes));
    first[100] = 7;
    ASSERT_TRUE(KeepRetiredRegion(first, kRegionBytes - 10));
    RetiredRegion found;
    ASSERT_TRUE(FindRetiredRegion(first + kRegionBytes - 1, &found));
    EXPECT_EQ(found.base, reinterpret_cast<std::uintptr_t>(first));
    EXPECT_EQ(found.size, kRegionBytes);  // whole pages
    EXPECT_FALSE(FindRetiredRegion(first + kRegionBytes, &found));
    EXPECT_EQ(Permissions(first), "---p");
    // Its bytes stay for the fault's report.
    ASSERT_EQ(mprotect(first, kRegionBytes, PROT_READ), 0);
    EXPECT_EQ(first[100], 7);
    ASSERT_EQ(mprotect(first, kRegionBytes, PROT_NONE), 0);

    // Past the count the oldest goes back to the system, and is no longer known.
    std::vector<void*> later;
    for (std::uint32_t i = 0; i < kMaxRetiredRegions; ++i) {
        later.push_back(MapRegion(kRegionBytes));
        ASSERT_TRUE(KeepRetiredRegion(later.back(), kRegionBytes));
    }
    EXPECT_FALSE(FindRetiredRegion(first, &found));
    EXPECT_FALSE(Mapped(first));
    // Its addresses are remembered as given back, for a fault there to be told so.
    ASSERT_TRUE(FindGivenBackRegion(first + 5, &found));
    EXPECT_EQ(found.base, reinterpret_cast<std::uintptr_t>(first));
    EXPECT_EQ(found.fate, RegionFate::GivenBack);
    EXPECT_FALSE(FindGivenBackRegion(later.back(), &found));
    ASSERT_TRUE(FindRetiredRegion(later.back(), &found));
    EXPECT_EQ(found.fate, RegionFate::Retired);
    EXPECT_TRUE(FindRetiredRegion(later.front(), &found));
    EXPECT_TRUE(FindRetiredRegion(later.back(), &found));

    // A region beyond the address bound is not taken: its owner releases it.
    void* huge = mmap(nullptr, kRetiredAddressBytes + 4096, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(huge, MAP_FAILED);
    EXPECT_FALSE(KeepRetiredRegion(huge, kRetiredAddressBytes + 4096));
    EXPECT_FALSE(FindRetiredRegion(huge, &found));
    munmap(huge, kRetiredAddressBytes + 4096);
}

}  // namespace
}  // namespace zindle::preload
