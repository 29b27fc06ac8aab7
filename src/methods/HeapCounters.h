// The counters of the two heap methods, which have no lock of their own to count under: shards
// of per-context counters, each under its own lock, so that threads on the system heap do not
// take turns for the counting alone. A thread counts in the shard of its stack's region; the
// sums cover every shard.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "platform/thread_annotations.h"
#include "pools/UsageCounters.h"

namespace zindle {

class HeapCounters {
  public:
    // Counters for `contexts` contexts; false when they cannot be allocated.
    bool Make(std::uint32_t contexts) { return ledger.Make(kShards, contexts); }

    // Each raises the counters of the calling thread's shard under that shard's lock (the
    // analysis cannot name a lock chosen at run time).
    void CountAllocation(std::uint32_t context,
                         std::uint32_t size) ZINDLE_NO_THREAD_SAFETY_ANALYSIS {
        const std::uint32_t shard = ShardOfThread();
        platform::ScopedLock guard(shards[shard].lock);
        ledger.CountAllocation(ledger.Shard(shard), context, size);
    }
    void CountRelease(std::uint32_t context,
                      std::uint64_t length) ZINDLE_NO_THREAD_SAFETY_ANALYSIS {
        const std::uint32_t shard = ShardOfThread();
        platform::ScopedLock guard(shards[shard].lock);
        ledger.CountRelease(ledger.Shard(shard), context, length);
    }
    // Every context's sum over the shards, taken with every shard's lock held.
    void Sum(UsageCounters* out) ZINDLE_NO_THREAD_SAFETY_ANALYSIS;

    // Holds every shard's lock (around a fork) until UnlockAll.
    void LockAll() ZINDLE_NO_THREAD_SAFETY_ANALYSIS;
    void UnlockAll() ZINDLE_NO_THREAD_SAFETY_ANALYSIS;

  private:
    static constexpr std::uint32_t kShardBits = 3;
    static constexpr std::uint32_t kShards = 1u << kShardBits;
    // A line apart (padded rather than aligned: the counters' owner comes from the plain heap).
    struct Shard {
        platform::Lock lock;
        unsigned char apart[64 - sizeof(platform::Lock)];
    };
    // The calling thread's shard: threads are told apart by the region of their stack.
    // Threads' stacks lie apart by a stack's size (1 MB or 8 MB by default) and a thread stays
    // within one megabyte of its stack: the megabyte's number, folded so that stacks 1 MB or
    // 8 MB apart fall in different shards. Two threads that share a shard only share its
    // lock, and a thread that moves to another shard is still counted once: the sums cover
    // them all.
    static std::uint32_t ShardOfThread() {
        const int here = 0;
        const std::uintptr_t megabyte = reinterpret_cast<std::uintptr_t>(&here) >> 20;
        return static_cast<std::uint32_t>((megabyte ^ (megabyte >> kShardBits)) & (kShards - 1));
    }

    Shard shards[kShards];
    UsageLedger ledger;
};

}  // namespace zindle
