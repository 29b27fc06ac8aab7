// Which pool kind serves a request, by size: one table of contiguous bands covering every
// 32-bit size, checked at compile time against the kind rules it condenses.
#pragma once

#include <cstdint>

#include "pools/FixedSizePool.h"
#include "pools/PoolStatistics.h"
#include "pools/XLSizePool.h"

namespace zindle {

struct RouteBand {
    std::uint32_t first;
    std::uint32_t last;
    PoolKind kind;
};

inline constexpr RouteBand kRouteBands[] = {
    {0, 5104, kPoolFixed},
    {5105, 49151, kPoolVariable},
    {49152, 65536, kPoolExtraLarge},
    {65537, 106495, kPoolVariable},
    {106496, 131072, kPoolExtraLarge},
    {131073, 163839, kPoolVariable},
    {163840, 196608, kPoolExtraLarge},
    {196609, 262143, kPoolVariable},
    {262144, 0xFFFFFFFFu, kPoolExtraLarge},
};
inline constexpr std::uint32_t kRouteBandCount = sizeof(kRouteBands) / sizeof(kRouteBands[0]);

constexpr PoolKind RoutePoolKind(std::uint32_t size) {
    std::uint32_t band = 0;
    while (kRouteBands[band].last < size)
        ++band;
    return kRouteBands[band].kind;
}

// The rule the bands stand for: extra-large by IsXLSize, else fixed up to 5104 bytes.
constexpr PoolKind RoutePoolKindByRule(std::uint32_t size) {
    if (XLSizePool::IsXLSize(size))
        return kPoolExtraLarge;
    return size <= FixedSizePool::kMaxFixedRequest ? kPoolFixed : kPoolVariable;
}

namespace detail {

constexpr bool RouteBandsAreSound() {
    if (kRouteBands[0].first != 0 || kRouteBands[kRouteBandCount - 1].last != 0xFFFFFFFFu) {
        return false;
    }
    for (std::uint32_t i = 0; i < kRouteBandCount; ++i) {
        const RouteBand& b = kRouteBands[i];
        if (b.first > b.last)
            return false;
        if (i > 0 &&
            (b.first != kRouteBands[i - 1].last + 1 || b.kind == kRouteBands[i - 1].kind)) {
            return false;
        }
        const std::uint32_t probes[] = {b.first, b.last, b.first + (b.last - b.first) / 2};
        for (std::uint32_t size : probes) {
            if (RoutePoolKindByRule(size) != b.kind)
                return false;
        }
    }
    return true;
}
static_assert(RouteBandsAreSound(), "routing bands disagree with the kind rules");

}  // namespace detail
}  // namespace zindle
