// The private heap's state: its owners, the spans and chunks they are served from, and its
// large blocks.
//
// Each thread is served by an owner of its own: the spans an owner serves from are its alone,
// so a request of its thread on its own blocks takes no lock and makes no atomic
// read-modify-write. A block released by another thread is checked there, at the call, and
// pushed onto its owner's list of remote releases, which the owner takes in at its next
// request; nobody waits for anybody. A thread finds its owner in its thread slot
// (platform/ThreadSlot.h: one load and one compare against the heap's generation), else under
// the heap's thread key, else claims a free owner or makes one within the bound; past the
// bound threads share the shared owners, each request under the owner's lock. A thread that
// ends frees its owner, spans and live blocks and all, for the next thread that needs one; a
// thread that releases into a free owner borrows it while it takes the releases in.
//
// Spans, chunks and large blocks are shared: they are handed out and taken back under the
// structure lock, once per span's worth of blocks. A span whose last block came back goes to
// the free spans, for any class of any owner (the span its class is serving from stays); past
// kResidentFreeSpans its pages go back to the system. Chunks and the span table stay until
// the heap goes, so any thread may read a span's record at any time.
//
// Locks, in their order: a shared owner's, then the structure lock; the owners' lock is never
// held with another.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "heap/HeapLayout.h"
#include "platform/Check.h"
#include "platform/ThreadSlot.h"
#include "platform/platform.h"
#include "platform/thread_annotations.h"
#include "support/AddressMap.h"
#include "support/Inline.h"
#include "support/PassGate.h"
#include "support/RelaxedWord.h"
#include "support/RemoteReleases.h"

namespace zindle::platform {

struct PrivateHeap;

namespace heap {

// The spans one owner serves a class from: the one it takes blocks from now, and the others
// that have room (a doubly linked list through their records).
struct ClassSpans {
    Span* current = nullptr;
    Span* withRoom = nullptr;
};

struct alignas(64) HeapOwner {
    enum : std::uint32_t { kFree = 0, kClaimed = 1, kBorrowed = 2 };

    PrivateHeap* heap = nullptr;
    bool shared = false;
    Lock lock;  // a shared owner's, held for each request
    // A dedicated owner's: free, claimed by a thread, or borrowed to take releases in; a
    // shared owner's is claimed for good.
    std::atomic<std::uint32_t> claim{kFree};
    PassGate::Pass requests{0};  // odd while a request runs on the owner (uncounted)
    RemoteReleases remote;
    ClassSpans classes[kClassCount];
};

// A large block's mapping: its base (where its header lies) and size.
struct Region {
    std::uintptr_t base;
    std::size_t size;
};

}  // namespace heap

struct PrivateHeap {
    static constexpr std::uint32_t kOwnerLimit = 256;
    static constexpr std::uint32_t kOwnersPerProcessor = 4;
    static constexpr std::uint32_t kSharedOwnerCount = 4;
    // Free spans kept with their pages (8 MB); past them a free span's pages go back.
    static constexpr std::uint32_t kResidentFreeSpans = 32;
    // Released large mappings kept for reuse: how many and how many bytes at most. A kept
    // mapping serves a request that needs at least half of it.
    static constexpr std::size_t kSpareSlots = 32;
    static constexpr std::size_t kSpareBytes = std::size_t{64} << 20;
    // User addresses fit in 47 bits on the 64-bit targets; the chunk marks are a bit per
    // chunk-sized piece of them (2 MB of the system's zeroed pages, of which only the pages
    // around the heap's chunks are ever touched).
    static constexpr unsigned kAddressBits = sizeof(void*) == 8 ? 47 : 32;
    static constexpr std::size_t kChunkSlots = std::size_t{1} << (kAddressBits - heap::kChunkShift);
    static constexpr std::size_t kChunkMarkBytes = kChunkSlots / 8;

    PrivateHeap();
    bool Start();
    void Finish();

    // Whether one of the heap's chunks holds `address`: one load, for any address.
    ZINDLE_ALWAYS_INLINE bool HoldsChunkAt(std::uintptr_t address) const {
        const std::uintptr_t slot = address >> heap::kChunkShift;
        return slot < kChunkSlots && (LoadRelaxed(chunkMarks[slot / 8]) & (1u << (slot % 8))) != 0;
    }
    // The chunk that holds `address`, or 0.
    std::uintptr_t ChunkHolding(std::uintptr_t address) const {
        return HoldsChunkAt(address) ? address & ~(heap::kChunkSize - 1) : 0;
    }

    // Owners (HeapOwners.cpp).
    heap::HeapOwner& CallerOwner() {
        if constexpr (kHasThreadSlot) {
            const ThreadSlot* slot = CurrentThreadSlot(ThreadSlotUser::kHeapOwner);
            if (slot->generation == generation)
                return *static_cast<heap::HeapOwner*>(slot->value);
        }
        return ClaimOwner();
    }
    // The caller's own dedicated owner, when its slot names one; else null, for the general
    // way to find or claim one. One load and two compares.
    ZINDLE_ALWAYS_INLINE heap::HeapOwner* OwnDedicatedOwner() const {
        if constexpr (kHasThreadSlot) {
            const ThreadSlot* slot = CurrentThreadSlot(ThreadSlotUser::kHeapOwner);
            auto* owner = static_cast<heap::HeapOwner*>(slot->value);
            if (slot->generation == generation && !owner->shared)
                return owner;
        }
        return nullptr;
    }
    heap::HeapOwner& ClaimOwner();
    heap::HeapOwner* ClaimDedicatedOwner();
    static void OwnerThreadEnded(void* owner);
    void EndOwnerThread(heap::HeapOwner& owner);
    // A request starts and ends on `owner`: a shared owner's lock held, the fork gate passed,
    // and the releases of other threads taken in.
    void Enter(heap::HeapOwner& owner) ZINDLE_NO_THREAD_SAFETY_ANALYSIS {
        if (owner.shared)
            owner.lock.Enter();
        // A shared owner's lock keeps a fork out; a dedicated one steps out while one runs.
        if (gate.EnterUncounted(owner.requests) && !owner.shared)
            gate.Hold(owner.requests);
        if (!owner.remote.Empty())
            TakeInRemote(owner);
    }
    // Enter on the caller's own dedicated owner when nothing waits for it: false, the request
    // left again, when the gate is closing or other threads' releases wait to be taken in,
    // both of which the general way sees to.
    ZINDLE_ALWAYS_INLINE bool EnterQuickly(heap::HeapOwner& owner) {
        if (gate.EnterUncounted(owner.requests) || !owner.remote.Empty()) {
            PassGate::LeaveUncounted(owner.requests);
            return false;
        }
        return true;
    }
    void Leave(heap::HeapOwner& owner) ZINDLE_NO_THREAD_SAFETY_ANALYSIS {
        PassGate::LeaveUncounted(owner.requests);
        if (owner.shared)
            owner.lock.Leave();
    }
    void BorrowToTakeIn(heap::HeapOwner& owner);
    [[gnu::noinline]] void TakeInRemote(heap::HeapOwner& owner);
    void LockAll() ZINDLE_NO_THREAD_SAFETY_ANALYSIS;
    void UnlockAll() ZINDLE_NO_THREAD_SAFETY_ANALYSIS;
    void AdoptOwnersInChild();
    heap::HeapOwner& Dedicated(std::uint32_t index) { return OwnerAt(index); }
    heap::HeapOwner& SharedOwner(std::uint32_t index) { return OwnerAt(kOwnerLimit + index); }
    heap::HeapOwner& OwnerAt(std::uint32_t index) {
        return *std::launder(reinterpret_cast<heap::HeapOwner*>(ownerStorage[index]));
    }

    // Small blocks (PrivateHeap.cpp).
    [[gnu::noinline]] void* AllocateInGeneral(std::size_t size);
    // A block of class `cls` marked live at `size`, or null.
    void* TakeSmall(heap::HeapOwner& owner, std::size_t cls, std::size_t size);
    [[gnu::noinline]] void* TakeFromAnotherSpan(heap::HeapOwner& owner, std::size_t cls,
                                                std::size_t size);
    // Back to its span, whose owner is `owner`; its mark already cleared.
    void GiveBack(heap::HeapOwner& owner, heap::Span& span, heap::BlockHeader* header);
    // The block on its span's free list; true when the span must then be settled: the span
    // its class serves from stays, even empty, and so does another one that is listed with
    // blocks still out.
    ZINDLE_ALWAYS_INLINE static bool PutBack(heap::HeapOwner& owner, heap::Span& span,
                                             heap::BlockHeader* header);
    // After a block came back to a span that is not its class's current one (PutBack): the
    // span joins its class's list with room, or goes when it is empty.
    [[gnu::noinline]] void SettleSpan(heap::HeapOwner& owner, heap::Span& span);
    // The same on the quick way, which then leaves the request: true.
    [[gnu::noinline]] bool SettleSpanAndLeave(heap::HeapOwner& owner, heap::Span& span);
    [[gnu::noinline]] bool ReleaseSmall(heap::Span& span, heap::BlockHeader* header);
    [[gnu::noinline]] bool ReleaseOutsideChunks(void* block);
    // The span a new run of class `cls` blocks comes from, or null.
    heap::Span* TakeSpan(heap::HeapOwner& owner, std::size_t cls);
    [[gnu::noinline]] void ReturnSpan(heap::Span& span);
    heap::Span* CutSpan() ZINDLE_REQUIRES(structureLock);

    // Large blocks.
    void* AllocateLarge(std::size_t size);
    bool ReleaseLarge(std::uintptr_t base);
    heap::LargeHeader* TakeSpare(std::size_t mapped) ZINDLE_REQUIRES(structureLock);
    bool KeepSpare(const heap::Region& region) ZINDLE_REQUIRES(structureLock);
    const heap::Region* RegionAt(std::uintptr_t base) const ZINDLE_REQUIRES(structureLock);
    bool AddRegion(heap::Region region) ZINDLE_REQUIRES(structureLock);
    void RemoveRegion(const heap::Region* region) ZINDLE_REQUIRES(structureLock);

    // Whether a live small block starts at `block`, an address in one of the heap's chunks
    // (HoldsChunkAt); its span and header, when one does.
    ZINDLE_ALWAYS_INLINE bool FindLiveSmall(std::uintptr_t block, heap::Span** span,
                                            heap::BlockHeader** header) const;
    // The small block `address` lies in, live or not: its header, and its start in `*block`;
    // or null.
    const heap::BlockHeader* SmallBlockAround(std::uintptr_t chunk, std::uintptr_t address,
                                              std::uintptr_t* block) const;

    // Tells this heap's thread slots from any other user's.
    const std::uint64_t generation;
    PassGate gate;
    bool hasThreadKey = false;
    ThreadKey threadKey = 0;
    std::uint32_t dedicatedBound = 1;
    bool ownersQuiet = false;  // set by LockAll: every dedicated owner was seen idle
    void (*threadEndEnter)() = nullptr;
    void (*threadEndLeave)() = nullptr;

    alignas(64) Lock ownersLock;
    std::atomic<std::uint32_t> dedicatedCount{0};
    std::uint32_t nextShared ZINDLE_GUARDED_BY(ownersLock) = 0;

    alignas(64) Lock structureLock;
    // Which large block holds an address (its base); written under the structure lock.
    AddressMap map;
    // A bit set for each piece of the address space that is one of the heap's chunks; set
    // under the structure lock, read by anyone.
    std::uint8_t* chunkMarks = nullptr;
    heap::ChunkHeader* chunks ZINDLE_GUARDED_BY(structureLock) = nullptr;  // newest first
    std::uint32_t chunkSpansCut ZINDLE_GUARDED_BY(structureLock) = 0;      // of the newest
    heap::Span* residentFree ZINDLE_GUARDED_BY(structureLock) = nullptr;
    heap::Span* discardedFree ZINDLE_GUARDED_BY(structureLock) = nullptr;
    std::uint32_t residentFreeCount ZINDLE_GUARDED_BY(structureLock) = 0;
    std::uint32_t discardedFreeCount ZINDLE_GUARDED_BY(structureLock) = 0;
    std::uint32_t chunkCount ZINDLE_GUARDED_BY(structureLock) = 0;
    // The large blocks' mappings, by base; in a mapping of their own, regrown by doubling.
    heap::Region* regions ZINDLE_GUARDED_BY(structureLock) = nullptr;
    std::size_t regionCount ZINDLE_GUARDED_BY(structureLock) = 0;
    std::size_t regionCapacity ZINDLE_GUARDED_BY(structureLock) = 0;
    // Large mappings that hold no live block.
    std::uintptr_t spareBase[kSpareSlots] ZINDLE_GUARDED_BY(structureLock) = {};
    std::size_t spareSize[kSpareSlots] ZINDLE_GUARDED_BY(structureLock) = {};
    std::size_t spareCount ZINDLE_GUARDED_BY(structureLock) = 0;
    std::size_t spareBytes ZINDLE_GUARDED_BY(structureLock) = 0;

    // The dedicated owners, then the shared ones, each made in place when first needed (the
    // heap's region is the system's zeroed pages: an owner never made costs no memory).
    alignas(heap::HeapOwner) unsigned char ownerStorage[kOwnerLimit + kSharedOwnerCount]
                                                       [sizeof(heap::HeapOwner)];
};

inline bool PrivateHeap::FindLiveSmall(std::uintptr_t block, heap::Span** span,
                                       heap::BlockHeader** header) const {
    // The first record stands for the table's own span and never has a class.
    heap::Span& record = heap::ChunkOf(block)->spans[heap::SpanIndexOf(block)];
    const std::uint8_t cls = record.cls.load(std::memory_order_relaxed);
    if (cls == heap::kNoClass)
        return false;
    // Below `fresh` lie whole blocks of the class only.
    const std::size_t offset = heap::OffsetInSpan(cls, block);
    const std::size_t index = heap::BlockIndex(cls, offset);
    heap::BlockHeader* found = heap::HeaderAt(heap::SpanBase(block), index);
    if (index * heap::kClasses.blockSize[cls] != offset ||
        reinterpret_cast<std::uintptr_t>(found) >= LoadRelaxed(record.fresh) ||
        !heap::IsLive(found)) {
        return false;
    }
    *span = &record;
    *header = found;
    return true;
}

inline bool PrivateHeap::PutBack(heap::HeapOwner& owner, heap::Span& span,
                                 heap::BlockHeader* header) {
    ZINDLE_DCHECK(span.live != 0, "private heap", "a block comes back to a span with none out");
    ZINDLE_DCHECK(span.owner.load(std::memory_order_relaxed) == &owner, "private heap",
                  "a block comes back to an owner whose span it is not");
    heap::SetNextFree(header, span.freeList);
    span.freeList = header;
    --span.live;
    return &span != owner.classes[span.cls.load(std::memory_order_relaxed)].current &&
           (span.live == 0 || !span.listed);
}

}  // namespace zindle::platform
