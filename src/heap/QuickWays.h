// The private heap's quick ways, inline in their callers: a small request of a thread on its
// own dedicated owner, with nothing for it to wait for or take in, served from the span its
// class serves from now; a release of a block of the caller's own span. Everything else ends
// in the general way's functions as a tail call, so that the quick ways need no frame of
// their own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "heap/HeapState.h"
#include "support/Inline.h"

namespace zindle::platform {

ZINDLE_ALWAYS_INLINE void* PrivateHeapAllocateQuickly(PrivateHeap* heap, std::size_t size) {
    if (size > heap::kLargestClassBlock - heap::kHeaderSize)
        return heap->AllocateInGeneral(size);
    heap::HeapOwner* owner = heap->OwnDedicatedOwner();
    if (owner == nullptr)
        return heap->AllocateInGeneral(size);
    const std::size_t cls = heap::ClassOfTotal(size + heap::kHeaderSize);
    heap::Span* span = owner->classes[cls].current;
    if (span == nullptr || !heap->EnterQuickly(*owner))
        return heap->AllocateInGeneral(size);
    heap::BlockHeader* header = span->freeList;
    if (header != nullptr) {
        ZINDLE_DCHECK(!heap::IsLive(header), "private heap",
                      "a block on a free list is marked live");
        span->freeList = heap::NextFree(header);
    } else if (span->fresh != span->end) {
        header = reinterpret_cast<heap::BlockHeader*>(span->fresh);
        StoreRelaxed(span->fresh, span->fresh + heap::kClasses.blockSize[cls]);
    } else {
        PassGate::LeaveUncounted(owner->requests);
        return heap->AllocateInGeneral(size);
    }
    ++span->live;
    heap::MarkLive(header, size);
    PassGate::LeaveUncounted(owner->requests);
    return reinterpret_cast<unsigned char*>(header) + heap::kHeaderSize;
}

ZINDLE_ALWAYS_INLINE bool PrivateHeapFreeQuickly(PrivateHeap* heap, void* block) {
    // A small block's header lies in the block's chunk; a pointer whose header would lie
    // anywhere else is no small block.
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block) - heap::kHeaderSize;
    if (!heap->HoldsChunkAt(start))
        return heap->ReleaseOutsideChunks(block);
    heap::Span* span = nullptr;
    if (!heap->FindLiveSmall(start, &span))
        return false;
    auto* header = reinterpret_cast<heap::BlockHeader*>(start);
    // Only the owner's own thread hands its spans on, so a span found to be the caller's
    // stays the caller's.
    heap::HeapOwner* owner = heap->OwnDedicatedOwner();
    if (owner == nullptr || span->owner.load(std::memory_order_relaxed) != owner ||
        !heap->EnterQuickly(*owner)) {
        return heap->ReleaseSmall(*span, header);
    }
    StoreRelaxed(header->mark, std::uint32_t{0});
    if (PrivateHeap::PutBack(*owner, *span, header))
        return heap->SettleSpanAndLeave(*owner, *span);
    PassGate::LeaveUncounted(owner->requests);
    return true;
}

}  // namespace zindle::platform
