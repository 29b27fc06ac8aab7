// The fixed-size and variable-size pools by region, sorted by region start, so the pool that
// holds an address is found by one binary search. Regions never overlap, so the pool found
// is the only one that would not answer NotInPool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pools/MemoryPool.h"
#include "pools/PoolStatistics.h"

namespace zindle {

class RegionIndex {
  public:
    struct Entry {
        std::uintptr_t start;
        std::uintptr_t end;  // one past the region's last byte
        MemoryPool* pool;
        PoolKind kind;
    };

    // False when the index could not grow (nothing changed).
    bool Insert(const void* start, std::size_t size, MemoryPool* pool, PoolKind kind);
    void Remove(const void* start);
    // The region holding `address`, or null.
    const Entry* Find(const void* address) const;
    std::size_t Size() const { return entries.size(); }

  private:
    std::vector<Entry> entries;
};

}  // namespace zindle
