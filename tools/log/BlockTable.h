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

    template <typename Visit>
    void ForEach(Visit&& visit) const {
        for (size_t i = 0; i < keys_.size(); ++i) {
            if (keys_[i] != 0)
                visit(records_[i]);
        }
    }

  private:
    void Grow();
    size_t IndexOf(uint64_t address) const;

    // Probing reads the addresses only; kept apart from the records they take few cache lines.
    std::vector<uint64_t> keys_;  // 0 marks an empty slot
    std::vector<BlockRecord> records_;
    size_t count_ = 0;
};

}  // namespace zindle::logtool
