// Owns every pool of the custom allocation method: routes each request by size to a pool
// kind, creates pools when the existing ones cannot serve, destroys a fixed-size or
// variable-size pool the moment its last block comes back, finds the pool that holds a block
// on release and size queries, and writes the INFO and ERROR lines of pool events.
//
// Each thread's requests are served by pools of its own owner (see PoolOwner.h), so a thread
// that allocates and releases its own blocks takes no lock and makes no atomic
// read-modify-write. Within an owner the observable order is that of walking its pool lists
// oldest first; the indexes only reach the same answer without the walk, so a program of one
// thread sees every rule of the pools as it always has. A block released by another thread
// is checked there, at the call, marked pending and handed to its owner, which takes it back
// at its next request. The pool map finds the pool of an address without a lock.
//
// A thread finds its owner in its thread slot (platform/ThreadSlot.h: initial-exec thread
// data, one load and one compare against this manager's generation, nothing allocated on a
// thread's first touch); a thread whose slot names no owner of this manager looks under its
// thread key (a pthread key made at creation, whose exit handler hands the owner on), then
// claims a free owner, makes one within the bound, or is given a shared one. On a target
// without a thread slot every thread is served by the first shared owner.
//
// Locks remain where threads share something: the structure lock guards the lists of pools
// in their order of creation and the writers of the pool map (taken only when a pool is
// created or destroyed), the extra-large pool's lock guards its table (each item is a system
// call anyway), the owners' lock guards the making of owners, and a shared owner's lock its
// requests. Their order: a shared owner's, then the extra-large pool's, then the structure
// lock; the owners' lock is never held with another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <vector>

#include "platform/Check.h"
#include "platform/ThreadSlot.h"
#include "platform/platform.h"
#include "platform/thread_annotations.h"
#include "pools/FixedPoolQueue.h"
#include "pools/FixedSizePool.h"
#include "pools/PoolLog.h"
#include "pools/PoolOwner.h"
#include "pools/PoolRouting.h"
#include "pools/PoolStatistics.h"
#include "pools/ResizeSizes.h"
#include "pools/UsageCounters.h"
#include "pools/VariableSizePool.h"
#include "pools/XLSizePool.h"
#include "support/AddressMap.h"
#include "support/Inline.h"
#include "support/NoThrowArray.h"
#include "support/OwnedRelease.h"
#include "support/PassGate.h"
#include "support/Text.h"

namespace zindle {

class PoolManager {
  public:
    // Requests counted under no slot.
    static constexpr std::uint32_t kNotCounted = zindle::kNotCounted;

    // A manager with its extra-large pool, writing its lines to `log` (null: no lines) and
    // counting requests under `counterSlots` slots, or null when the extra-large pool or the
    // counters cannot be created.
    static PoolManager* Create(PoolLog* log, std::uint32_t counterSlots = 0);
    // Destroys every pool and the manager. Takes no lock: no other call may be in progress.
    void Destroy() ZINDLE_NO_THREAD_SAFETY_ANALYSIS;

    // A block of `size` bytes, or null. `*kind` is set to the kind that was asked; it is left
    // untouched when no pool of the kind existed and none could be created. Slot `counter`
    // counts the request, whether or not a block was obtained.
    void* Allocate(std::uint32_t size, PoolKind* kind, std::uint32_t counter = kNotCounted) {
        if (void* block = AllocateQuickly(size, counter)) {
            *kind = kPoolFixed;
            return block;
        }
        return AllocateInGeneral(size, kind, counter);
    }
    // Allocate where a request of 1 byte or more of a fixed-size class is served by the
    // calling thread's own dedicated owner from the slot the search of its class's oldest
    // open pool starts at (or one after it in the same bitmap word), which is the common
    // case: the block, of kind kPoolFixed; or null, with nothing changed, for Allocate to
    // serve. Makes no call.
    ZINDLE_ALWAYS_INLINE void* AllocateQuickly(std::uint32_t size, std::uint32_t counter) noexcept {
        PoolOwner* owner = nullptr;
        if (!OwnerServedAlone(&owner) || size - 1 >= FixedSizePool::kMaxFixedRequest ||
            kDebugChecks || !EnterOwnerQuickly(*owner)) {
            return nullptr;
        }
        FixedSizePool* oldest = owner->fixed[RouteRequest(size).classIndex].open.Oldest();
        void* block = oldest != nullptr ? oldest->AllocateQuickly(size) : nullptr;
        if (block != nullptr)
            owner->CountAllocation(counter, size);
        LeaveOwnerQuickly(*owner);
        return block;
    }
    // False for a damaged block (released all the same, with an ERROR line) and, silently,
    // for an address no pool holds. `*size` receives the size of a block a pool holds. Slot
    // `counter` counts the release when the result is true.
    bool Release(void* block, std::uint32_t* size, std::uint32_t counter = kNotCounted) {
        return ReleaseQuickly(block, size, counter) || ReleaseInGeneral(block, size, counter);
    }
    // Release where the block is a whole one of a fixed-size pool of the calling thread's own
    // dedicated owner, and the pool stays in use and open to requests after it: true; else
    // false, with nothing changed, for Release to take. Makes no call.
    ZINDLE_ALWAYS_INLINE bool ReleaseQuickly(void* block, std::uint32_t* size,
                                             std::uint32_t counter) noexcept {
        PoolOwner* owner = nullptr;
        if (!OwnerServedAlone(&owner) || kDebugChecks || !EnterOwnerQuickly(*owner))
            return false;
        // The pool of the owner's last quick release is asked first: its region and the map
        // give the same answer for the addresses it holds, without the map's three loads on
        // the way from the block's address to the next request's slot.
        FixedSizePool* pool = owner->recentPool;
        bool released = false;
        // A pool of the owner's is in its class's open queue exactly while it is not full
        // (the debug checks hold the queue to that), so the pool alone tells that the release
        // leaves its queue as it is. Each way asks the region once.
        if (pool != nullptr && pool->HoldsInRegion(block)) {
            released = pool->ReleaseInRegionQuickly(block, size);
        } else {
            const std::uintptr_t entry = map.Find(block);
            pool = PoolOfEntry<FixedSizePool>(entry);
            released = entry != 0 && (entry & kTagMask) != kVariableTag && pool->owner == owner &&
                       pool->HoldsInRegion(block) && pool->ReleaseInRegionQuickly(block, size);
        }
        if (released) {
            owner->recentPool = pool;
            owner->CountRelease(counter, *size);
        }
        LeaveOwnerQuickly(*owner);
        return released;
    }
    // Release of whatever live block holds `address` (guards included; an extra-large item
    // within XLSizePool::kLookBackBytes of its start), found with one lookup: `approve` is
    // shown the block (an extra-large item's start; null for a pooled block, which its
    // caller knows) while the pool holding it stays (the extra-large lock held) and answers
    // the block to release, which is then released as Release would, from the pool found,
    // `*size` receiving its size. NoLiveBlock for an address that a pool's region holds
    // outside its live blocks.
    OwnedRelease ReleaseIfOwned(const void* address, const BlockApproval& approve,
                                std::uint32_t* size);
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
    // `counterSlots` entries to the counters' sums over every owner. Releases that owners no
    // thread serves now have not taken in yet are taken in first, so the figures are exact
    // while no request runs; while requests run, each figure is whole, never torn.
    void GetPoolStatistics(PoolStatistics& stats,
                           UsageCounters* usage = nullptr) ZINDLE_NO_THREAD_SAFETY_ANALYSIS;
    // What a fork needs so that no thread the child does not have is inside a request or
    // holds a lock: no owner is made, every dedicated owner's thread is let finish its
    // request and held at the start of its next, and every lock is taken in the documented
    // order. UnlockAll lets go in reverse; UnlockAllInChild also gives the owners of the
    // threads the child does not have to the child's next threads (its own thread keeps its
    // owner).
    void LockAll() ZINDLE_NO_THREAD_SAFETY_ANALYSIS;
    void UnlockAll() ZINDLE_NO_THREAD_SAFETY_ANALYSIS;
    void UnlockAllInChild() ZINDLE_NO_THREAD_SAFETY_ANALYSIS;
    // In a child forked while no thread was inside a request (a host's own gate saw to it,
    // without LockAll): the owners of the threads the child does not have, given to its next
    // threads.
    void AdoptOwnersInChild();

    // Calls made around the work a thread's end does in the pools (taking in its releases,
    // handing its owner on), for a host that must know when its allocator runs inside the
    // core: that work may allocate, as any request may.
    void SetThreadEndScope(void (*enter)(), void (*leave)()) {
        threadEndEnter = enter;
        threadEndLeave = leave;
    }

    // Whether an owner keeps a pool whose last block came back while it is the only pool of
    // its class (or the owner's only variable-size pool), to serve again when the class fills
    // again, instead of destroying it. Off by default, as the pools are described; a host
    // whose programs empty and fill a class over and over turns it on at start-up.
    void SetKeepsEmptyPools(bool keep) { keepsEmptyPools = keep; }
    // Whether the regions of released extra-large items are kept for the next items that fit
    // them, within a count and a byte budget (see KeptRegions.h), rather than returned at
    // once. Off by default, as the pool is described; a host whose programs allocate and
    // release large blocks over and over turns it on, and turns it off to have every kept
    // region returned (at its exit). Kept regions also go back when memory is short.
    // `sealed`: kept regions have no access while they are kept, so that a touch after
    // release faults. Off by default: on a 300 KB block allocated, filled and released over
    // and over, the three mprotect calls and the write faults after them cost some 15 us a
    // round where the reuse itself costs under 1 us.
    void SetKeepsReleasedRegions(bool keep, bool sealed = false);

    // How many threads may each have an owner of their own.
    std::uint32_t DedicatedOwnerBound() const { return dedicatedBound; }
    // The owners made so far, dedicated and shared.
    std::uint32_t OwnerCountForTesting() const;
    // The budget of kept regions that owners hold for themselves, and every region kept, in
    // the table or by an owner for itself; read while no request runs.
    std::uint64_t KeptCacheBytesForTesting() const;
    std::uint32_t KeptRegionCountForTesting() const;

    // Calls `visit(start, bytes, kind)` for every region that holds blocks: each pool's slots
    // and each extra-large item. Only while no request runs (a forked child before its first).
    template <typename Visit>
    void ForEachBlockRegion(Visit&& visit) const ZINDLE_NO_THREAD_SAFETY_ANALYSIS {
        for (const FixedSizePool* pool : fixedPools)
            visit(pool->RegionStart(), std::size_t{pool->RegionSize()}, kPoolFixed);
        for (const VariableSizePool* pool : variablePools)
            visit(pool->RegionStart(), std::size_t{pool->RegionSize()}, kPoolVariable);
        if (extraLarge.pool != nullptr) {
            extraLarge.pool->ForEachItem([&](const XLItem& item) {
                visit(static_cast<const unsigned char*>(item.address), std::size_t{item.size},
                      kPoolExtraLarge);
            });
        }
    }

    // The pools in their order of creation, read while no operation runs.
    const NoThrowArray<FixedSizePool*>& FixedPoolsForTesting() const
        ZINDLE_NO_THREAD_SAFETY_ANALYSIS {
        return fixedPools;
    }
    const NoThrowArray<VariableSizePool*>& VariablePoolsForTesting() const
        ZINDLE_NO_THREAD_SAFETY_ANALYSIS {
        return variablePools;
    }
    const XLSizePool* XLPoolForTesting() const ZINDLE_NO_THREAD_SAFETY_ANALYSIS {
        return extraLarge.pool;
    }

    // Apart from each other, so that what different threads write does not share a line.
    static constexpr std::size_t kShardAlignment = 64;

    // The manager (some 40 KB, most of it the pool map's root) is a region of its own rather
    // than a block of the C library's heap, whose top it would otherwise pin from one load of
    // the library to the next.
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
    static void operator delete(void* pointer, std::size_t size) noexcept;

  protected:
    virtual ~PoolManager();

  private:
    // Owners past which threads share the shared owners; the bound is a multiple of the
    // processors within it.
    static constexpr std::uint32_t kOwnerLimit = 256;
    static constexpr std::uint32_t kOwnersPerProcessor = 4;
    static constexpr std::uint32_t kSharedOwnerCount = 4;

    // A pool map entry is the pool's address with its kind in the low bits: the fixed-size
    // class index, or kVariableTag.
    static constexpr std::uintptr_t kTagMask = kPoolObjectAlignment - 1;
    static constexpr std::uintptr_t kVariableTag = kFixedSizeClassCount;
    static_assert(kVariableTag <= kTagMask, "every pool kind must fit in the tag");

    // Work that may take a system call, done once the request's bookkeeping is over: a
    // retired pool to destroy, or the region of a released extra-large item to return.
    struct DeferredRelease {
        MemoryPool* pool = nullptr;
        void* region = nullptr;
        std::size_t regionSize = 0;
        // Whether `region` is kept for reuse rather than returned.
        bool keepRegion = false;
        // Regions that keeping released regions let go.
        ReturningRegions returning;
    };
    void RunDeferred(PoolOwner& owner, DeferredRelease& deferred);
    // Destroys a retired pool, at once or once the requests of other threads that may still
    // read it have ended.
    void Bury(PoolOwner& owner, MemoryPool* pool);
    // Destroys the owner's retired pools that no request can read any more (`all`: every one).
    void EmptyGraves(PoolOwner& owner, bool all);

    // What releasing or querying an address came to in the fixed-size and variable-size
    // pools; NotPooled leaves it to the extra-large pool.
    enum class PooledAnswer { Intact, Refused, NotPooled };

    // The calling thread inside a request on `owner`: a shared owner's lock held, the
    // owner's request count odd (and a dedicated owner's thread held while a fork is under
    // way); the owner's remote releases taken in on entry when they are due.
    class OwnerScope;

    explicit PoolManager(PoolLog* log);
    bool MakeOwners(std::uint32_t counterSlots);

    void* AllocateInGeneral(std::uint32_t size, PoolKind* kind, std::uint32_t counter);
    bool ReleaseInGeneral(void* block, std::uint32_t* size, std::uint32_t counter);

    template <typename Pool>
    static Pool* PoolOfEntry(std::uintptr_t entry) {
        return reinterpret_cast<Pool*>(entry & ~kTagMask);
    }

    // The calling thread's dedicated owner, when its requests take no lock and no fence of
    // their own; else null. One compare: only a dedicated owner's slot names `generation`,
    // and `quickGeneration` is it only while entries need no fence of their own.
    // Answered as whether there is one, so that the caller's test is that compare itself.
    ZINDLE_ALWAYS_INLINE bool OwnerServedAlone(PoolOwner** owner) const {
        if constexpr (platform::kHasThreadSlot) {
            const platform::ThreadSlot* slot = platform::CurrentThreadSlot();
            *owner = static_cast<PoolOwner*>(slot->value);
            return slot->generation == quickGeneration;
        }
        return false;
    }
    // The start of a request on such an owner when no fork is under way and, where its turn
    // to look at its remote releases has come, none wait: true; else false, with the count
    // put back as it was, so that the general path enters as this same request and sees to
    // what was found (a count that steps back from odd to even only ever says sooner that
    // the owner is outside, which is all that its watchers ask).
    ZINDLE_ALWAYS_INLINE bool EnterOwnerQuickly(PoolOwner& owner) {
        const std::uint64_t before = owner.requests.load(std::memory_order_relaxed);
        const std::uint64_t entered = before + 1;
        owner.requests.store(entered, std::memory_order_relaxed);
        // The other thread's fence of every thread stands in for a fence here (see
        // EnterAnyOwner).
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (!forkGate.Closing() && (!PoolOwner::TakeInDueAt(entered) || owner.remote.Empty()))
            [[likely]] {
            return true;
        }
        owner.requests.store(before, std::memory_order_release);
        return false;
    }
    // The count loaded again rather than kept from the start: the load is served from the
    // entry's store, and the quick paths keep one register more for their own work.
    ZINDLE_ALWAYS_INLINE static void LeaveOwnerQuickly(PoolOwner& owner) {
        PassGate::Leave(owner.requests);
    }
    // EnterOwner for such an owner.
    void EnterDedicatedOwner(PoolOwner& owner) {
        // The other thread's fence of every thread stands in for a fence here (see
        // EnterAnyOwner).
        if (forkGate.Enter(owner.requests) || TakeInDue(owner))
            CatchUpOnEntry(owner);
    }
    // Whether the request of a dedicated owner that just entered is the one to look at its
    // remote releases, and the look finds some.
    static bool TakeInDue(const PoolOwner& owner) {
        return PoolOwner::TakeInDueAt(owner.requests.load(std::memory_order_relaxed)) &&
               !owner.remote.Empty();
    }

    // The calling thread's owner: from its thread slot, or claimed.
    PoolOwner& CallerOwner() {
        if constexpr (platform::kHasThreadSlot) {
            platform::ThreadSlot* slot = platform::CurrentThreadSlot();
            if (slot->generation == generation || slot->generation == sharedGeneration)
                return *static_cast<PoolOwner*>(slot->value);
        }
        return ClaimOwner();
    }
    // Puts `owner` in the calling thread's slot, under the generation of its kind.
    void RememberOwner(platform::ThreadSlot* slot, PoolOwner* owner) const {
        slot->generation = owner->shared ? sharedGeneration : generation;
        slot->value = owner;
    }
    // After the fork gate learnt whether entries fence themselves.
    void DecideQuickGeneration() {
        quickGeneration = forkGate.FencedEntry() ? fencedGeneration : generation;
    }
    template <typename Visit>
    void ForEachOwner(Visit&& visit) const {
        const std::uint32_t count = dedicatedCount.load(std::memory_order_acquire);
        for (std::uint32_t index = 0; index < count; ++index)
            visit(*dedicated[index]);
        for (const PoolOwner* shared : sharedOwners)
            visit(*shared);
    }
    PoolOwner& ClaimOwner();
    // A free dedicated owner, a new one within the bound, or else a shared one.
    PoolOwner* ClaimDedicatedOwner();
    static void OwnerThreadEnded(void* owner);
    void EndOwnerThread(PoolOwner& owner);
    // A dedicated owner's entry where the system fences other threads for a fork or a burial
    // is inline: a plain store of its request count and two loads. The rest is not.
    void EnterOwner(PoolOwner& owner) ZINDLE_NO_THREAD_SAFETY_ANALYSIS {
        if (owner.shared || forkGate.FencedEntry())
            EnterAnyOwner(owner);
        else
            EnterDedicatedOwner(owner);
    }
    void EnterAnyOwner(PoolOwner& owner) ZINDLE_NO_THREAD_SAFETY_ANALYSIS;
    // A dedicated owner's thread that found a fork under way or releases to take in.
    void CatchUpOnEntry(PoolOwner& owner);
    void LeaveOwner(PoolOwner& owner) ZINDLE_NO_THREAD_SAFETY_ANALYSIS {
        PassGate::Leave(owner.requests);
        if (owner.shared)
            owner.lock.Leave();
    }
    // Takes a free owner's remote releases in on its behalf, for as long as it stays free.
    void BorrowToTakeIn(PoolOwner& owner);
    void TakeInRemote(PoolOwner& owner);
    // Within a request on `owner`: its remote releases taken in now, whether or not the look
    // is due (before the owner takes memory from the system, or sums its figures); false when
    // there were none.
    bool TakeInWaiting(PoolOwner& owner) {
        if (owner.remote.Empty())
            return false;
        TakeInRemote(owner);
        return true;
    }

    void* AllocateFixed(PoolOwner& owner, std::uint32_t classIndex, std::uint32_t size,
                        PoolKind* kind);
    // When the class has no open pool: a new pool, with its INFO line.
    void* AllocateFromNewPool(PoolOwner& owner, std::uint32_t classIndex, std::uint32_t size,
                              PoolKind* kind);
    void* AllocateVariable(PoolOwner& owner, std::uint32_t size, PoolKind* kind);
    void* AllocateExtraLarge(PoolOwner& owner, std::uint32_t size, PoolKind* kind);
    // Records `region` (null: none could be had) as the item of a request of `size` bytes,
    // with its line; false, with the region not recorded, when there is none or the table
    // cannot grow.
    bool RecordExtraLarge(void* region, std::uint32_t size, PoolKind* kind)
        ZINDLE_REQUIRES(extraLarge.lock);
    // When a region cannot be had (memory is short): every kept region given back to the
    // system, so that asking again may succeed; false when none was kept.
    bool ReturnKeptRegionsWhenKeeping(PoolOwner& owner);

    PooledAnswer ReleasePooled(PoolOwner& owner, void* block, std::uint32_t* size,
                               std::uint32_t counter, DeferredRelease* deferred) {
        return ReleaseFromEntry(owner, map.Find(block), block, size, counter, deferred);
    }
    // ReleasePooled of a block whose pool map entry is `entry` (0: none).
    PooledAnswer ReleaseFromEntry(PoolOwner& owner, std::uintptr_t entry, void* block,
                                  std::uint32_t* size, std::uint32_t counter,
                                  DeferredRelease* deferred);
    // ReleaseIfOwned's part inside the request.
    OwnedRelease ReleaseOwned(PoolOwner& owner, const void* address, const BlockApproval& approve,
                              std::uint32_t* size, DeferredRelease* deferred);
    // A block of another owner's pool: checked, marked and handed to its owner.
    template <typename Pool>
    PooledAnswer ReleaseRemotely(PoolOwner& owner, Pool* pool, void* block, std::uint32_t* size,
                                 std::uint32_t counter, const char* corruption);
    PooledAnswer ReleaseFixed(PoolOwner& owner, FixedSizePool* pool, void* block,
                              std::uint32_t* size, DeferredRelease* deferred);
    PooledAnswer AnswerFixedRelease(PoolOwner& owner, FixedSizePool* pool, PoolResult result,
                                    DeferredRelease* deferred);
    PooledAnswer ReleaseVariable(PoolOwner& owner, VariableSizePool* pool, void* block,
                                 std::uint32_t* size, DeferredRelease* deferred);
    // After a block of the pool came back to its owner: the pool retired when it was its
    // last, else kept open.
    void FixedBlockCameBack(PoolOwner& owner, FixedSizePool* pool, DeferredRelease* deferred);
    void VariableBlockCameBack(PoolOwner& owner, VariableSizePool* pool, DeferredRelease* deferred);
    bool ReleaseExtraLarge(PoolOwner& owner, void* block, std::uint32_t* size,
                           std::uint32_t counter, DeferredRelease* deferred);
    // The rest of an extra-large release once the item was withdrawn (`result`).
    bool FinishExtraLargeRelease(PoolOwner& owner, PoolResult result, const XLItem& withdrawn,
                                 void* block, std::uint32_t size, std::uint32_t counter,
                                 DeferredRelease* deferred) ZINDLE_REQUIRES(extraLarge.lock);
    PooledAnswer QueryPooled(void* block, std::uint32_t* size);
    PooledAnswer ResizePooled(PoolOwner& owner, void* block, ResizeSizes& sizes,
                              std::uint32_t counter);
    // Resizes a block of a pool of the kind and class `sizes.least` routes to, in place.
    template <typename Pool>
    PooledAnswer ResizeInPool(PoolOwner& owner, Pool* pool, void* block, std::uint32_t size,
                              ResizeSizes& sizes, std::uint32_t counter);
    void* ResizeExtraLarge(PoolOwner& owner, void* block, ResizeSizes& sizes,
                           std::uint32_t counter);

    // Adds a new pool to its owner's list and the indexes; false, with the pool destroyed,
    // on failure.
    bool AdoptFixedPool(PoolOwner& owner, FixedSizePool* pool);
    bool AdoptVariablePool(PoolOwner& owner, VariableSizePool* pool);
    void RetireFixedPool(PoolOwner& owner, FixedSizePool* pool);
    void RetireVariablePool(PoolOwner& owner, VariableSizePool* pool);
    // Keeps the pool's membership of its class queue in step with whether it is full.
    static void UpdateQueue(FixedClassPools& pools, FixedSizePool* pool);

    // The debug checks, run when kDebugChecks is set: the owner's class queue and pool
    // count, and the pool just used (null: none) with the map entries of its first and last
    // unit; every unit of a region that joins the map or leaves it. A region whose every unit
    // holds its own pool's entry shares no unit with another.
    void CheckFixedClass(const PoolOwner& owner, std::uint32_t classIndex,
                         const FixedSizePool* pool);
    void CheckVariablePool(const VariableSizePool* pool);
    void CheckExtraLargePool() ZINDLE_REQUIRES(extraLarge.lock);
    void CheckMapUnits(const unsigned char* start, std::uint32_t size, std::uintptr_t entry,
                       bool everyUnit) const;

    // Lines are formatted only when there is a log to take them.
    void Info(const char* format, ...) const ZINDLE_PRINTF(2, 3);
    void Error(const char* text) const;

    // Tells one manager's thread slots from another's, within the process and over reloads
    // of the library: a slot that holds a dedicated owner names `generation`, one that holds a
    // shared owner `sharedGeneration`. The quick paths compare a slot with `quickGeneration`:
    // `generation`, or `fencedGeneration`, which no slot names, where entries must fence.
    const std::uint64_t generation;
    const std::uint64_t sharedGeneration;
    const std::uint64_t fencedGeneration;
    std::uint64_t quickGeneration;
    std::uint32_t counterSlots = 0;
    std::uint32_t dedicatedBound = 0;
    // Whether a thread's key can hand its owner on when it ends; without one every thread is
    // served by the shared owners.
    bool hasThreadKey = false;
    platform::ThreadKey threadKey = 0;
    // Set by LockAll: every dedicated owner's thread was seen outside a request.
    bool ownersQuiet = false;
    bool keepsEmptyPools = false;
    // Mirrors the extra-large pool's own switch, so that a request skips its lock while
    // keeping is off.
    std::atomic<bool> keepsReleasedRegions{false};
    void (*threadEndEnter)() = nullptr;
    void (*threadEndLeave)() = nullptr;

    alignas(kShardAlignment) platform::Lock ownersLock;
    PoolOwner* dedicated[kOwnerLimit] = {};
    std::atomic<std::uint32_t> dedicatedCount{0};
    PoolOwner* sharedOwners[kSharedOwnerCount] = {};
    std::uint32_t nextShared ZINDLE_GUARDED_BY(ownersLock) = 0;
    // Set once a thread is given a shared owner (the statistics' own visits aside).
    std::atomic<bool> sharedOwnersGiven{false};

    // Closed while a fork is prepared; the owners' request counts are its passes, also read
    // when a pool is buried.
    alignas(kShardAlignment) PassGate forkGate;

    struct alignas(kShardAlignment) ExtraLargeShard {
        platform::Lock lock;
        // Set once by Create.
        XLSizePool* pool ZINDLE_PT_GUARDED_BY(lock) = nullptr;
    };
    ExtraLargeShard extraLarge;
    // The extra-large pool's kept regions, reached without its lock (they take none).
    KeptRegions* kept = nullptr;

    alignas(kShardAlignment) platform::Lock structureLock;
    NoThrowArray<FixedSizePool*> fixedPools ZINDLE_GUARDED_BY(structureLock);
    NoThrowArray<VariableSizePool*> variablePools ZINDLE_GUARDED_BY(structureLock);
    std::uint64_t nextSequence ZINDLE_GUARDED_BY(structureLock) = 0;
    // Written under the structure lock, read without one.
    AddressMap map;

    PoolLog* log;
};

}  // namespace zindle
