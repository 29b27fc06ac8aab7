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
    if (size > heap::kLargestClassBlock)
        return heap->AllocateInGeneral(size);
    heap::HeapOwner* owner = heap->OwnDedicatedOwner();
    if (owner == nullptr)
        return heap->AllocateInGeneral(size);
    const std::size_t cls = heap::ClassOfSize(size);
    heap::Span* span = owner->classes[cls].current;
    if (span == nullptr || !heap->EnterQuickly(*owner))
        return heap->AllocateInGeneral(size);
    std::size_t index = 0;
    if (heap::BlockHeader* header = span->freeList) {
        ZINDLE_DCHECK(!heap::IsLive(header), "private heap",
                      "a block on a free list is marked live");
        span->freeList = heap::NextFree(header);
        index = heap::IndexOfHeader(header);
    } else if (span->fresh != span->count) {
        index = span->fresh;
        StoreRelaxed(span->fresh, span->fresh + 1);
    } else {
        PassGate::LeaveUncounted(owner->requests);
        return heap->AllocateInGeneral(size);
    }
    ++span->live;
    heap::MarkLive(heap::HeaderAt(span->base, index), size);
    PassGate::LeaveUncounted(owner->requests);
    return reinterpret_cast<void*>(heap::BlockAt(span->base, cls, index));
}

ZINDLE_ALWAYS_INLINE bool PrivateHeapFreeQuickly(PrivateHeap* heap, void* block) {
    // A small block lies in one of the heap's chunks; a pointer anywhere else is no small
    // block.
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    if (!heap->HoldsChunkAt(address))
        return heap->ReleaseOutsideChunks(block);
    heap::Span* span = nullptr;
    heap::BlockHeader* header = nullptr;
    if (!heap->FindLiveSmall(address, &span, &header))
        return false;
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
