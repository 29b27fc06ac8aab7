// Request sizes of a desktop application: mostly small objects, some mid-size buffers, a few
// large images and documents. Drawn from a fixed seed, so every allocator sees the same
// sequence.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace zindle::bench {

struct SizeBand {
    std::uint32_t first;
    std::uint32_t last;
    std::uint32_t perMille;  // share of requests
    bool large;              // left out where a workload wants only pooled sizes
};

inline constexpr SizeBand kDesktopSizeBands[] = {
    {8, 64, 520, false},        // strings, list nodes, small objects
    {65, 256, 260, false},      // records, small arrays
    {257, 1024, 120, false},    // buffers
    {1025, 5104, 60, false},    // pages of text, small bitmaps
    {5105, 49151, 32, false},   // mid-size buffers
    {65536, 1048576, 8, true},  // images, documents
};

namespace detail {
constexpr bool SizeBandsAreSound() {
    std::uint32_t total = 0;
    std::uint32_t previousLast = 0;
    for (const SizeBand& band : kDesktopSizeBands) {
        if (band.first > band.last || band.first <= previousLast)
            return false;
        previousLast = band.last;
        total += band.perMille;
    }
    return total == 1000;
}
static_assert(SizeBandsAreSound(), "bands must ascend and their shares add up to 1000");
}  // namespace detail

// `count` sizes from the desktop mix; without `withLarge` the large band is left out and the
// other shares keep their proportions.
inline std::vector<std::uint32_t> DesktopSizes(std::size_t count, bool withLarge,
                                               std::uint32_t seed = 42) {
    std::uint32_t total = 0;
    for (const SizeBand& band : kDesktopSizeBands)
        total += (withLarge || !band.large) ? band.perMille : 0;
    std::mt19937 random(seed);
    std::vector<std::uint32_t> sizes(count);
    for (std::uint32_t& size : sizes) {
        std::uint32_t pick = random() % total;
        for (const SizeBand& band : kDesktopSizeBands) {
            if (!withLarge && band.large)
                continue;
            if (pick < band.perMille) {
                size = band.first + random() % (band.last - band.first + 1);
                break;
            }
            pick -= band.perMille;
        }
    }
    return sizes;
}

}  // namespace zindle::bench
