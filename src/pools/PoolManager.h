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
    void Destroy();

    // A block of `size` bytes, or null. `*kind` is set to the kind that was asked; it is left
    // untouched when no pool of the kind existed and none could be created. `tally`, when
    // given, is raised by the size and one block, whether or not a block was obtained.
    void* Allocate(std::uint32_t size, PoolKind* kind, const UsageTally* tally = nullptr);
    // False for a damaged block (released all the same, with an ERROR line) and, silently,
    // for an address no pool holds. `*size` receives the size of a block a pool holds.
    // `tally`, when given, is raised by that size and one block when the result is true.
    bool Release(void* block, std::uint32_t* size, const UsageTally* tally = nullptr);
    // False for a damaged block and for an address no pool holds (both with an ERROR line).
    bool QuerySize(void* block, std::uint32_t* size);
    // Appends to a freshly constructed `stats`.
    void GetPoolStatistics(PoolStatistics& stats);
    // The lock every operation holds; a caller that keeps a UsageTally takes it to read the
    // tally consistently with the pools. It is recursive: the manager's own operations may
    // run while the caller holds it.
    platform::RecursiveLock& OperationLock() { return lock; }

    // The pools in their order of creation.
    const std::vector<FixedSizePool*>& FixedPoolsForTesting() const { return fixedPools; }
    const std::vector<VariableSizePool*>& VariablePoolsForTesting() const { return variablePools; }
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

    void* AllocateFixed(std::uint32_t size, PoolKind* kind);
    void* AllocateVariable(std::uint32_t size, PoolKind* kind);
    // `region` was committed for the request before the lock was taken (null if that failed).
    void* AdoptExtraLarge(void* region, std::uint32_t size, PoolKind* kind,
                          DeferredRelease* deferred);
    bool ReleaseLocked(void* block, std::uint32_t* size, DeferredRelease* deferred);
    // Adds a new pool to its list and the indexes; false, with the pool destroyed, on failure.
    bool AdoptFixedPool(FixedSizePool* pool);
    bool AdoptVariablePool(VariableSizePool* pool);
    void RetireFixedPool(FixedSizePool* pool);
    void RetireVariablePool(VariableSizePool* pool);
    // Keeps the pool's membership of its class queue in step with whether it is full.
    void UpdateQueue(FixedSizePool* pool);

    // Lines are formatted only when there is a log to take them.
    void Info(const char* format, ...) const ZINDLE_PRINTF(2, 3);
    void Error(const char* text) const;

    platform::RecursiveLock lock;
    std::vector<FixedSizePool*> fixedPools;
    std::vector<VariableSizePool*> variablePools;
    XLSizePool* xlPool;

    PoolLog* log;
    RegionIndex regions;
    // Per size class: the pools with a free slot, and how many pools there are.
    FixedPoolQueue openFixedPools[kFixedSizeClassCount];
    std::uint32_t fixedPoolCount[kFixedSizeClassCount];
    std::uint64_t nextSequence;
};

}  // namespace zindle
