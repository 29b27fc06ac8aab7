/*
 * Passes each request to the one allocation method chosen when the manager is created, and does
 * the shared work around it. WithAllocator hands a generic lambda the concrete allocator built in
 * `room`; the code before and after it maps the context, zero-fills, corrects the counts and
 * writes the log lines. Create comes first, Destroy ends the object. For requests with a
 * ClientView the method counts whole blocks while callerCounts gathers the difference to the
 * caller's own sizes, and TakeStatistics joins the two. Abilities that only some allocators have
 * are found with requires expressions at compile time.
 */
#include "frontend/MemoryManager.h"

#include <atomic>
#include <cstring>
#include <new>
#include <type_traits>

#include "log/BlockLines.h"
#include "log/MemoryLog.h"

namespace zindle {
namespace {

// A kind no pool reports: the request failed before any pool was asked.
constexpr PoolKind kPoolKindUnset = 0xFFFFFFFFu;

// What a log line shows of a block: its client's caller's address and size under a view.
const void* Shown(const ClientView* view, const void* block) {
    // A null block stays null: with a prefix and alignment of 16, AddressIn would turn a failed
    // allocation into address 16.
    return view != nullptr && block != nullptr
               ? reinterpret_cast<const void*>(view->AddressIn(block))
               : block;
}

std::uint32_t Shown(const ClientView* view, std::uint32_t length) {
    return view != nullptr ? view->size : length;
}

// What the method counted beyond the caller's size.
std::uint32_t Beyond(std::uint32_t counted, std::uint32_t callers) {
    // Clamped at 0 because the counted size may be unknown: 48 against 32 gives 16, while 0
    // against 32 gives 0 instead of wrapping to 4294967264.
    return counted > callers ? counted - callers : 0;
}

}  // namespace

// zeroFill keeps the address of the setting rather than its value, since a client may write the
// flag after the library is loaded. In these initializers `method` is the parameter, so poolField
// does not depend on the order in which the members are declared.
MemoryManager::MemoryManager(MemoryLog& log, AllocationMethod method)
    : method(method),
      logging(log.EnableLogging),
      poolField(kMethodTable[method].pooled),
      memoryLog(log),
      poolLog(log),
      zeroFill(&log.ZeroFillAllocations) {}

// Null covers both failures: no memory for the manager, and an allocator that could not be made.
MemoryManager* MemoryManager::Create(MemoryLog& log) {
    auto* manager = new (std::nothrow) MemoryManager(log, MethodFromSetting(log.AllocationMode));
    if (manager == nullptr)
        return nullptr;
    // The log file is only ever open while logging is on; without it the pools need not
    // format lines that would be dropped.
    if (!MakeAllocator(manager->method, manager->room,
                       AllocatorSettings{manager->logging ? &manager->poolLog : nullptr,
                                         manager->logging, kContextCount})) {
        // A plain delete, not Destroy: there is no finished allocator in the room to take down.
        delete manager;
        return nullptr;
    }
    if (!manager->logging) {
        // The quick pointers lead straight to the allocator or its pools and are set only with
        // logging off. decltype(allocator) is a reference type here, so the comparisons need the &
        // in CrtHeapAllocator&; without it they would never match and quickWay would silently keep
        // its initial value.
        manager->WithAllocator([&](auto& allocator) {
            if constexpr (requires { allocator.Pools(); }) {
                manager->quickPools = allocator.Pools();
                manager->quickWay = QuickWay::kPools;
            } else if constexpr (std::is_same_v<decltype(allocator), CrtHeapAllocator&>) {
                manager->quickCrtHeap = &allocator;
                manager->quickWay = QuickWay::kCrtHeap;
            } else if constexpr (std::is_same_v<decltype(allocator), PrivateHeapAllocator&>) {
                manager->quickPrivateHeap = &allocator;
                manager->quickWay = QuickWay::kPrivateHeap;
            }
        });
    }
    return manager;
}

void MemoryManager::Destroy() {
    // The allocator goes first because its room is part of this object. The object must come from
    // Create's new, and its pointer is dead afterwards.
    DestroyAllocator(method, room);
    delete this;
}

void* MemoryManager::Allocate(std::uint32_t size, ContextId contextId, std::uint32_t /*reserved*/,
                              const char* file, std::int32_t line, const ClientView* view) {
    // A zero size is turned away before anything is counted or logged.
    if (size == 0)
        return nullptr;
    // Counters and log lines below use this mapped id, never the raw contextId, which may be out
    // of range.
    const std::uint32_t counted = CountedContext(contextId);
    PoolKind kind = kPoolKindUnset;
    void* block =
        WithAllocator([&](auto& allocator) { return allocator.Allocate(size, counted, &kind); });
    // Clears the whole block, including the part in front of the caller's bytes that a view
    // describes.
    if (block != nullptr && ZeroFillAsked())
        std::memset(block, 0, size);
    // Counted for a failed request too, because bytesAllocated includes those. A block of 48 for a
    // caller's 32 records 16 to take off later.
    if (view != nullptr && countsCallersSizes)
        callerCounts.CountAllocation(counted, Beyond(size, view->size));
    if (logging) {
        WriteAllocateLine(memoryLog, counted, Shown(view, block), Shown(view, size),
                          poolField ? PoolKindCode(kind) : nullptr, file, line,
                          view != nullptr ? view->stack : 0);
    }
    return block;
}

bool MemoryManager::Release(void* block, ContextId contextId, std::uint32_t /*reserved*/,
                            const char* file, std::int32_t line, const ClientView* view) {
    if (block == nullptr)
        return false;
    const std::uint32_t counted = CountedContext(contextId);
    // What the caller knows the allocation counted, for the methods that cannot tell.
    std::uint32_t length = view != nullptr ? view->counted : 0;
    // length travels both ways: it goes in as the caller's figure and is read afterwards as what
    // the release counted.
    const bool result =
        WithAllocator([&](auto& allocator) { return allocator.Release(block, counted, &length); });
    // The block may be gone by now, so it serves only as an address from here on; its bytes must
    // not be read.
    AfterRelease(result, counted, block, length, file, line, view);
    return result;
}

void MemoryManager::AfterRelease(bool released, std::uint32_t counted, const void* block,
                                 std::uint32_t length, const char* file, std::int32_t line,
                                 const ClientView* view) {
    // A failed release corrects nothing but still gets its log line below.
    if (released && view != nullptr && countsCallersSizes)
        callerCounts.CountRelease(counted, Beyond(length, view->size));
    if (logging)
        WriteReleaseLine(memoryLog, counted, Shown(view, block), Shown(view, length), poolField,
                         file, line);
}

OwnedRelease MemoryManager::ReleaseIfOwned(const void* address, ReleaseApproval approve,
                                           void* argument) {
    // The callback below captures nothing and reaches its state through the void pointer. Asked
    // also carries the terms and the approved block back out for the counting and logging after
    // the call.
    struct Asked {
        ReleaseApproval approve;
        void* argument;
        ReleaseTerms terms;
        void* block = nullptr;
    } asked{approve, argument, {}};
    const BlockApproval approval{
        [](void* argument, void* found, std::uint32_t* counter, std::uint32_t* length) -> void* {
            auto& asked = *static_cast<Asked*>(argument);
            asked.block = asked.approve(asked.argument, found, asked.terms);
            // A null from approve is passed on as it is, with counter and length left unwritten.
            if (asked.block != nullptr) {
                *counter = CountedContext(asked.terms.contextId);
                // What the caller knows the allocation counted, for the methods that cannot tell.
                *length = asked.terms.view != nullptr ? asked.terms.view->counted : 0;
            }
            return asked.block;
        },
        &asked};
    std::uint32_t length = 0;
    const OwnedRelease answer = WithAllocator(
        [&](auto& allocator) { return allocator.ReleaseIfOwned(address, approval, &length); });
    // A refused block was asked to go all the same: its line is written, as Release writes it.
    if (answer == OwnedRelease::Released || answer == OwnedRelease::Refused) {
        // The view and file in the terms are used here after approve has returned, so what they
        // point to must outlive that call.
        const ReleaseTerms& terms = asked.terms;
        AfterRelease(answer == OwnedRelease::Released, CountedContext(terms.contextId), asked.block,
                     length, terms.file, terms.line, terms.view);
    }
    return answer;
}

bool MemoryManager::QuerySize(void* block, std::uint32_t* size) {
    std::uint32_t ignored = 0;
    // Callers may pass no size pointer; otherwise the result is set to 0 first, so a null block
    // also leaves 0 behind.
    if (size == nullptr)
        size = &ignored;
    *size = 0;
    if (block == nullptr)
        return false;
    return WithAllocator([&](auto& allocator) { return allocator.QuerySize(block, size); });
}

void* MemoryManager::Resize(void* block, ResizeSizes& sizes, ContextId contextId, const char* file,
                            std::int32_t line, const ClientView* view) {
    if (block == nullptr || sizes.least == 0)
        return nullptr;
    const std::uint32_t counted = CountedContext(contextId);
    PoolKind kind = kPoolKindUnset;
    void* resized = WithAllocator(
        [&](auto& allocator) { return allocator.Resize(block, sizes, counted, &kind); });
    // On failure no correction is counted and no line is written.
    if (resized == nullptr)
        return nullptr;
    // Read only after the call, since sizes is passed by reference and the allocator may have
    // changed it.
    const std::uint32_t oldSize = sizes.oldSize;
    const std::uint32_t size = sizes.newSize;
    // Only the growth is cleared: from 100 to 160 bytes, the 60 bytes from offset 100 on; the kept
    // contents stay.
    if (size > oldSize && ZeroFillAsked())
        std::memset(static_cast<unsigned char*>(resized) + oldSize, 0, size - oldSize);
    // A resize is corrected as a release of the old size plus an allocation of the new one.
    if (view != nullptr && countsCallersSizes) {
        callerCounts.CountRelease(counted, Beyond(oldSize, view->oldSize));
        callerCounts.CountAllocation(counted, Beyond(size, view->size));
    }
    // The release line takes view->oldSize directly, because Shown would give view->size, the size
    // after the resize.
    if (logging) {
        // The pair a move would have written, so that the log's blocks stay matched.
        WriteReleaseLine(memoryLog, counted, Shown(view, block),
                         view != nullptr ? view->oldSize : oldSize, poolField, file, line);
        WriteAllocateLine(memoryLog, counted, Shown(view, resized), Shown(view, size),
                          poolField ? PoolKindCode(kind) : nullptr, file, line,
                          view != nullptr ? view->stack : 0);
    }
    return resized;
}

bool MemoryManager::OwnsLiveBlock(const void* address) {
    return WithAllocator([&](auto& allocator) { return allocator.OwnsLiveBlock(address); });
}

bool MemoryManager::HoldsPooledAddress(const void* address) {
    return WithAllocator([&](auto& allocator) { return allocator.HoldsPooledAddress(address); });
}

bool MemoryManager::CountCallersSizes() {
    // Two banks of kContextCount entries: the first holds bytes beyond the callers' sizes, the
    // second the resizes reported through CountResizeInRoom. If Make fails, the flag stays false
    // and the statistics show the method's own counts.
    countsCallersSizes = callerCounts.Make(2 * kContextCount);
    return countsCallersSizes;
}

void MemoryManager::CountResizeInRoom(ContextId contextId, std::uint32_t oldSize,
                                      std::uint32_t newSize) {
    if (!countsCallersSizes)
        return;
    // With 130 contexts, context 5 uses entry 135. The method is not told of this resize, so only
    // this bank knows of it.
    const std::uint32_t resized = kContextCount + CountedContext(contextId);
    callerCounts.CountRelease(resized, oldSize);
    callerCounts.CountAllocation(resized, newSize);
}

void MemoryManager::TakeStatistics(StatisticsSnapshot& out, PoolStatistics& poolsOut) {
    out.method = method;
    // Read first: what the method counts meanwhile only adds to what is taken off here.
    UsageCounters callers[2 * kContextCount];
    if (countsCallersSizes)
        callerCounts.Sum(callers);
    WithAllocator([&](auto& allocator) { allocator.TakeStatistics(out.contexts, poolsOut); });
    if (outsideCounters != nullptr)
        AddCounters(out.contexts, outsideCounters, kContextCount);
    if (!countsCallersSizes)
        return;
    // Only the byte sums are corrected. A block of 48 for a caller's 32, later resized in room to
    // 40, gives 48 - 16 + 40 = 72 allocated and 32 released, which leaves the 40 live bytes.
    for (std::uint32_t context = 0; context < kContextCount; ++context) {
        const UsageCounters& beyond = callers[context];
        const UsageCounters& inRoom = callers[kContextCount + context];
        ContextStats& stats = out.contexts[context];
        stats.bytesAllocated = stats.bytesAllocated - beyond.bytesAllocated + inRoom.bytesAllocated;
        stats.bytesReleased = stats.bytesReleased - beyond.bytesReleased + inRoom.bytesReleased;
    }
}

// The allocator is locked before callerCounts, and both unlocking methods go in reverse; keep that
// order when adding a lock.
void MemoryManager::LockAll() {
    WithAllocator([](auto& allocator) { allocator.LockAll(); });
    callerCounts.LockAll();
}

void MemoryManager::UnlockAll() {
    callerCounts.UnlockAll();
    WithAllocator([](auto& allocator) { allocator.UnlockAll(); });
}

// The pools and the private heap keep the threads' owners across a fork and a thread's end;
// the C run-time method has nothing of the kind, and its child lets go as the parent does.
void MemoryManager::UnlockAllInChild() {
    callerCounts.UnlockAllInChild();
    WithAllocator([](auto& allocator) {
        // The untaken branch is discarded for each allocator type, so the call need not compile
        // where the method is lacking. The fallback matters: without it those locks would stay
        // held in the child.
        if constexpr (requires { allocator.UnlockAllInChild(); })
            allocator.UnlockAllInChild();
        else
            allocator.UnlockAll();
    });
}

void MemoryManager::AdoptThreadsAfterFork() {
    callerCounts.AdoptThreadsInChild();
    WithAllocator([](auto& allocator) {
        if constexpr (requires { allocator.AdoptThreadsAfterFork(); })
            allocator.AdoptThreadsAfterFork();
    });
}

// False means the method cannot list its regions, not that it has none; true says nothing about
// whether visit was called.
bool MemoryManager::ForEachBlockRegion(BlockRegionVisit visit, void* argument) {
    return WithAllocator([&](auto& allocator) {
        if constexpr (requires { allocator.ForEachBlockRegion(visit, argument); }) {
            allocator.ForEachBlockRegion(visit, argument);
            return true;
        } else {
            return false;
        }
    });
}

// An allocator without this ability ignores the request, and the caller gets no sign of it; the
// two setters below behave alike.
void MemoryManager::SetThreadEndScope(void (*enter)(), void (*leave)()) {
    WithAllocator([&](auto& allocator) {
        if constexpr (requires { allocator.SetThreadEndScope(enter, leave); })
            allocator.SetThreadEndScope(enter, leave);
    });
}

void MemoryManager::SetKeepsEmptyPools(bool keep) {
    WithAllocator([&](auto& allocator) {
        if constexpr (requires { allocator.SetKeepsEmptyPools(keep); })
            allocator.SetKeepsEmptyPools(keep);
    });
}

void MemoryManager::SetKeepsReleasedRegions(bool keep) {
    WithAllocator([&](auto& allocator) {
        if constexpr (requires { allocator.SetKeepsReleasedRegions(keep); })
            allocator.SetKeepsReleasedRegions(keep);
    });
}

}  // namespace zindle
