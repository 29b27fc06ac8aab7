// Owns every pool of the custom allocation method: routes each request by size to a pool
// kind, creates pools when the existing ones cannot serve, destroys a fixed-size or
// variable-size pool the moment its last block comes back, finds the pool that holds a block
// on release and size queries, and writes the INFO and ERROR lines of pool events.
//
// The pools are split into shards that share nothing a request touches: one per fixed-size
// class, one for the variable-size pools and one for the extra-large pool, each with its own
// lock, held by every operation on the shard from start to end, its pool calls and log lines
// included. Within a shard the observable order is that of walking the pool lists oldest
// first; the indexes only reach the same answer without the walk. A release or size query
// finds the shard of an address in the pool map without a lock, then confirms it under the
// shard's lock. The structure lock guards what the shards share (the list of fixed-size
// pools in their order of creation, and the writers of the pool map); it is taken inside a
// shard's lock, only when a pool is created or destroyed. The statistics take every lock,
// the fixed-size shards in class order, then the variable-size, the extra-large and the
// structure lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <vector>

#include "log/PoolLog.h"
#include "platform/platform.h"
#include "platform/thread_annotations.h"
#include "pools/FixedPoolQueue.h"
#include "pools/FixedSizePool.h"
#include "pools/PoolMap.h"
#include "pools/PoolStatistics.h"
#include "pools/ResizeSizes.h"
#include "pools/UsageCounters.h"
#include "pools/VariableSizePool.h"
#include "pools/XLSizePool.h"
#include "support/NoThrowArray.h"
#include "support/Text.h"

namespace zindle {

class PoolManager {
  public:
    // Requests counted under no slot.
    static constexpr std::uint32_t kNotCounted = UsageLedger::kNotCounted;

    // A manager with its extra-large pool, writing its lines to `log` (null: no lines) and
    // counting requests under `counterSlots` slots, or null when the extra-large pool or the
    // counters cannot be created.
    static PoolManager* Create(PoolLog* log, std::uint32_t counterSlots = 0);
    // Destroys every pool and the manager. Takes no lock: no other call may be in progress.
    void Destroy() ZINDLE_NO_THREAD_SAFETY_ANALYSIS;

    // A block of `size` bytes, or null. `*kind` is set to the kind that was asked; it is left
    // untouched when no pool of the kind existed and none could be created. Slot `counter`
    // counts the request, whether or not a block was obtained.
    void* Allocate(std::uint32_t size, PoolKind* kind, std::uint32_t counter = kNotCounted);
    // False for a damaged block (released all the same, with an ERROR line) and, silently,
    // for an address no pool holds. `*size` receives the size of a block a pool holds. Slot
    // `counter` counts the release when the result is true.
    bool Release(void* block, std::uint32_t* size, std::uint32_t counter = kNotCounted);
    // False for a damaged block and for an address no pool holds (both with an ERROR line).
    bool QuerySize(void* block, std::uint32_t* size);
    // The live block at `block` resized where it lies to hold `sizes.least` to `sizes.most`
    // bytes: within its fixed-size slot (up to its class's largest request), its
    // variable-size run shrunk or grown into the free run after it, or its extra-large region
    // remapped (which may move it). Only where `sizes.least` routes to the same pool kind and
    // class; the tail guard moves to the new end. The block's address after it (the same
    // unless remapped), with `sizes.oldSize` and `sizes.newSize` set; or null, with nothing
    // changed and no line, when it cannot be done there or the block is not live and whole:
    // the caller moves the block, and its release reports any damage. Slot `counter` counts
    // it as the release of the old size and the allocation of the new one.
    void* Resize(void* block, ResizeSizes& sizes, std::uint32_t counter = kNotCounted);
    // Whether `address` lies inside a live block of a pool, guards included (an extra-large
    // item: within XLSizePool::kLookBackBytes of its start). Reads nothing outside the pools'
    // bookkeeping and writes no line, so any address may be asked about.
    bool OwnsLiveBlock(const void* address);
    // Whether the region of a fixed-size or variable-size pool holds `address`, from the pool
    // map alone, without a lock: the region stays while a block of it is live, so the answer
    // holds for as long as a block the caller has keeps it.
    bool HoldsPooledAddress(const void* address) const { return map.Find(address) != 0; }
    // Appends to a freshly constructed `stats` and, when `usage` is given, sets its
    // `counterSlots` entries to the counters' sums, all in one hold of every lock.
    void GetPoolStatistics(PoolStatistics& stats,
                           UsageCounters* usage = nullptr) ZINDLE_NO_THREAD_SAFETY_ANALYSIS;
    // Every lock in the documented order, and let go in reverse: the statistics' hold, and
    // the one a fork needs so that no lock is held by a thread the child does not have.
    void LockAll() ZINDLE_NO_THREAD_SAFETY_ANALYSIS;
    void UnlockAll() ZINDLE_NO_THREAD_SAFETY_ANALYSIS;

    // The pools in their order of creation, read while no operation runs.
    const NoThrowArray<FixedSizePool*>& FixedPoolsForTesting() const
        ZINDLE_NO_THREAD_SAFETY_ANALYSIS {
        return fixedPools;
    }
    const NoThrowArray<VariableSizePool*>& VariablePoolsForTesting() const
        ZINDLE_NO_THREAD_SAFETY_ANALYSIS {
        return variable.pools;
    }
    const XLSizePool* XLPoolForTesting() const ZINDLE_NO_THREAD_SAFETY_ANALYSIS {
        return extraLarge.pool;
    }

    // The manager (some 40 KB, most of it the pool map's root) is a region of its own rather
    // than a block of the C library's heap, whose top it would otherwise pin from one load of
    // the library to the next.
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
    static void operator delete(void* pointer, std::size_t size) noexcept;

  protected:
    virtual ~PoolManager();

  private:
    // Apart from each other, so that shards in use on different processors do not share a
    // cache line.
    static constexpr std::size_t kShardAlignment = 64;

    // Every shard has its own set of counter slots in the ledger, made by Create.
    struct alignas(kShardAlignment) FixedShard {
        platform::Lock lock;
        UsageCounters* usage ZINDLE_PT_GUARDED_BY(lock) = nullptr;
        // The class's pools that have a free slot, and how many pools the class has.
        FixedPoolQueue open ZINDLE_GUARDED_BY(lock);
        std::uint32_t poolCount ZINDLE_GUARDED_BY(lock) = 0;
    };
    struct alignas(kShardAlignment) VariableShard {
        platform::Lock lock;
        UsageCounters* usage ZINDLE_PT_GUARDED_BY(lock) = nullptr;
        NoThrowArray<VariableSizePool*> pools ZINDLE_GUARDED_BY(lock);
    };
    struct alignas(kShardAlignment) ExtraLargeShard {
        platform::Lock lock;
        UsageCounters* usage ZINDLE_PT_GUARDED_BY(lock) = nullptr;
        // Set once by Create.
        XLSizePool* pool ZINDLE_PT_GUARDED_BY(lock) = nullptr;
    };

    // A pool map entry is the pool's address with its shard in the low bits: the fixed-size
    // class index, or kVariableShardTag.
    static constexpr std::uintptr_t kShardTagMask = kPoolObjectAlignment - 1;
    static constexpr std::uintptr_t kVariableShardTag = kFixedSizeClassCount;
    static_assert(kVariableShardTag <= kShardTagMask, "every shard must fit in the tag");

    // Work that needs no lock and may take a system call, done once the lock is let go: a
    // retired pool to destroy, or the region of a released extra-large item to return.
    struct DeferredRelease {
        FixedSizePool* fixedPool = nullptr;
        VariableSizePool* variablePool = nullptr;
        void* region = nullptr;
        std::size_t regionSize = 0;
        void Run();
    };

    // What releasing or querying an address came to in the fixed-size and variable-size
    // pools; NotPooled leaves it to the extra-large pool.
    enum class PooledAnswer { Intact, Refused, NotPooled };
    // A pooled answer as the call's result, or none when no fixed- or variable-size pool holds
    // the address and the extra-large pool is to be asked.
    static std::optional<bool> Settled(PooledAnswer answer) {
        if (answer == PooledAnswer::NotPooled)
            return std::nullopt;
        return answer == PooledAnswer::Intact;
    }

    explicit PoolManager(PoolLog* log);
    // The shards' counter slots, in one ledger; false when it cannot be allocated.
    bool MakeCounters(std::uint32_t counterSlots) ZINDLE_NO_THREAD_SAFETY_ANALYSIS;

    void* AllocateFixed(FixedShard& shard, std::uint32_t classIndex, std::uint32_t size,
                        PoolKind* kind) ZINDLE_REQUIRES(shard.lock);
    // When the class has no open pool: a new pool, with its INFO line.
    void* AllocateFromNewPool(FixedShard& shard, std::uint32_t classIndex, std::uint32_t size,
                              PoolKind* kind) ZINDLE_REQUIRES(shard.lock);
    void* AllocateVariable(std::uint32_t size, PoolKind* kind) ZINDLE_REQUIRES(variable.lock);
    // `region` was committed for the request before the lock was taken (null if that failed).
    void* AdoptExtraLarge(void* region, std::uint32_t size, PoolKind* kind,
                          DeferredRelease* deferred) ZINDLE_REQUIRES(extraLarge.lock);

    PooledAnswer ReleasePooled(void* block, std::uint32_t* size, std::uint32_t counter,
                               DeferredRelease* deferred);
    PooledAnswer ReleaseFixed(FixedShard& shard, FixedSizePool* pool, void* block,
                              std::uint32_t* size, DeferredRelease* deferred)
        ZINDLE_REQUIRES(shard.lock);
    PooledAnswer ReleaseVariable(VariableSizePool* pool, void* block, std::uint32_t* size,
                                 DeferredRelease* deferred) ZINDLE_REQUIRES(variable.lock);
    PooledAnswer QueryPooled(void* block, std::uint32_t* size);
    PooledAnswer ResizePooled(void* block, ResizeSizes& sizes, std::uint32_t counter);
    void* ResizeExtraLarge(void* block, ResizeSizes& sizes, std::uint32_t counter);
    // `onFixed(shard, pool)` or `onVariable(pool)` for the pool that holds `block`, run
    // under that pool's shard lock; NotPooled when no fixed-size or variable-size pool does.
    template <typename OnFixed, typename OnVariable>
    PooledAnswer WithPoolOf(const void* block, OnFixed onFixed, OnVariable onVariable);

    // Adds a new pool to its list and the indexes; false, with the pool destroyed, on failure.
    bool AdoptFixedPool(FixedShard& shard, FixedSizePool* pool) ZINDLE_REQUIRES(shard.lock);
    bool AdoptVariablePool(VariableSizePool* pool) ZINDLE_REQUIRES(variable.lock);
    void RetireFixedPool(FixedShard& shard, FixedSizePool* pool) ZINDLE_REQUIRES(shard.lock);
    void RetireVariablePool(VariableSizePool* pool) ZINDLE_REQUIRES(variable.lock);
    // Keeps the pool's membership of its class queue in step with whether it is full.
    static void UpdateQueue(FixedShard& shard, FixedSizePool* pool) ZINDLE_REQUIRES(shard.lock);

    // The debug checks, run when kDebugChecks is set: the shard's queue and pool count, and
    // the pool just used (null: none) with the map entries of its first and last unit; every
    // unit of a region that joins the map or leaves it. A region whose every unit holds its
    // own pool's entry shares no unit with another.
    void CheckFixedShard(const FixedShard& shard, const FixedSizePool* pool)
        ZINDLE_REQUIRES(shard.lock);
    void CheckVariablePool(const VariableSizePool* pool) ZINDLE_REQUIRES(variable.lock);
    void CheckExtraLargePool() ZINDLE_REQUIRES(extraLarge.lock);
    void CheckMapUnits(const unsigned char* start, std::uint32_t size, std::uintptr_t entry,
                       bool everyUnit) const;

    // Lines are formatted only when there is a log to take them.
    void Info(const char* format, ...) const ZINDLE_PRINTF(2, 3);
    void Error(const char* text) const;

    FixedShard fixedShards[kFixedSizeClassCount];
    VariableShard variable;
    ExtraLargeShard extraLarge;

    alignas(kShardAlignment) platform::Lock structureLock;
    NoThrowArray<FixedSizePool*> fixedPools ZINDLE_GUARDED_BY(structureLock);
    std::uint64_t nextSequence ZINDLE_GUARDED_BY(structureLock) = 0;
    // Written under the structure lock, read without one.
    PoolMap map;

    PoolLog* log;
    // One shard per fixed-size class, then the variable-size and the extra-large shard.
    UsageLedger counters;
};

}  // namespace zindle
