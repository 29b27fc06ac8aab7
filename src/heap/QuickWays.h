// The private heap's quick ways, inline in their callers: a small request of a thread on its
// own dedicated owner, with nothing for it to wait for or take in, served from the span its
// class serves from now; a release of a block of the caller's own span. Everything else ends
// in the general way's functions as a tail call, so that the quick ways need no frame of
// their own; or, in the IfQuick forms, is refused with nothing done, for a caller whose own
// general path asks the heap again, so that the caller's quick path makes no call at all.
#pragma once

#include <cstddef>
#include <cstdint>

#include "heap/HeapState.h"
#include "support/Inline.h"

namespace zindle::platform {
namespace heap {

template <bool kEndsInGeneral>
ZINDLE_ALWAYS_INLINE void* AllocateQuickly(PrivateHeap* heap, std::size_t size) {
    const auto otherwise = [&]() -> void* {
        if constexpr (kEndsInGeneral)
            return heap->AllocateInGeneral(size);
        return nullptr;
    };
    if (size > kLargestClassBlock)
        return otherwise();
    HeapOwner* owner = heap->OwnDedicatedOwner();
    if (owner == nullptr)
        return otherwise();
    const std::size_t cls = ClassOfSize(size);
    Span* span = owner->classes[cls].current;
    if (span == nullptr || !heap->EnterQuickly(*owner))
        return otherwise();
    BlockHeader* header = span->freeList;
    if (header != nullptr) {
        ZINDLE_DCHECK(!IsLive(header), "private heap", "a block on a free list is marked live");
        span->freeList = NextFree(header);
    } else if (span->freshLeft != 0) {
        header = reinterpret_cast<BlockHeader*>(span->fresh);
        --span->freshLeft;
        StoreRelaxed(span->fresh, span->fresh + kHeaderSize);
    } else {
        PassGate::LeaveUncounted(owner->requests);
        return otherwise();
    }
    ++span->live;
    MarkLive(header, size);
    PassGate::LeaveUncounted(owner->requests);
    return reinterpret_cast<void*>(BlockOfHeader(*span, header));
}

// `released` runs once the block is sure to go back, before its span is settled.
template <bool kEndsInGeneral, typename Released>
ZINDLE_ALWAYS_INLINE bool FreeQuickly(PrivateHeap* heap, void* block, Released released) {
    // A small block lies in one of the heap's chunks; a pointer anywhere else is no small
    // block.
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    if (!heap->HoldsChunkAt(address)) {
        if constexpr (kEndsInGeneral)
            return heap->ReleaseOutsideChunks(block);
        return false;
    }
    Span* span = nullptr;
    BlockHeader* header = nullptr;
    if (!heap->FindLiveSmall(address, &span, &header))
        return false;
    // Only the owner's own thread hands its spans on, so a span found to be the caller's
    // stays the caller's.
    HeapOwner* owner = heap->OwnDedicatedOwner();
    if (owner == nullptr || span->owner.load(std::memory_order_relaxed) != owner ||
        !heap->EnterQuickly(*owner)) {
        if constexpr (kEndsInGeneral)
            return heap->ReleaseSmall(*span, header);
        return false;
    }
    StoreRelaxed(header->mark, std::uint32_t{0});
    released();
    // Settled as the way's last call, with nothing of the caller's kept across it.
    if (PrivateHeap::PutBack(*owner, *span, header)) {
        heap->SettleSpanAndLeave(*owner, *span);
        return true;
    }
    PassGate::LeaveUncounted(owner->requests);
    return true;
}

}  // namespace heap

ZINDLE_ALWAYS_INLINE void* PrivateHeapAllocateQuickly(PrivateHeap* heap, std::size_t size) {
    return heap::AllocateQuickly<true>(heap, size);
}
ZINDLE_ALWAYS_INLINE bool PrivateHeapFreeQuickly(PrivateHeap* heap, void* block) {
    return heap::FreeQuickly<true>(heap, block, [] {});
}
// Null, or false, with nothing done, where the quick ways cannot serve.
ZINDLE_ALWAYS_INLINE void* PrivateHeapAllocateIfQuick(PrivateHeap* heap, std::size_t size) {
    return heap::AllocateQuickly<false>(heap, size);
}
// `released()` runs where the block goes back, before the heap's last step.
template <typename Released>
ZINDLE_ALWAYS_INLINE bool PrivateHeapFreeIfQuick(PrivateHeap* heap, void* block,
                                                 Released released) {
    return heap::FreeQuickly<false>(heap, block, released);
}

}  // namespace zindle::platform
