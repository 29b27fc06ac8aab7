// The single object behind the allocation exports: serves each request by the method chosen
// at creation (an Allocator, methods/), counts it under its context, zero-fills on request and
// writes the ALLOCATE and RELEASE lines of the log.
#pragma once

#include <atomic>
#include <cstdint>

#include "frontend/ClientView.h"
#include "frontend/ContextStats.h"
#include "log/MemoryPoolLog.h"
#include "methods/Allocators.h"
#include "methods/HeapCounters.h"
#include "platform/thread_annotations.h"
#include "pools/PoolManager.h"
#include "pools/PoolStatistics.h"
#include "pools/ResizeSizes.h"
#include "support/Inline.h"
#include "support/RelaxedWord.h"

namespace zindle {

class MemoryManager {
  public:
    // A manager for the method and logging flag that `log` holds now, or null when the
    // method cannot be made (no private heap, no pool manager). The manager keeps `log` for its
    // lines and settings.
    static MemoryManager* Create(MemoryLog& log);
    void Destroy();

    // While logging is off, the custom method's pools serve their requests of the caller's
    // own thread, and the heap methods all their requests, without the manager's general
    // path: the exports ask which, and call the way's functions below.
    enum class QuickWay : std::uint8_t { kNone, kPools, kCrtHeap, kPrivateHeap };
    static constexpr unsigned kQuickWayCount = 4;
    QuickWay Quick() const { return quickWay; }

    // Each serves a request as Allocate would, counted, where no zero fill is asked and the
    // way can: the block; or null, with nothing done, for Allocate to serve (which asks the
    // C run-time heap again for a request it refused). The pools' way makes no call at all.
    ZINDLE_ALWAYS_INLINE void* AllocatePooledQuickly(std::uint32_t size,
                                                     ContextId contextId) noexcept {
        // The pools' way refuses a request of 0 bytes itself.
        if (ZeroFillAsked())
            return nullptr;
        return quickPools->AllocateQuickly(size, CountedContext(contextId));
    }
    ZINDLE_ALWAYS_INLINE void* AllocateFromCrtHeapQuickly(std::uint32_t size,
                                                          ContextId contextId) noexcept {
        if (size == 0 || ZeroFillAsked())
            return nullptr;
        return quickCrtHeap->AllocateQuickly(size, CountedContext(contextId));
    }
    ZINDLE_ALWAYS_INLINE void* AllocateFromPrivateHeapQuickly(std::uint32_t size,
                                                              ContextId contextId) noexcept {
        if (size == 0 || ZeroFillAsked())
            return nullptr;
        return quickPrivateHeap->AllocateQuickly(size, CountedContext(contextId));
    }
    // Each releases as Release would: true; or false, with nothing done, for Release to take.
    ZINDLE_ALWAYS_INLINE bool ReleasePooledQuickly(void* block, ContextId contextId) noexcept {
        std::uint32_t length = 0;
        return quickPools->ReleaseQuickly(block, &length, CountedContext(contextId));
    }
    ZINDLE_ALWAYS_INLINE bool ReleaseToCrtHeapQuickly(void* block, ContextId contextId) noexcept {
        return quickCrtHeap->ReleaseQuickly(block, CountedContext(contextId));
    }
    ZINDLE_ALWAYS_INLINE bool ReleaseToPrivateHeapQuickly(void* block,
                                                          ContextId contextId) noexcept {
        return quickPrivateHeap->ReleaseQuickly(block, CountedContext(contextId));
    }

    // With a `view`, the log lines show the block as its client's caller knows it, and a
    // release counts the view's bytes where the method cannot tell them; after
    // CountCallersSizes the statistics count the view's sizes too.
    void* Allocate(std::uint32_t size, ContextId contextId, std::uint32_t reserved,
                   const char* file, std::int32_t line, const ClientView* view = nullptr);
    bool Release(void* block, ContextId contextId, std::uint32_t reserved, const char* file,
                 std::int32_t line, const ClientView* view = nullptr);
    // What a caller of ReleaseIfOwned sets, when it approves a block, for the block's release:
    // what Release takes.
    struct ReleaseTerms {
        ContextId contextId = 0;
        const char* file = nullptr;
        std::int32_t line = 0;
        const ClientView* view = nullptr;
    };
    // Shown the live block found (its start where the method tells it, else null), answers
    // the block to release, with `terms` set, or null to keep it as it is. Runs while the
    // method holds what it found (for some blocks a lock), so it may not call the manager.
    using ReleaseApproval = void* (*)(void* argument, void* block, ReleaseTerms& terms);
    // For a caller that cannot tell whether `address` is in a block of Zindle's at all (a
    // host's free): whatever live block of the method holds `address`, found with one lookup
    // and at most one lock, shown to `approve`, and released as Release would where
    // approved (its line included). Foreign in a method that keeps no records of its blocks
    // (TellsItsBlocks() false); see OwnedRelease.h for the other answers.
    OwnedRelease ReleaseIfOwned(const void* address, ReleaseApproval approve, void* argument);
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
    bool HoldsPooledAddress(const void* address);
    // From now on each request with a view is counted at its caller's size: what the method
    // counted beyond it (the client's header and alignment, room to grow into) is counted apart
    // and taken off in TakeStatistics, so that every context shows what its callers asked for
    // and released. False, with nothing changed, when the counters cannot be had. Called once,
    // before the first request.
    bool CountCallersSizes();
    // A view's block resized by its client within the room the block has, without a call to
    // the method: counted, after CountCallersSizes, as a resize is (the release of the old size
    // and the allocation of the new one), the block counts left as they are.
    void CountResizeInRoom(ContextId contextId, std::uint32_t oldSize, std::uint32_t newSize);
    // One consistent copy of the statistics and, in custom mode, of the pool figures.
    void TakeStatistics(StatisticsSnapshot& out,
                        PoolStatistics& poolsOut) ZINDLE_NO_THREAD_SAFETY_ANALYSIS;

    AllocationMethod Method() const { return method; }
    // Whether OwnsLiveBlock can answer: the method keeps records of its live blocks.
    bool TellsItsBlocks() const { return kMethodTable[method].tellsItsBlocks; }

    // Takes every lock the manager's requests take (the method's), so that a fork finds none
    // of them held; UnlockAll lets them go.
    void LockAll() ZINDLE_NO_THREAD_SAFETY_ANALYSIS;
    void UnlockAll() ZINDLE_NO_THREAD_SAFETY_ANALYSIS;
    // UnlockAll in a forked child, which also gives the pools of the threads it does not have
    // to its next threads.
    void UnlockAllInChild() ZINDLE_NO_THREAD_SAFETY_ANALYSIS;
    // In a child forked while no thread was inside a request (without LockAll): the pools of
    // the threads it does not have, given to its next threads.
    void AdoptThreadsAfterFork();
    // Calls `visit` for every region that holds the method's blocks, while no request runs (a
    // forked child before its first); false, with nothing called, for a method whose heap
    // cannot list them (the custom method's pools can).
    bool ForEachBlockRegion(BlockRegionVisit visit, void* argument);
    // Calls made around the pools' work when a thread ends (see
    // PoolManager::SetThreadEndScope); the custom method's only.
    void SetThreadEndScope(void (*enter)(), void (*leave)());
    // Whether the pools keep a class's last pool when it empties (see
    // PoolManager::SetKeepsEmptyPools); the custom method's only.
    void SetKeepsEmptyPools(bool keep);
    // Whether the regions of released extra-large items are kept for reuse (see
    // PoolManager::SetKeepsReleasedRegions); the custom method's only.
    void SetKeepsReleasedRegions(bool keep);
    // Counters, one per context, of blocks a host serves from memory of its own (the
    // preload's guarded blocks), added to every copy of the statistics; null: none.
    void SetOutsideCounters(const UsageCounters* counters) { outsideCounters = counters; }

  private:
    MemoryManager(MemoryLog& log, AllocationMethod method);
    ~MemoryManager() = default;

    // What every release does once the method answered: the callers' sizes counted and the
    // RELEASE line written.
    void AfterRelease(bool released, std::uint32_t counted, const void* block, std::uint32_t length,
                      const char* file, std::int32_t line, const ClientView* view);

    // Calls `visit` with the method's allocator.
    template <typename Visit>
    decltype(auto) WithAllocator(Visit&& visit) {
        return VisitAllocator(method, room, static_cast<Visit&&>(visit));
    }

    // Contexts outside 0..129 (negative ones included) are counted as unknown memory.
    ZINDLE_ALWAYS_INLINE static std::uint32_t CountedContext(ContextId contextId) {
        return static_cast<std::uint32_t>(contextId >= 0 && static_cast<std::uint32_t>(contextId) <
                                                                kContextCount
                                              ? contextId
                                              : kUnknownContext);
    }
    // Clients set the flag in the interface object at any time, from any thread.
    ZINDLE_ALWAYS_INLINE bool ZeroFillAsked() const { return LoadRelaxed(*zeroFill); }

    const AllocationMethod method;
    const bool logging;
    // The method's lines carry the pool field.
    const bool poolField;
    MemoryLog& memoryLog;
    // Where the method's pools write their lines, while logging is on.
    MemoryPoolLog poolLog;
    bool* const zeroFill;
    QuickWay quickWay = QuickWay::kNone;
    PoolManager* quickPools = nullptr;
    CrtHeapAllocator* quickCrtHeap = nullptr;
    PrivateHeapAllocator* quickPrivateHeap = nullptr;
    const UsageCounters* outsideCounters = nullptr;
    // For each context, what views' requests were counted beyond their callers' sizes (raised
    // after the method counted them, so that a sum read before the method's never exceeds
    // it), and after them, at kContextCount + context, the sizes of resizes within the room.
    bool countsCallersSizes = false;
    CallerCounters callerCounts;
    // The method's allocator, in place: the manager and its method are one object.
    alignas(kAllocatorAlignment) unsigned char room[kAllocatorRoom];
};

}  // namespace zindle
