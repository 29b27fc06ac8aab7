#include "methods/HeapCounters.h"

namespace zindle {

std::uint32_t HeapCounters::ShardOfThread() {
    // Threads' stacks lie apart by a stack's size (1 MB or 8 MB by default) and a thread stays
    // within one megabyte of its stack: the megabyte's number, folded so that stacks 1 MB or
    // 8 MB apart fall in different shards. Two threads that share a shard only share its lock,
    // and a thread that moves to another shard is still counted once: the sums cover them all.
    const int here = 0;
    const std::uintptr_t megabyte = reinterpret_cast<std::uintptr_t>(&here) >> 20;
    return static_cast<std::uint32_t>((megabyte ^ (megabyte >> kShardBits)) & (kShards - 1));
}

void HeapCounters::CountAllocation(std::uint32_t context, std::uint32_t size) {
    const std::uint32_t shard = ShardOfThread();
    platform::ScopedLock guard(shards[shard].lock);
    ledger.CountAllocation(ledger.Shard(shard), context, size);
}

void HeapCounters::CountRelease(std::uint32_t context, std::uint64_t length) {
    const std::uint32_t shard = ShardOfThread();
    platform::ScopedLock guard(shards[shard].lock);
    ledger.CountRelease(ledger.Shard(shard), context, length);
}

void HeapCounters::Sum(UsageCounters* out) {
    LockAll();
    ledger.Sum(out);
    UnlockAll();
}

void HeapCounters::LockAll() {
    for (Shard& shard : shards)
        shard.lock.Enter();
}

void HeapCounters::UnlockAll() {
    for (Shard& shard : shards)
        shard.lock.Leave();
}

}  // namespace zindle
