// What the requests that a caller counts under one slot have asked for and given back, and
// the one owner of such counters: a ledger of slots per shard, where a shard is whatever one
// lock guards. A shard's slots are raised inside its lock's critical section and start on a
// cache line of their own, so that requests served under different locks never share a
// counter or a line; the sums are taken while every shard's lock is held.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zindle {

struct UsageCounters {
    std::uint64_t bytesAllocated = 0;  // raised by each request's size, served or not
    std::uint64_t bytesReleased = 0;   // raised by each released block's size
    std::uint64_t allocationCount = 0;
    std::uint64_t releaseCount = 0;
};

class UsageLedger {
  public:
    // Slots that no request is counted under.
    static constexpr std::uint32_t kNotCounted = 0xFFFFFFFFu;

    UsageLedger() = default;
    ~UsageLedger();
    UsageLedger(const UsageLedger&) = delete;
    UsageLedger& operator=(const UsageLedger&) = delete;

    // `slots` zeroed slots in each of `shards` shards; false when they cannot be allocated.
    // With no slots there is nothing to count and nothing is allocated.
    bool Make(std::uint32_t shards, std::uint32_t slots);

    // The slots of one shard, for the holder of its lock; null when there are none.
    UsageCounters* Shard(std::uint32_t shard) const {
        return block == nullptr ? nullptr : block + std::size_t{shard} * stride;
    }
    std::uint32_t Slots() const { return slots; }

    // A slot outside the ledger counts nothing.
    void CountAllocation(UsageCounters* shard, std::uint32_t slot, std::uint64_t size) const {
        if (slot >= slots)
            return;
        shard[slot].bytesAllocated += size;
        shard[slot].allocationCount += 1;
    }
    void CountRelease(UsageCounters* shard, std::uint32_t slot, std::uint64_t size) const {
        if (slot >= slots)
            return;
        shard[slot].bytesReleased += size;
        shard[slot].releaseCount += 1;
    }

    // Sets `out[0..Slots())` to each slot's sum over every shard. Every shard's lock is held.
    void Sum(UsageCounters* out) const;

  private:
    static constexpr std::size_t kLineSize = 64;

    unsigned char* storage = nullptr;
    UsageCounters* block = nullptr;  // in storage, on a line boundary
    std::uint32_t shards = 0;
    std::uint32_t slots = 0;
    std::size_t stride = 0;  // slots per shard, rounded up to whole lines
};

}  // namespace zindle
