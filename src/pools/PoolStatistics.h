// The pool figures the memory report prints.
#pragma once

#include <cstdint>
#include <vector>

namespace zindle {

using PoolKind = std::uint32_t;
inline constexpr PoolKind kPoolFixed = 0;
inline constexpr PoolKind kPoolVariable = 1;
inline constexpr PoolKind kPoolExtraLarge = 2;
inline constexpr int kPoolKindCount = 3;

// The kind's code in log lines: "FS", "VS", "XL", or "UK" for any other kind.
constexpr const char* PoolKindCode(PoolKind kind) {
    switch (kind) {
        case kPoolFixed:
            return "FS";
        case kPoolVariable:
            return "VS";
        case kPoolExtraLarge:
            return "XL";
        default:
            return "UK";
    }
}

struct PoolStatEntry {
    std::uint32_t kind = 0;
    // In kindTotals: pools of the kind (items, for the extra-large kind); per pool: 0.
    std::uint32_t poolCount = 0;
    // Sums are 64-bit so that many extra-large items cannot wrap them on 64-bit targets.
    std::uint64_t regionSize = 0;
    std::uint64_t bytesUsed = 0;
    std::uint32_t slotsUsed = 0;  // per pool only
    std::uint32_t slotSize = 0;   // per pool only
};

struct PoolStatistics {
    PoolStatEntry kindTotals[kPoolKindCount];
    std::vector<PoolStatEntry> fixedPoolEntries;
    std::vector<PoolStatEntry> variablePoolEntries;
};

}  // namespace zindle
