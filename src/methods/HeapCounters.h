// The counters of the two heap methods, which have no owner of their own to count in: a
// block of per-context counters for each thread, found through the thread's slot and raised
// by that thread alone, without a lock or an atomic read-modify-write (pools/UsageCounters.h);
// the sums cover every block. A thread that ends leaves its counts in its block and frees it
// for the next thread that needs one, so a program that starts and ends many threads keeps
// as many blocks as it ever had threads at once. Threads past the bound of blocks (a multiple
// of the processors), whatever a thread asks for after its end, and every thread on a target
// without a thread slot count in one shared block with atomic additions.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/ThreadSlot.h"
#include "platform/platform.h"
#include "platform/thread_annotations.h"
#include "pools/UsageCounters.h"
#include "support/Inline.h"

namespace zindle {

class HeapCounters {
  public:
    // `slotUser`: the thread slot that caches each thread's block, one of its own for each
    // set of counters a thread raises on every request.
    explicit HeapCounters(platform::ThreadSlotUser slotUser = platform::ThreadSlotUser::kCounters)
        : slotUser(slotUser) {}
    ~HeapCounters();
    HeapCounters(const HeapCounters&) = delete;
    HeapCounters& operator=(const HeapCounters&) = delete;

    // Counters for `contexts` contexts; false when they cannot be had.
    bool Make(std::uint32_t contexts);

    // A context outside the counters counts nothing.
    ZINDLE_ALWAYS_INLINE void CountAllocation(std::uint32_t context, std::uint32_t size) {
        if (context >= contexts)
            return;
        Block& block = CallerBlock();
        if (block.shared)
            CountSharedAllocation(block.Counters()[context], size);
        else
            CountOwnAllocation(block.Counters()[context], size);
    }
    ZINDLE_ALWAYS_INLINE void CountRelease(std::uint32_t context, std::uint64_t length) {
        if (context >= contexts)
            return;
        Block& block = CallerBlock();
        if (block.shared)
            CountSharedRelease(block.Counters()[context], length);
        else
            CountOwnRelease(block.Counters()[context], length);
    }
    // A release whose length the heap cannot tell: the count alone raised.
    ZINDLE_ALWAYS_INLINE void CountUnsizedRelease(std::uint32_t context) {
        if (context >= contexts)
            return;
        Block& block = CallerBlock();
        if (block.shared)
            CountSharedUnsizedRelease(block.Counters()[context]);
        else
            CountOwnUnsizedRelease(block.Counters()[context]);
    }
    // Every context's sum over the blocks: exact while no request runs, and while requests
    // run each figure whole.
    void Sum(UsageCounters* out) const;

    // Holds the lock under which blocks are made (around a fork) until UnlockAll.
    void LockAll() ZINDLE_NO_THREAD_SAFETY_ANALYSIS;
    void UnlockAll() ZINDLE_NO_THREAD_SAFETY_ANALYSIS;
    // UnlockAll in a forked child, which also frees the blocks of the threads it does not have
    // (their counts stay in them); the calling thread keeps its own.
    void UnlockAllInChild() ZINDLE_NO_THREAD_SAFETY_ANALYSIS;
    // The same freeing, in a child forked while no thread was counting (without LockAll).
    void AdoptThreadsInChild();

    // How many blocks threads have had of their own so far.
    std::uint32_t BlockCountForTesting() const {
        return dedicatedCount.load(std::memory_order_acquire);
    }

  private:
    static constexpr std::uint32_t kBlockLimit = 256;
    static constexpr std::uint32_t kBlocksPerProcessor = 4;

    // Its own region, its counters right after it on the next line.
    struct alignas(64) Block {
        HeapCounters* home;
        bool shared;
        std::atomic<bool> claimed{false};
        UsageCounters* Counters() { return reinterpret_cast<UsageCounters*>(this + 1); }
        const UsageCounters* Counters() const {
            return reinterpret_cast<const UsageCounters*>(this + 1);
        }
    };

    ZINDLE_ALWAYS_INLINE Block& CallerBlock() {
        if constexpr (platform::kHasThreadSlot) {
            const platform::ThreadSlot* slot = platform::CurrentThreadSlot(slotUser);
            if (slot->generation == generation) [[likely]]
                return *static_cast<Block*>(slot->value);
        }
        return ClaimBlock();
    }
    Block& ClaimBlock();
    // A free block, a new one within the bound, or else the shared one.
    Block* ClaimDedicatedBlock();
    Block* MakeBlock(bool shared);
    void ReleaseBlock(Block* block) const;
    static void ThreadEnded(void* block);

    const platform::ThreadSlotUser slotUser;
    std::uint64_t generation = 0;
    std::uint32_t contexts = 0;
    std::uint32_t bound = 0;
    bool hasThreadKey = false;
    platform::ThreadKey threadKey = 0;
    Block* sharedBlock = nullptr;
    platform::Lock makeLock;
    Block* dedicated[kBlockLimit] = {};
    std::atomic<std::uint32_t> dedicatedCount{0};
};

}  // namespace zindle
