// The private heap: blocks from the system allocator, each live block recorded in the heap's
// own table, so that a release or size query of a pointer that is not the heap's answers a
// failure instead of touching foreign memory, and destroying the heap frees what is left.
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/native.h"

namespace zindle::platform {

struct PrivateHeap {
    std::mutex mutex;
    std::unordered_map<const void*, std::size_t> blocks;
};

namespace native {

PrivateHeap* CreatePrivateHeap() {
    return new (std::nothrow) PrivateHeap;
}

}  // namespace native

void DestroyPrivateHeap(PrivateHeap* heap) {
    if (heap == nullptr)
        return;
    for (const auto& [block, size] : heap->blocks)
        std::free(const_cast<void*>(block));
    delete heap;
}

void* PrivateHeapAllocate(PrivateHeap* heap, std::size_t size) {
    // Like HeapAlloc, a zero-byte request still yields a distinct block.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr)
        return nullptr;
    try {
        std::lock_guard guard(heap->mutex);
        heap->blocks.emplace(block, size);
    } catch (const std::bad_alloc&) {
        std::free(block);
        return nullptr;
    }
    return block;
}

bool PrivateHeapFree(PrivateHeap* heap, void* block) {
    {
        std::lock_guard guard(heap->mutex);
        if (heap->blocks.erase(block) == 0)
            return false;
    }
    std::free(block);
    return true;
}

std::size_t PrivateHeapSize(PrivateHeap* heap, const void* block) {
    std::lock_guard guard(heap->mutex);
    const auto found = heap->blocks.find(block);
    return found == heap->blocks.end() ? kInvalidSize : found->second;
}

void PrivateHeapLockAll(PrivateHeap* heap) {
    heap->mutex.lock();
}

void PrivateHeapUnlockAll(PrivateHeap* heap) {
    heap->mutex.unlock();
}

}  // namespace zindle::platform
