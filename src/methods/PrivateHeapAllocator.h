// The private heap method: blocks from a heap of the library's own, which keeps records of its
// live blocks and so refuses a foreign pointer and tells whose an address is. A release counts
// the block's length only while the log shows it: the heap is asked for the size for the line.
#pragma once

#include <cstdint>

#include "methods/Allocator.h"
#include "methods/HeapCounters.h"
#include "methods/PrivateHeapQuickly.h"
#include "platform/platform.h"
#include "support/Inline.h"

namespace zindle {

class PrivateHeapAllocator final {
  public:
    bool Make(const AllocatorSettings& settings);
    void Destroy();

    void* Allocate(std::uint32_t size, std::uint32_t context, PoolKind* kind);
    bool Release(void* block, std::uint32_t context, std::uint32_t* length);
    OwnedRelease ReleaseIfOwned(const void* address, const BlockApproval& approve,
                                std::uint32_t* length);
    // The exports' way without the log: a block counted when the heap served it (for a
    // refusal the general path asks again and counts it); a release the heap refuses leaves
    // nothing done, for the general path to take.
    ZINDLE_ALWAYS_INLINE void* AllocateQuickly(std::uint32_t size, std::uint32_t context) {
        void* block = platform::PrivateHeapAllocateQuickly(heap, size);
        if (block != nullptr)
            counters.CountAllocation(context, size);
        return block;
    }
    ZINDLE_ALWAYS_INLINE bool ReleaseQuickly(void* block, std::uint32_t context) {
        if (!platform::PrivateHeapFreeQuickly(heap, block))
            return false;
        // Without the log the heap is not asked the size: the count alone is raised.
        counters.CountUnsizedRelease(context);
        return true;
    }
    bool QuerySize(void* block, std::uint32_t* size);
    void* Resize(void*, ResizeSizes&, std::uint32_t, PoolKind*) { return nullptr; }
    bool OwnsLiveBlock(const void* address);
    bool HoldsPooledAddress(const void*) const { return false; }
    void LockAll();
    void UnlockAll();
    void UnlockAllInChild();
    void AdoptThreadsAfterFork() { platform::PrivateHeapAdoptThreadsInChild(heap); }
    void SetThreadEndScope(void (*enter)(), void (*leave)()) {
        platform::PrivateHeapSetThreadEndScope(heap, enter, leave);
    }
    void TakeStatistics(UsageCounters* contexts, PoolStatistics&) { counters.Sum(contexts); }

  private:
    bool logging = false;
    platform::PrivateHeap* heap = nullptr;
    HeapCounters counters;
};

}  // namespace zindle
