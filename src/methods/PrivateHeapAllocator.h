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
    // The exports' way without the log, served only where the heap's quick ways serve and
    // the counters count without a call (see ThreadCounters::CountedQuickly): a block
    // counted when the heap served it (for a refusal the general path asks again and counts
    // it); a release the heap refuses leaves nothing done, for the general path to take.
    ZINDLE_ALWAYS_INLINE void* AllocateQuickly(std::uint32_t size, std::uint32_t context) {
        return counters.CountedQuickly(
            context, size, [&] { return platform::PrivateHeapAllocateIfQuick(heap, size); });
    }
    ZINDLE_ALWAYS_INLINE bool ReleaseQuickly(void* block, std::uint32_t context) {
        // Without the log the heap is not asked the size: the count alone is raised.
        return counters.UnsizedReleaseCountedQuickly(context, [&](auto counted) {
            return platform::PrivateHeapFreeIfQuick(heap, block, counted);
        });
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
