// The private heap of a system that has none of its own (Linux; Windows has HeapCreate): a
// heap inside regions of its own, taken from the platform's region primitives. Its layout is
// in HeapLayout.h, its owners and how threads share it in HeapState.h.
//
// Every chunk is marked in the heap's table of chunks, and every large block recorded in its
// address map, so that a release or size query first finds the region that holds the
// pointer: a pointer in none of them is foreign and answered false without its memory being
// read. Within a chunk a pointer must
// also fall where its span's class puts a block, among those handed out in that class, and
// find that block's header marked live. Destroying the heap unmaps every region, whatever is
// still live.
//
// A released large block's mapping is kept for reuse while the kept ones stay few and small
// enough; it stays in the map, its header no longer marked live.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "heap/HeapState.h"
#include "heap/QuickWays.h"
#include "platform/Check.h"
#include "platform/native.h"
#include "support/Inline.h"
#include "support/RelaxedWord.h"

namespace zindle::platform {

using heap::BlockHeader;
using heap::ChunkHeader;
using heap::HeapOwner;
using heap::IsLive;
using heap::kClasses;
using heap::kHeaderSize;
using heap::kLargeHeaderSize;
using heap::kLiveMark;
using heap::LargeHeader;
using heap::MarkLive;
using heap::Region;
using heap::Span;

namespace {

std::size_t PageRound(std::size_t size) {
    const std::size_t page = PageSize();
    return (size + page - 1) / page * page;
}

// The calling thread inside a request on `owner`.
class OwnerScope {
  public:
    OwnerScope(PrivateHeap& heap, HeapOwner& owner) : heap(heap), owner(owner) {
        heap.Enter(owner);
    }
    ~OwnerScope() { heap.Leave(owner); }
    OwnerScope(const OwnerScope&) = delete;
    OwnerScope& operator=(const OwnerScope&) = delete;

  private:
    PrivateHeap& heap;
    HeapOwner& owner;
};

// The class list of spans with room, through the spans' records.
void Link(Span*& list, Span& span) {
    span.prev = nullptr;
    span.next = list;
    if (list != nullptr)
        list->prev = &span;
    list = &span;
    span.listed = true;
}

void Unlink(Span*& list, Span& span) {
    if (span.prev != nullptr)
        span.prev->next = span.next;
    else
        list = span.next;
    if (span.next != nullptr)
        span.next->prev = span.prev;
    span.prev = span.next = nullptr;
    span.listed = false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Small blocks.

void* PrivateHeap::TakeSmall(HeapOwner& owner, std::size_t cls, std::size_t size) {
    if (Span* span = owner.classes[cls].current) {
        BlockHeader* header = span->freeList;
        if (header != nullptr) {
            ZINDLE_DCHECK(!IsLive(header), "private heap", "a block on a free list is marked live");
            span->freeList = heap::NextFree(header);
        } else if (span->freshLeft != 0) {
            header = reinterpret_cast<BlockHeader*>(span->fresh);
            --span->freshLeft;
            StoreRelaxed(span->fresh, span->fresh + kHeaderSize);
        } else {
            return TakeFromAnotherSpan(owner, cls, size);
        }
        ++span->live;
        MarkLive(header, size);
        return reinterpret_cast<void*>(heap::BlockOfHeader(*span, header));
    }
    return TakeFromAnotherSpan(owner, cls, size);
}

// The class's span is full: it leaves the class's hands until a block of it comes back, and
// another span with room, or a new one, serves.
void* PrivateHeap::TakeFromAnotherSpan(HeapOwner& owner, std::size_t cls, std::size_t size) {
    heap::ClassSpans& spans = owner.classes[cls];
    Span* next = spans.withRoom;
    if (next != nullptr)
        Unlink(spans.withRoom, *next);
    else
        next = TakeSpan(owner, cls);
    if (next == nullptr)
        return nullptr;
    spans.current = next;
    return TakeSmall(owner, cls, size);
}

Span* PrivateHeap::TakeSpan(HeapOwner& owner, std::size_t cls) {
    Span* span = nullptr;
    {
        ScopedLock guard(structureLock);
        if ((span = residentFree) != nullptr) {
            residentFree = span->next;
            --residentFreeCount;
        } else if ((span = discardedFree) != nullptr) {
            discardedFree = span->next;
            --discardedFreeCount;
        } else {
            span = CutSpan();
            if (span == nullptr)
                return nullptr;
        }
    }
    ZINDLE_DCHECK(span->owner.load(std::memory_order_relaxed) == nullptr &&
                      span->cls.load(std::memory_order_relaxed) == heap::kNoClass,
                  "private heap", "a free span still names an owner or a class");
    span->prev = span->next = nullptr;
    span->listed = false;
    span->live = 0;
    span->freeList = nullptr;
    const std::uintptr_t base = heap::SpanStart(*span);
    heap::LayOutSpan(*span, base, cls);
    StoreRelaxed(span->fresh, base + heap::kHeaderTableOffset);
    span->cls.store(static_cast<std::uint8_t>(cls), std::memory_order_relaxed);
    span->owner.store(&owner, std::memory_order_release);
    return span;
}

// The next span of the newest chunk, or of a new one.
Span* PrivateHeap::CutSpan() {
    if (chunks == nullptr || chunkSpansCut == heap::kSpansPerChunk) {
        void* region = CommitAlignedRegion(heap::kChunkSize);
        if (region == nullptr)
            return nullptr;
        const std::uintptr_t slot = reinterpret_cast<std::uintptr_t>(region) >> heap::kChunkShift;
        if (slot >= kChunkSlots) {  // beyond the marks (never, without a hint to the system)
            ReleaseRegion(region, heap::kChunkSize);
            return nullptr;
        }
        auto* chunk = new (region) ChunkHeader;
        std::uint8_t& marks = chunkMarks[slot / 8];
        StoreRelaxed(marks, static_cast<std::uint8_t>(marks | (1u << (slot % 8))));
        chunk->nextChunk = chunks;
        chunks = chunk;
        chunkSpansCut = 1;  // the first span holds the table
        ++chunkCount;
    }
    return &chunks->spans[chunkSpansCut++];
}

// A span whose last block came back, free for any class; past the bound its pages go back to
// the system first (outside the lock: nobody else can take it before it is listed).
void PrivateHeap::ReturnSpan(Span& span) {
    span.owner.store(nullptr, std::memory_order_relaxed);
    span.cls.store(heap::kNoClass, std::memory_order_relaxed);
    {
        ScopedLock guard(structureLock);
        if (residentFreeCount < kResidentFreeSpans) {
            span.next = residentFree;
            residentFree = &span;
            ++residentFreeCount;
            return;
        }
    }
    DiscardPages(reinterpret_cast<void*>(heap::SpanStart(span)), heap::kSpanSize);
    ScopedLock guard(structureLock);
    span.next = discardedFree;
    discardedFree = &span;
    ++discardedFreeCount;
}

void PrivateHeap::GiveBack(HeapOwner& owner, Span& span, BlockHeader* header) {
    if (PutBack(owner, span, header))
        SettleSpan(owner, span);
}

void PrivateHeap::SettleSpan(HeapOwner& owner, Span& span) {
    heap::ClassSpans& spans = owner.classes[span.cls.load(std::memory_order_relaxed)];
    if (span.live == 0) {
        if (span.listed)
            Unlink(spans.withRoom, span);
        ReturnSpan(span);
    } else if (!span.listed) {
        Link(spans.withRoom, span);
    }
}

// A small block known live in `span`: back to its span when the caller owns it, else checked
// and handed to its owner.
bool PrivateHeap::ReleaseSmall(Span& span, BlockHeader* header) {
    HeapOwner& caller = CallerOwner();
    OwnerScope scope(*this, caller);
    HeapOwner* owner = span.owner.load(std::memory_order_acquire);
    if (owner == &caller) {
        if (!IsLive(header))
            return false;
        StoreRelaxed(header->mark, std::uint32_t{0});
        GiveBack(caller, span, header);
        return true;
    }
    // Of all the threads that might release the block at once, one clears the mark.
    std::uint32_t expected = kLiveMark;
    if (owner == nullptr || !std::atomic_ref<std::uint32_t>(header->mark)
                                 .compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
        return false;
    }
    // Linked through the header, whose mark the link leaves unlike the live one (its upper
    // half, of a user address) until the owner takes the block in.
    owner->remote.Push(header);
    if (owner->claim.load(std::memory_order_seq_cst) == HeapOwner::kFree)
        BorrowToTakeIn(*owner);
    return true;
}

const BlockHeader* PrivateHeap::SmallBlockAround(std::uintptr_t chunk, std::uintptr_t address,
                                                 std::uintptr_t* block) const {
    const auto* chunkHeader = reinterpret_cast<const ChunkHeader*>(chunk);
    const std::size_t index = heap::SpanIndexOf(address);
    const Span& record = chunkHeader->spans[index];
    const std::uint8_t cls =
        index == 0 ? heap::kNoClass : record.cls.load(std::memory_order_relaxed);
    if (cls == heap::kNoClass)
        return nullptr;
    const std::uintptr_t base = chunk + index * heap::kSpanSize;
    const std::size_t at = heap::BlockIndex(cls, heap::OffsetInSpan(cls, address));
    const BlockHeader* header = heap::HeaderAt(base, at);
    if (reinterpret_cast<std::uintptr_t>(header) >= LoadRelaxed(record.fresh))
        return nullptr;  // never handed out in this class, the span's tail or its headers
    *block = heap::BlockAt(base, cls, at);
    return header;
}

// ---------------------------------------------------------------------------------------------
// Large blocks.

LargeHeader* PrivateHeap::TakeSpare(std::size_t mapped) {
    std::size_t best = spareCount;
    for (std::size_t i = 0; i < spareCount; ++i) {
        if (spareSize[i] >= mapped && spareSize[i] / 2 <= mapped &&
            (best == spareCount || spareSize[i] < spareSize[best])) {
            best = i;
        }
    }
    if (best == spareCount)
        return nullptr;
    auto* header = reinterpret_cast<LargeHeader*>(spareBase[best]);
    spareBytes -= spareSize[best];
    --spareCount;
    spareBase[best] = spareBase[spareCount];
    spareSize[best] = spareSize[spareCount];
    return header;
}

bool PrivateHeap::KeepSpare(const Region& region) {
    if (spareCount == kSpareSlots || spareBytes + region.size > kSpareBytes)
        return false;
    spareBase[spareCount] = region.base;
    spareSize[spareCount] = region.size;
    ++spareCount;
    spareBytes += region.size;
    StoreRelaxed(reinterpret_cast<LargeHeader*>(region.base)->mark, std::uint32_t{0});
    return true;
}

const Region* PrivateHeap::RegionAt(std::uintptr_t base) const {
    const Region* end = regions + regionCount;
    const Region* at = std::lower_bound(
        static_cast<const Region*>(regions), end, base,
        [](const Region& region, std::uintptr_t value) { return region.base < value; });
    return at != end && at->base == base ? at : nullptr;
}

bool PrivateHeap::AddRegion(Region region) {
    if (regionCount == regionCapacity) {
        const std::size_t capacity =
            regionCapacity == 0 ? PageSize() / sizeof(Region) : 2 * regionCapacity;
        auto* grown = static_cast<Region*>(CommitTableRegion(capacity * sizeof(Region)));
        if (grown == nullptr)
            return false;
        if (regions != nullptr) {
            std::memcpy(grown, regions, regionCount * sizeof(Region));
            ReleaseRegion(regions, regionCapacity * sizeof(Region));
        }
        regions = grown;
        regionCapacity = capacity;
    }
    if (!map.Insert(reinterpret_cast<void*>(region.base), region.size, region.base))
        return false;
    Region* end = regions + regionCount;
    Region* at = std::upper_bound(
        regions, end, region.base,
        [](std::uintptr_t value, const Region& entry) { return value < entry.base; });
    std::memmove(at + 1, at, static_cast<std::size_t>(end - at) * sizeof(Region));
    *at = region;
    ++regionCount;
    return true;
}

void PrivateHeap::RemoveRegion(const Region* region) {
    map.Remove(reinterpret_cast<void*>(region->base), region->size);
    auto* at = const_cast<Region*>(region);
    std::memmove(at, at + 1,
                 static_cast<std::size_t>(regions + regionCount - at - 1) * sizeof(Region));
    --regionCount;
}

void* PrivateHeap::AllocateLarge(std::size_t size) {
    const std::size_t mapped = PageRound(size + kLargeHeaderSize);
    {
        ScopedLock guard(structureLock);
        if (LargeHeader* header = TakeSpare(mapped)) {
            MarkLive(header, size);
            return reinterpret_cast<unsigned char*>(header) + kLargeHeaderSize;
        }
    }
    // Mapped with the lock let go: the system call holds up no other caller.
    auto* header = static_cast<LargeHeader*>(CommitTableRegion(mapped));
    if (header == nullptr)
        return nullptr;
    MarkLive(header, size);
    bool recorded = false;
    {
        ScopedLock guard(structureLock);
        recorded = AddRegion({reinterpret_cast<std::uintptr_t>(header), mapped});
    }
    if (!recorded) {
        ReleaseRegion(header, mapped);
        return nullptr;
    }
    return reinterpret_cast<unsigned char*>(header) + kLargeHeaderSize;
}

// The mapping at `base` goes (retired: a host may keep its addresses for a while, see
// platform::RetireRegion), or is kept as a spare, when its block is live.
namespace {

// A live large block's region let go: kept for reuse (0), or out of the records, its size
// returned for the caller to unmap once the lock is left.
std::size_t LetGoOfRegion(PrivateHeap& heap, const Region& region)
    ZINDLE_REQUIRES(heap.structureLock) {
    if (heap.KeepSpare(region))
        return 0;
    const std::size_t unmapSize = region.size;
    heap.RemoveRegion(&region);
    return unmapSize;
}

}  // namespace

bool PrivateHeap::ReleaseLarge(std::uintptr_t base) {
    std::size_t unmapSize = 0;
    {
        ScopedLock guard(structureLock);
        const Region* region = RegionAt(base);
        if (region == nullptr || !IsLive(reinterpret_cast<const LargeHeader*>(base)))
            return false;
        unmapSize = LetGoOfRegion(*this, *region);
    }
    if (unmapSize != 0)
        RetireRegion(reinterpret_cast<void*>(base), unmapSize);
    return true;
}

// ---------------------------------------------------------------------------------------------
// The seam's operations.

namespace native {

PrivateHeap* CreatePrivateHeap() {
    void* storage = CommitTableRegion(PageRound(sizeof(PrivateHeap)));
    if (storage == nullptr)
        return nullptr;
    auto* heap = new (storage) PrivateHeap;
    if (!heap->Start()) {
        DestroyPrivateHeap(heap);
        return nullptr;
    }
    return heap;
}

}  // namespace native

void DestroyPrivateHeap(PrivateHeap* heap) {
    if (heap == nullptr)
        return;
    heap->Finish();
    heap->~PrivateHeap();
    ReleaseRegion(heap, PageRound(sizeof(PrivateHeap)));
}

// What the quick ways (heap/QuickWays.h) leave to the general way.
void* PrivateHeap::AllocateInGeneral(std::size_t size) {
    // Like HeapAlloc, a zero-byte request still yields a distinct block.
    if (size > kInvalidSize / 2)
        return nullptr;
    if (size > heap::kLargestClassBlock)
        return AllocateLarge(size);
    HeapOwner& owner = CallerOwner();
    OwnerScope scope(*this, owner);
    return TakeSmall(owner, heap::ClassOfSize(size), size);
}

void* PrivateHeapAllocate(PrivateHeap* heap, std::size_t size) {
    return PrivateHeapAllocateQuickly(heap, size);
}

bool PrivateHeapFree(PrivateHeap* heap, void* block) {
    return PrivateHeapFreeQuickly(heap, block);
}

bool PrivateHeap::SettleSpanAndLeave(HeapOwner& owner, Span& span) {
    SettleSpan(owner, span);
    PassGate::LeaveUncounted(owner.requests);
    return true;
}

bool PrivateHeap::ReleaseOutsideChunks(void* block) {
    const std::uintptr_t base = map.Find(block);
    return base != 0 && reinterpret_cast<std::uintptr_t>(block) == base + kLargeHeaderSize &&
           ReleaseLarge(base);
}

std::size_t PrivateHeapSize(PrivateHeap* heap, const void* block) {
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    if (heap->HoldsChunkAt(address)) {
        Span* span = nullptr;
        BlockHeader* header = nullptr;
        return heap->FindLiveSmall(address, &span, &header) ? header->size : kInvalidSize;
    }
    const std::uintptr_t base = heap->map.Find(block);
    if (base != 0 && address == base + kLargeHeaderSize) {
        ScopedLock guard(heap->structureLock);
        const auto* header = reinterpret_cast<const LargeHeader*>(base);
        if (heap->RegionAt(base) != nullptr && IsLive(header))
            return header->size;
    }
    return kInvalidSize;
}

HeapRelease PrivateHeapReleaseIfOwned(PrivateHeap* heap, const void* address,
                                      void* (*approve)(void* argument, void* block,
                                                       std::size_t size),
                                      void* argument) {
    const auto value = reinterpret_cast<std::uintptr_t>(address);
    if (const std::uintptr_t chunk = heap->ChunkHolding(value)) {
        std::uintptr_t start = 0;
        const BlockHeader* around = heap->SmallBlockAround(chunk, value, &start);
        if (around == nullptr || !IsLive(around))
            return HeapRelease::NotFound;
        void* block = approve(argument, reinterpret_cast<void*>(start), around->size);
        if (block == nullptr)
            return HeapRelease::Declined;
        // Freed the quick way, which finds the block's span again from its address alone.
        return PrivateHeapFree(heap, block) ? HeapRelease::Freed : HeapRelease::NotFreed;
    }
    const std::uintptr_t base = heap->map.Find(address);
    if (base == 0)
        return HeapRelease::NotFound;
    void* block = nullptr;
    std::size_t unmapSize = 0;
    {
        ScopedLock guard(heap->structureLock);
        const Region* region = heap->RegionAt(base);
        const auto* header = reinterpret_cast<const LargeHeader*>(base);
        if (region == nullptr || !IsLive(header))
            return HeapRelease::NotFound;
        block = approve(argument, reinterpret_cast<void*>(base + kLargeHeaderSize), header->size);
        if (block == nullptr)
            return HeapRelease::Declined;
        if (block == reinterpret_cast<void*>(base + kLargeHeaderSize))
            unmapSize = LetGoOfRegion(*heap, *region);
    }
    if (block != reinterpret_cast<void*>(base + kLargeHeaderSize))
        return PrivateHeapFree(heap, block) ? HeapRelease::Freed : HeapRelease::NotFreed;
    if (unmapSize != 0)
        RetireRegion(reinterpret_cast<void*>(base), unmapSize);
    return HeapRelease::Freed;
}

bool PrivateHeapContains(PrivateHeap* heap, const void* address) {
    const auto value = reinterpret_cast<std::uintptr_t>(address);
    if (const std::uintptr_t chunk = heap->ChunkHolding(value)) {
        std::uintptr_t start = 0;
        const BlockHeader* header = heap->SmallBlockAround(chunk, value, &start);
        return header != nullptr && IsLive(header);
    }
    const std::uintptr_t base = heap->map.Find(address);
    if (base == 0)
        return false;
    // Under the lock, so that the mapping cannot go while its header is read.
    ScopedLock guard(heap->structureLock);
    return heap->RegionAt(base) != nullptr && IsLive(reinterpret_cast<const LargeHeader*>(base));
}

}  // namespace zindle::platform
