// The single object behind the allocation exports: serves each request by the method chosen
// at creation, keeps the per-context statistics, zero-fills on request and writes the
// ALLOCATE and RELEASE lines of the log.
#pragma once

#include <cstdint>

#include "frontend/ClientView.h"
#include "frontend/ContextStats.h"
#include "platform/platform.h"
#include "platform/thread_annotations.h"
#include "pools/PoolStatistics.h"
#include "pools/ResizeSizes.h"
#include "pools/UsageCounters.h"

namespace zindle {

class MemoryLog;
class MemoryPoolLog;
class PoolManager;

class MemoryManager {
  public:
    // A manager for the method and logging flag that `log` holds now, or null when the
    // private heap cannot be created. The manager keeps `log` for its lines and settings.
    static MemoryManager* Create(MemoryLog& log);
    void Destroy();

    // With a `view`, the log lines show the block as its client's caller knows it, and a
    // release counts the view's bytes where the method cannot tell them.
    void* Allocate(std::uint32_t size, ContextId contextId, std::uint32_t reserved,
                   const char* file, std::int32_t line, const ClientView* view = nullptr);
    bool Release(void* block, ContextId contextId, std::uint32_t reserved, const char* file,
                 std::int32_t line, const ClientView* view = nullptr);
    bool QuerySize(void* block, std::uint32_t* size);
    // The block resized where it lies to hold `sizes.least` to `sizes.most` bytes (see
    // PoolManager::Resize): its address after it, with `sizes.oldSize` and `sizes.newSize`
    // set, or null when that cannot be done, the block then unchanged and the caller left to
    // move it. Only the custom method resizes; the heap methods answer null. Counted, and
    // logged, as the release of the old size and the allocation of the new one.
    void* Resize(void* block, ResizeSizes& sizes, ContextId contextId, const char* file,
                 std::int32_t line, const ClientView* view = nullptr);
    // Whether `address` lies inside a live block of this manager's method, asked without a
    // line and without reading the block: the pools' bookkeeping in the custom method, the
    // heap's own in the private one. The CRT method cannot tell and answers false.
    bool OwnsLiveBlock(const void* address);
    // In the custom method, whether a pool's region holds `address` (see
    // PoolManager::HoldsPooledAddress), without a lock; false in the others.
    bool HoldsPooledAddress(const void* address) const;
    // One consistent copy of the statistics and, in custom mode, of the pool figures.
    void TakeStatistics(StatisticsSnapshot& out,
                        PoolStatistics& poolsOut) ZINDLE_NO_THREAD_SAFETY_ANALYSIS;

    AllocationMethod Method() const { return method; }

    // Takes every lock the manager's requests take (this manager's, then the pools' or the
    // private heap's), so that a fork finds none of them held; UnlockAll lets them go.
    void LockAll() ZINDLE_NO_THREAD_SAFETY_ANALYSIS;
    void UnlockAll() ZINDLE_NO_THREAD_SAFETY_ANALYSIS;

  private:
    explicit MemoryManager(MemoryLog& log);
    ~MemoryManager();

    // The heap methods' counters; false when they cannot be allocated.
    bool MakeHeapCounters();
    // Each raises the counters of the calling thread's shard under that shard's lock (the
    // analysis cannot name a lock chosen at run time).
    void CountAllocation(ContextId contextId, std::uint32_t size) ZINDLE_NO_THREAD_SAFETY_ANALYSIS;
    void CountRelease(ContextId contextId, std::uint64_t length) ZINDLE_NO_THREAD_SAFETY_ANALYSIS;

    AllocationMethod method;
    bool logging;
    platform::PrivateHeap* privateHeap;
    PoolManager* poolManager;
    // The heap methods' counters, in shards of their own, each under its own lock, so that
    // threads on the system heap do not take turns for the counting alone. In custom mode the
    // pool manager keeps them instead, sharded by its locks, inside its critical sections.
    static constexpr std::uint32_t kHeapShardBits = 3;
    static constexpr std::uint32_t kHeapShards = 1u << kHeapShardBits;
    // A line apart (padded rather than aligned: the manager comes from the plain heap).
    struct HeapShard {
        platform::Lock lock;
        unsigned char apart[64 - sizeof(platform::Lock)];
    };
    // The calling thread's shard: threads are told apart by the region of their stack.
    static std::uint32_t HeapShardOfThread();
    HeapShard heapShards[kHeapShards];
    UsageLedger counters;
    MemoryLog& memoryLog;
    MemoryPoolLog* poolLog;
};

}  // namespace zindle
