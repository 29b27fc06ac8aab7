/*
 * Serves requests from one private heap and keeps the usage figures beside it, in counters that
 * the heap knows nothing of. Each request goes to the heap first and is counted after, so a
 * release the heap refuses raises nothing. Make must succeed before any request.
 */
#include "methods/PrivateHeapAllocator.h"

namespace zindle {

bool PrivateHeapAllocator::Make(const AllocatorSettings& settings) {
    logging = settings.logging;
    // The counters come first: when they cannot be made, `heap` is still null and Destroy has no
    // heap to destroy.
    if (!counters.Make(settings.contexts))
        return false;
    heap = platform::CreatePrivateHeap();
    return heap != nullptr;
}

void PrivateHeapAllocator::Destroy() {
    if (heap != nullptr)
        platform::DestroyPrivateHeap(heap);
    heap = nullptr;
}

void* PrivateHeapAllocator::Allocate(std::uint32_t size, std::uint32_t context,
                                     PoolKind* /*kind*/) {
    void* block = platform::PrivateHeapAllocate(heap, size);
    // Counted even when `block` is null. The quick way counts nothing when it gets no block, so a
    // request that falls through to here is counted once.
    counters.CountAllocation(context, size);
    return block;
}

bool PrivateHeapAllocator::Release(void* block, std::uint32_t context, std::uint32_t* length) {
    // Without the log the heap is not asked: what the caller knows is counted.
    bool result = true;
    // The size has to be read before the free, while the block is still live. With the log on and
    // `*length` 0, a block the heap reports as 48 bytes is counted as 48; with the log off it is
    // counted as 0 bytes.
    if (logging && *length == 0) {
        const std::size_t size = platform::PrivateHeapSize(heap, block);
        if (size == platform::kInvalidSize)
            result = false;
        else
            *length = static_cast<std::uint32_t>(size);
    }
    // Handed to the heap even when it could not tell the size: the heap decides.
    if (!platform::PrivateHeapFree(heap, block))
        return false;
    if (result)
        counters.CountRelease(context, *length);
    return result;
}

OwnedRelease PrivateHeapAllocator::ReleaseIfOwned(const void* address, const BlockApproval& approve,
                                                  std::uint32_t* length) {
    struct Asked {
        const BlockApproval& approve;
        bool logging;
        std::uint32_t* length;
        // Not known until the approval writes it, and needed for the count once the heap has
        // answered.
        std::uint32_t context = 0;
    } asked{approve, logging, length};
    // As Release counts: the heap's size for the log's line where the caller knows none.
    auto approveBlock = [](void* argument, void* block, std::size_t size) -> void* {
        auto& asked = *static_cast<Asked*>(argument);
        void* approved = asked.approve(block, &asked.context, asked.length);
        // Filled only for a block approved as it stands, and only where the approval left the
        // length at 0.
        if (approved == block && asked.logging && *asked.length == 0)
            *asked.length = static_cast<std::uint32_t>(size);
        return approved;
    };
    // Only Freed goes on to the count; the other answers return with the counters untouched.
    switch (platform::PrivateHeapReleaseIfOwned(heap, address, approveBlock, &asked)) {
        case platform::HeapRelease::NotFound:
            return OwnedRelease::Foreign;
        case platform::HeapRelease::Declined:
            return OwnedRelease::Declined;
        case platform::HeapRelease::NotFreed:
            return OwnedRelease::Refused;
        case platform::HeapRelease::Freed:
            break;
    }
    counters.CountRelease(asked.context, *length);
    return OwnedRelease::Released;
}

bool PrivateHeapAllocator::QuerySize(void* block, std::uint32_t* size) {
    const std::size_t known = platform::PrivateHeapSize(heap, block);
    if (known == platform::kInvalidSize)
        return false;
    *size = static_cast<std::uint32_t>(known);
    return true;
}

bool PrivateHeapAllocator::OwnsLiveBlock(const void* address) {
    return platform::PrivateHeapContains(heap, address);
}

void PrivateHeapAllocator::LockAll() {
    // The counters' lock is taken before the heap's, and UnlockAll lets them go in the reverse
    // order.
    counters.LockAll();
    platform::PrivateHeapLockAll(heap);
}

void PrivateHeapAllocator::UnlockAll() {
    platform::PrivateHeapUnlockAll(heap);
    counters.UnlockAll();
}

void PrivateHeapAllocator::UnlockAllInChild() {
    platform::PrivateHeapUnlockAllInChild(heap);
    counters.UnlockAll();
}

}  // namespace zindle
