// The C run-time heap method: blocks from the system allocator with the alignment of every
// method's blocks, each tagged so that a foreign pointer is refused. The heap keeps no records
// of its blocks, so it cannot tell whose an address is, and a release counts no length.
#pragma once

#include <cstdint>

#include "methods/Allocator.h"
#include "methods/HeapCounters.h"
#include "platform/platform.h"
#include "support/Inline.h"

namespace zindle {

class CrtHeapAllocator final {
  public:
    bool Make(const AllocatorSettings& settings);
    void Destroy() {}

    void* Allocate(std::uint32_t size, std::uint32_t context, PoolKind* kind);
    bool Release(void* block, std::uint32_t context, std::uint32_t* length);
    // Beside the concept, for the memory manager's quick path, where the counters count
    // without a call (see ThreadCounters::CountedQuickly): Allocate where the system heap
    // gives a block (null, with nothing counted, where it does not), and Release of a block
    // the caller knows no length of (false, with nothing done, for a pointer the heap
    // refuses).
    ZINDLE_ALWAYS_INLINE void* AllocateQuickly(std::uint32_t size, std::uint32_t context) {
        return counters.CountedQuickly(
            context, size, [&] { return platform::AlignedAllocate(size, kCrtAlignment); });
    }
    ZINDLE_ALWAYS_INLINE bool ReleaseQuickly(void* block, std::uint32_t context) {
        // The heap asks the tag once, and the release is counted once it is done.
        return counters.UnsizedReleaseCountedQuickly(context, [&](auto counted) {
            if (!platform::AlignedFree(block, kCrtAlignment))
                return false;
            counted();
            return true;
        });
    }
    bool QuerySize(void* block, std::uint32_t* size);
    void* Resize(void*, ResizeSizes&, std::uint32_t, PoolKind*) { return nullptr; }
    // Without records of its blocks the heap cannot tell whose an address is.
    OwnedRelease ReleaseIfOwned(const void*, const BlockApproval&, std::uint32_t*) {
        return OwnedRelease::Foreign;
    }
    bool OwnsLiveBlock(const void*) { return false; }
    bool HoldsPooledAddress(const void*) const { return false; }
    void LockAll() { counters.LockAll(); }
    void UnlockAll() { counters.UnlockAll(); }
    // Beside the concept: the counters of the threads a forked child does not have.
    void UnlockAllInChild() { counters.UnlockAllInChild(); }
    void AdoptThreadsAfterFork() { counters.AdoptThreadsInChild(); }
    void TakeStatistics(UsageCounters* contexts, PoolStatistics&) { counters.Sum(contexts); }

  private:
    // Blocks of the run-time heap are aligned like those of every method: alignof(max_align_t)
    // on 64-bit targets, 8 on 32-bit Windows.
    static constexpr std::size_t kCrtAlignment = platform::kBlockAlignment;

    HeapCounters counters;
};

}  // namespace zindle
