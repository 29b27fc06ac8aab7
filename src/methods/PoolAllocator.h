// The custom method: the pools of the PoolManager, owned by the threads that use them, which
// count each request in the calling thread's owner, write the pool events' lines, and resize
// in place.
#pragma once

#include <cstdint>

#include "methods/Allocator.h"

namespace zindle {

class PoolManager;

class PoolAllocator final {
  public:
    // Without its pool manager the custom method could serve nothing: false, so that the
    // manager is told apart as no manager at all rather than one that fails every request.
    bool Make(const AllocatorSettings& settings);
    void Destroy();

    void* Allocate(std::uint32_t size, std::uint32_t context, PoolKind* kind);
    bool Release(void* block, std::uint32_t context, std::uint32_t* length);
    OwnedRelease ReleaseIfOwned(const void* address, const BlockApproval& approve,
                                std::uint32_t* length);
    bool QuerySize(void* block, std::uint32_t* size);
    void* Resize(void* block, ResizeSizes& sizes, std::uint32_t context, PoolKind* kind);
    bool OwnsLiveBlock(const void* address);
    bool HoldsPooledAddress(const void* address) const;
    void LockAll();
    void UnlockAll();
    // Beside the concept: the pools' owners across a fork and a thread's end (see
    // PoolManager).
    void UnlockAllInChild();
    void AdoptThreadsAfterFork();
    void SetThreadEndScope(void (*enter)(), void (*leave)());
    void SetKeepsEmptyPools(bool keep);
    void SetKeepsReleasedRegions(bool keep);
    // Every region that holds blocks (see PoolManager::ForEachBlockRegion).
    void ForEachBlockRegion(BlockRegionVisit visit, void* argument) const;
    // The pool manager, for the requests the memory manager serves without this class.
    PoolManager* Pools() const { return pools; }
    // The counters of every owner, summed with the pool figures.
    void TakeStatistics(UsageCounters* contexts, PoolStatistics& poolsOut);

  private:
    PoolManager* pools = nullptr;
};

}  // namespace zindle
