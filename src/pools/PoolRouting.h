// Which pool kind and, for the fixed-size kind, which class serves a request, by size: one
// table of contiguous bands covering every 32-bit size, and below 5105 bytes a table of
// classes by 16-byte steps, both checked at compile time against the rules they condense.
// A request is routed once, here; a pool keeps the class it was made for.
#pragma once

#include <array>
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

// Every class boundary is a multiple of 16, so one entry per 16 bytes of request names the
// class of every size up to kMaxFixedRequest: entry (size + 15) / 16.
inline constexpr std::uint32_t kClassStep = 16;
inline constexpr auto kFixedClassBySteps = [] {
    std::array<std::uint8_t, FixedSizePool::kMaxFixedRequest / kClassStep + 1> table{};
    for (std::uint32_t step = 0; step < table.size(); ++step)
        table[step] = static_cast<std::uint8_t>(FixedSizePool::SizeClassIndex(step * kClassStep));
    return table;
}();

struct Route {
    PoolKind kind;
    std::uint32_t classIndex;  // of kFixedSizeClasses, for the fixed-size kind only
};

constexpr Route RouteRequest(std::uint32_t size) {
    if (size <= FixedSizePool::kMaxFixedRequest)
        return {kPoolFixed, kFixedClassBySteps[(size + kClassStep - 1) / kClassStep]};
    return {RoutePoolKind(size), 0};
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

constexpr bool ClassStepsAreSound() {
    for (const FixedSizeClass& c : kFixedSizeClasses) {
        if (c.maxRequest % kClassStep != 0)
            return false;
    }
    for (std::uint32_t size = 0; size <= FixedSizePool::kMaxFixedRequest; ++size) {
        const Route route = RouteRequest(size);
        if (route.kind != kPoolFixed || route.classIndex != FixedSizePool::SizeClassIndex(size))
            return false;
    }
    return RouteRequest(FixedSizePool::kMaxFixedRequest + 1).kind != kPoolFixed;
}
static_assert(ClassStepsAreSound(), "class steps disagree with the size classes");

}  // namespace detail
}  // namespace zindle
