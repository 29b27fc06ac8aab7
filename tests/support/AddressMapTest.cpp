#include "support/AddressMap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace zindle {
namespace {

// The map never touches the addresses it indexes, so made-up ones serve.
const void* At(std::uintptr_t address) {
    return reinterpret_cast<const void*>(address);
}

constexpr std::uintptr_t kUnit = std::uintptr_t{1} << AddressMap::kUnitShift;
// Leaves cover 16 MB; a region across this line needs two of them.
constexpr std::uintptr_t kLeafLine = std::uintptr_t{0x40000000};

TEST(AddressMap, FindsEveryAddressOfARegionAndNoneBeside) {
    AddressMap map;
    ASSERT_TRUE(map.Insert(At(0x10000), 64 * 1024, 0x1230));
    ASSERT_TRUE(map.Insert(At(0x20000), 4096, 0x4560));  // right after the first
    ASSERT_TRUE(map.Insert(At(kLeafLine - 2 * kUnit), 4 * kUnit, 0x7890));

    const struct {
        std::uintptr_t address;
        std::uintptr_t value;
    } cases[] = {
        {0x10000 - 1, 0},
        {0x10000, 0x1230},
        {0x10008, 0x1230},
        {0x1FFFF, 0x1230},
        {0x20000, 0x4560},
        {0x20FFF, 0x4560},
        {0x21000, 0},
        {0, 0},
        {kLeafLine - 2 * kUnit, 0x7890},
        {kLeafLine - 1, 0x7890},
        {kLeafLine, 0x7890},
        {kLeafLine + 2 * kUnit - 1, 0x7890},
        {kLeafLine + 2 * kUnit, 0},
        {~std::uintptr_t{0}, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(map.Find(At(c.address)), c.value) << std::hex << c.address;

    map.Remove(At(0x10000), 64 * 1024);
    EXPECT_EQ(map.Find(At(0x10000)), 0u);
    EXPECT_EQ(map.Find(At(0x1FFFF)), 0u);
    EXPECT_EQ(map.Find(At(0x20000)), 0x4560u) << "the neighbour stays";
}

TEST(AddressMap, RefusesOverlapsAndBadRangesWithoutChangingAnything) {
    AddressMap map;
    ASSERT_TRUE(map.Insert(At(0x100000), 8 * kUnit, 0x10));
    // Overlapping the old region's last unit: not even the free units before it are taken.
    EXPECT_FALSE(map.Insert(At(0x100000 - 4 * kUnit), 5 * kUnit, 0x20));
    EXPECT_EQ(map.Find(At(0x100000 - 4 * kUnit)), 0u);
    EXPECT_EQ(map.Find(At(0x100000)), 0x10u);

    EXPECT_FALSE(map.Insert(At(0x200000), 0, 0x30));
    EXPECT_FALSE(map.Insert(At(0x200000), kUnit, 0));
    EXPECT_FALSE(map.Insert(At(~std::uintptr_t{0} - kUnit + 1), 2 * kUnit, 0x40))
        << "a range that wraps round";
    if constexpr (sizeof(void*) == 8) {
        EXPECT_FALSE(map.Insert(At(std::uintptr_t{1} << 48), kUnit, 0x50))
            << "above the user address space";
    }
}

// Readers run while one writer keeps inserting and removing regions: a reader sees either
// nothing or the value of the region that holds its address, never a torn or a foreign one.
TEST(AddressMap, ReadersSeeWholeEntriesWhileAWriterWorks) {
    AddressMap map;
    constexpr std::uintptr_t kBase = 0x7000000;
    constexpr int kRegions = 64;
    constexpr std::uintptr_t kRegionBytes = 16 * kUnit;
    auto valueOf = [](int region) { return static_cast<std::uintptr_t>(region + 1) << 4; };

    std::atomic<bool> done{false};
    std::atomic<long> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            std::uintptr_t step = static_cast<std::uintptr_t>(r) * 977;
            while (!done.load(std::memory_order_relaxed)) {
                step = step * 6364136223846793005u + 1442695040888963407u;
                const std::uintptr_t offset = (step >> 20) % (kRegions * kRegionBytes);
                const std::uintptr_t found = map.Find(At(kBase + offset));
                if (found != 0 && found != valueOf(static_cast<int>(offset / kRegionBytes)))
                    wrong.fetch_add(1);
            }
        });
    }
    for (int round = 0; round < 2000; ++round) {
        const int region = (round * 7) % kRegions;
        const void* start = At(kBase + static_cast<std::uintptr_t>(region) * kRegionBytes);
        if (map.Find(start) == 0) {
            ASSERT_TRUE(map.Insert(start, kRegionBytes, valueOf(region)));
        } else {
            map.Remove(start, kRegionBytes);
        }
    }
    done = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zindle
