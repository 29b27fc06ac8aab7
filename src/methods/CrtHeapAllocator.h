// The C run-time heap method: blocks from the system allocator with the alignment of every
// method's blocks, each tagged so that a foreign pointer is refused. The heap keeps no records
// of its blocks, so it cannot tell whose an address is, and a release counts no length.
#pragma once

#include <cstdint>

#include "methods/Allocator.h"
#include "methods/HeapCounters.h"

namespace zindle {

class CrtHeapAllocator final {
  public:
    bool Make(const AllocatorSettings& settings);
    void Destroy() {}

    void* Allocate(std::uint32_t size, std::uint32_t context, PoolKind* kind);
    bool Release(void* block, std::uint32_t context, std::uint32_t* length);
    bool QuerySize(void* block, std::uint32_t* size);
    void* Resize(void*, ResizeSizes&, std::uint32_t, PoolKind*) { return nullptr; }
    bool OwnsLiveBlock(const void*) { return false; }
    bool HoldsPooledAddress(const void*) const { return false; }
    void LockAll() { counters.LockAll(); }
    void UnlockAll() { counters.UnlockAll(); }
    // Beside the concept: the counters of the threads a forked child does not have.
    void UnlockAllInChild() { counters.UnlockAllInChild(); }
    void AdoptThreadsAfterFork() { counters.AdoptThreadsInChild(); }
    void TakeStatistics(UsageCounters* contexts, PoolStatistics&) { counters.Sum(contexts); }

  private:
    HeapCounters counters;
};

}  // namespace zindle
