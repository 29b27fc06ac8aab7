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

// `kSlotUser`: the thread slot that caches each thread's block, one of its own for each set
// of counters a thread raises on every request, fixed so that a count finds it with one load.
template <platform::ThreadSlotUser kSlotUser>
class ThreadCounters {
  public:
    ThreadCounters() = default;
    ~ThreadCounters();
    ThreadCounters(const ThreadCounters&) = delete;
    ThreadCounters& operator=(const ThreadCounters&) = delete;

    // Counters for `contexts` contexts; false when they cannot be had.
    bool Make(std::uint32_t contexts);

    // A context outside the counters counts nothing.
    ZINDLE_ALWAYS_INLINE void CountAllocation(std::uint32_t context, std::uint32_t size) {
        if (UsageCounters* own = OwnCounters(context)) [[likely]]
            CountOwnAllocation(*own, size);
        else if (context < contexts)
            CountApart(context, size, kAllocation);
    }
    ZINDLE_ALWAYS_INLINE void CountRelease(std::uint32_t context, std::uint64_t length) {
        if (UsageCounters* own = OwnCounters(context)) [[likely]]
            CountOwnRelease(*own, length);
        else if (context < contexts)
            CountApart(context, length, kRelease);
    }
    // A release whose length the heap cannot tell: the count alone raised.
    ZINDLE_ALWAYS_INLINE void CountUnsizedRelease(std::uint32_t context) {
        if (UsageCounters* own = OwnCounters(context)) [[likely]]
            CountOwnUnsizedRelease(*own);
        else if (context < contexts)
            CountApart(context, 0, kUnsizedRelease);
    }
    // For the heap methods' quick ways, which make no call of their own: `serve()` asked
    // for a block of `size` bytes and the block counted when it gives one, where the calling
    // thread counts in a block of its own; else null, with nothing asked, for the general
    // path to serve and count (it claims the thread's block). On a target without a thread
    // slot every thread counts in the shared block, and the quick ways count there.
    template <typename Serve>
    ZINDLE_ALWAYS_INLINE void* CountedQuickly(std::uint32_t context, std::uint32_t size,
                                              Serve serve) {
        if constexpr (platform::kHasThreadSlot) {
            UsageCounters* own = OwnCounters(context);
            if (own == nullptr)
                return nullptr;
            void* block = serve();
            if (block != nullptr)
                CountOwnAllocation(*own, size);
            return block;
        } else {
            void* block = serve();
            if (block != nullptr)
                CountAllocation(context, size);
            return block;
        }
    }
    // The same for a release whose length the heap cannot tell: `release(counted)` answers
    // whether it released, and calls `counted()` once the block is sure to go back.
    template <typename Release>
    ZINDLE_ALWAYS_INLINE bool UnsizedReleaseCountedQuickly(std::uint32_t context, Release release) {
        if constexpr (platform::kHasThreadSlot) {
            UsageCounters* own = OwnCounters(context);
            return own != nullptr && release([own] { CountOwnUnsizedRelease(*own); });
        } else {
            return release([this, context] { CountUnsizedRelease(context); });
        }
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

    // The counters of `context` in the calling thread's own block, raised with no atomics;
    // null where the thread has no block of its own yet (or shares the shared one) or the
    // context is outside the counters. One load and two compares, and no call.
    ZINDLE_ALWAYS_INLINE UsageCounters* OwnCounters(std::uint32_t context) const {
        if constexpr (platform::kHasThreadSlot) {
            // Only a block of the thread's own is cached under `generation`; the shared block
            // is cached under `sharedGeneration`.
            const platform::ThreadSlot* slot = platform::CurrentThreadSlot(kSlotUser);
            if (slot->generation == generation && context < contexts) [[likely]]
                return &static_cast<Block*>(slot->value)->Counters()[context];
        }
        return nullptr;
    }
    static constexpr std::uint32_t kBlocksPerProcessor = 4;

    // Its own region, its counters right after it on the next line.
    struct alignas(64) Block {
        ThreadCounters* home;
        bool shared;
        std::atomic<bool> claimed{false};
        UsageCounters* Counters() { return reinterpret_cast<UsageCounters*>(this + 1); }
        const UsageCounters* Counters() const {
            return reinterpret_cast<const UsageCounters*>(this + 1);
        }
    };

    enum Count { kAllocation, kRelease, kUnsizedRelease };
    // A count of a thread whose slot holds no block of its own yet, or the shared one.
    void CountApart(std::uint32_t context, std::uint64_t size, Count count);
    Block& ClaimBlock();
    // A free block, a new one within the bound, or else the shared one.
    Block* ClaimDedicatedBlock();
    Block* MakeBlock(bool shared);
    void ReleaseBlock(Block* block) const;
    // Puts `block` in the calling thread's slot, under the generation of its kind.
    void RememberBlock(Block* block) const;
    static void ThreadEnded(void* block);

    std::uint64_t generation = 0;
    std::uint64_t sharedGeneration = 0;
    std::uint32_t contexts = 0;
    std::uint32_t bound = 0;
    bool hasThreadKey = false;
    platform::ThreadKey threadKey = 0;
    Block* sharedBlock = nullptr;
    platform::Lock makeLock;
    Block* dedicated[kBlockLimit] = {};
    std::atomic<std::uint32_t> dedicatedCount{0};
};

// The heap methods' counters, and those of what the memory manager counts beyond its
// clients' callers' sizes: a thread raises both on a request, each in a slot of its own.
using HeapCounters = ThreadCounters<platform::ThreadSlotUser::kCounters>;
using CallerCounters = ThreadCounters<platform::ThreadSlotUser::kClientCounters>;

}  // namespace zindle
