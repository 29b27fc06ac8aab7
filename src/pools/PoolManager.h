// Owns every pool of the custom allocation method: routes each request by size to a pool
// kind, creates pools when the existing ones cannot serve, destroys a fixed-size or
// variable-size pool the moment its last block comes back, finds the pool that holds a block
// on release and size queries, and writes the INFO and ERROR lines of pool events.
//
// Every operation except Destroy holds `lock` from start to end, its pool calls and log
// lines included. The observable order is that of walking the pool lists oldest first;
// the indexes below only reach the same answer without the walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "platform/thread_annotations.h"
#include "pools/FixedPoolQueue.h"
#include "pools/FixedSizePool.h"
#include "pools/PoolLog.h"
#include "pools/PoolStatistics.h"
#include "pools/RegionIndex.h"
#include "pools/UsageTally.h"
#include "pools/VariableSizePool.h"
#include "pools/XLSizePool.h"
#include "support/Text.h"

namespace zindle {

class PoolManager {
  public:
    // A manager with its extra-large pool, writing its lines to `log` (null: no lines), or
    // null when the extra-large pool cannot be created.
    static PoolManager* Create(PoolLog* log);
    // Destroys every pool and the manager. Takes no lock: no other call may be in progress.
    void Destroy() ZINDLE_NO_THREAD_SAFETY_ANALYSIS;

    // A block of `size` bytes, or null. `*kind` is set to the kind that was asked; it is left
    // untouched when no pool of the kind existed and none could be created. `tally`, when
    // given, is raised by the size and one block, whether or not a block was obtained.
    void* Allocate(std::uint32_t size, PoolKind* kind, const UsageTally* tally = nullptr)
        ZINDLE_EXCLUDES(lock);
    // False for a damaged block (released all the same, with an ERROR line) and, silently,
    // for an address no pool holds. `*size` receives the size of a block a pool holds.
    // `tally`, when given, is raised by that size and one block when the result is true.
    bool Release(void* block, std::uint32_t* size, const UsageTally* tally = nullptr)
        ZINDLE_EXCLUDES(lock);
    // False for a damaged block and for an address no pool holds (both with an ERROR line).
    bool QuerySize(void* block, std::uint32_t* size) ZINDLE_EXCLUDES(lock);
    // Appends to a freshly constructed `stats`. `alsoUnderLock(context)`, when given, runs in
    // the same hold of the lock, so that a caller's UsageTally counters are read in step with
    // the pools.
    void GetPoolStatistics(PoolStatistics& stats, void (*alsoUnderLock)(void* context) = nullptr,
                           void* context = nullptr) ZINDLE_EXCLUDES(lock);

    // The pools in their order of creation, read while no operation runs.
    const std::vector<FixedSizePool*>& FixedPoolsForTesting() const
        ZINDLE_NO_THREAD_SAFETY_ANALYSIS {
        return fixedPools;
    }
    const std::vector<VariableSizePool*>& VariablePoolsForTesting() const
        ZINDLE_NO_THREAD_SAFETY_ANALYSIS {
        return variablePools;
    }
    const XLSizePool* XLPoolForTesting() const { return xlPool; }

  protected:
    virtual ~PoolManager();

  private:
    explicit PoolManager(PoolLog* log);

    // Work that needs no lock and may take a system call, done once the lock is let go: a
    // retired pool to destroy, or the region of a released extra-large item to return.
    struct DeferredRelease {
        FixedSizePool* fixedPool = nullptr;
        VariableSizePool* variablePool = nullptr;
        void* region = nullptr;
        std::size_t regionSize = 0;
        void Run();
    };

    // `region` was committed for an extra-large request before the lock was taken (null if
    // that failed, or for the other kinds).
    void* AllocateLocked(std::uint32_t size, void* region, PoolKind* kind,
                         DeferredRelease* deferred) ZINDLE_REQUIRES(lock);
    void* AllocateFixed(std::uint32_t size, PoolKind* kind) ZINDLE_REQUIRES(lock);
    void* AllocateVariable(std::uint32_t size, PoolKind* kind) ZINDLE_REQUIRES(lock);
    void* AdoptExtraLarge(void* region, std::uint32_t size, PoolKind* kind,
                          DeferredRelease* deferred) ZINDLE_REQUIRES(lock);
    bool ReleaseLocked(void* block, std::uint32_t* size, DeferredRelease* deferred)
        ZINDLE_REQUIRES(lock);
    bool QueryLocked(void* block, std::uint32_t* size) ZINDLE_REQUIRES(lock);
    // Adds a new pool to its list and the indexes; false, with the pool destroyed, on failure.
    bool AdoptFixedPool(FixedSizePool* pool) ZINDLE_REQUIRES(lock);
    bool AdoptVariablePool(VariableSizePool* pool) ZINDLE_REQUIRES(lock);
    void RetireFixedPool(FixedSizePool* pool) ZINDLE_REQUIRES(lock);
    void RetireVariablePool(VariableSizePool* pool) ZINDLE_REQUIRES(lock);
    // Keeps the pool's membership of its class queue in step with whether it is full.
    void UpdateQueue(FixedSizePool* pool) ZINDLE_REQUIRES(lock);

    // Lines are formatted only when there is a log to take them.
    void Info(const char* format, ...) const ZINDLE_PRINTF(2, 3);
    void Error(const char* text) const;

    platform::RecursiveLock lock;
    std::vector<FixedSizePool*> fixedPools ZINDLE_GUARDED_BY(lock);
    std::vector<VariableSizePool*> variablePools ZINDLE_GUARDED_BY(lock);
    // Set once by Create; the pool behind it is the lock's.
    XLSizePool* xlPool ZINDLE_PT_GUARDED_BY(lock);

    PoolLog* log;
    RegionIndex regions ZINDLE_GUARDED_BY(lock);
    // Per size class: the pools with a free slot, and how many pools there are.
    FixedPoolQueue openFixedPools[kFixedSizeClassCount] ZINDLE_GUARDED_BY(lock);
    std::uint32_t fixedPoolCount[kFixedSizeClassCount] ZINDLE_GUARDED_BY(lock);
    std::uint64_t nextSequence ZINDLE_GUARDED_BY(lock);
};

}  // namespace zindle
