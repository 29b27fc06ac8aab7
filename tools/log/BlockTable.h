// The blocks of one run by address. A release marks its block released instead of removing
// it, so a second release of the same address still finds the allocation it concerns; a new
// allocation at that address takes the entry over. The table lives for one run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "Timestamp.h"

namespace zindle::logtool {

struct BlockRecord {
    uint64_t address = 0;  // never 0: a failed allocation is never a block
    Milliseconds time = 0;
    uint64_t lineNumber = 0;
    uint64_t releaseLine = 0;  // the line that released it, while not live
    uint32_t length = 0;
    uint32_t site = 0;
    uint32_t context = 0;
    uint16_t file = 0;
    // RELEASE lines still to come for earlier blocks at this address (see LogAnalyzer).
    uint8_t lateReleases = 0;
    bool live = false;
};

class BlockTable {
  public:
    BlockTable();

    // The record of address, or null.
    BlockRecord* Find(uint64_t address);
    // The record of address, made empty-but-keyed when new (address must not be 0).
    BlockRecord& Insert(uint64_t address);
    void Clear();

    // Starts loading the slot of address into the cache, for a Find or Insert soon after.
    void Prefetch(uint64_t address) const {
#if defined(__GNUC__)
        // A record may straddle two cache lines.
        const BlockRecord* slot = &slots_[IndexOf(address)];
        __builtin_prefetch(slot);
        __builtin_prefetch(reinterpret_cast<const char*>(slot + 1) - 1);
#else
        (void)address;
#endif
    }

    template <typename Visit>
    void ForEach(Visit&& visit) const {
        for (const BlockRecord& slot : slots_) {
            if (slot.address != 0)
                visit(slot);
        }
    }

  private:
    void Grow();
    size_t IndexOf(uint64_t address) const;

    // The address is the key, 0 marking an empty slot. A probe mostly ends at its first slot,
    // so key and record side by side cost one cache miss instead of two.
    std::vector<BlockRecord> slots_;
    size_t count_ = 0;
};

}  // namespace zindle::logtool
