// The private heap is a growable system heap of its own. Releases and size queries validate
// the block first, so that a pointer the heap never handed out fails cleanly instead of
// letting the heap walk foreign memory.
#include "platform/native.h"
#include "platform/win32/Win32.h"

namespace zindle::platform {
namespace {

HANDLE Handle(PrivateHeap* heap) {
    return reinterpret_cast<HANDLE>(heap);
}

bool IsBlockOf(HANDLE heap, const void* block) {
    return block != nullptr && HeapValidate(heap, 0, block) != FALSE;
}

}  // namespace

namespace native {

// The handle itself stands for the heap; PrivateHeap is never defined on this target.
PrivateHeap* CreatePrivateHeap() {
    return reinterpret_cast<PrivateHeap*>(HeapCreate(0, 0, 0));
}

}  // namespace native

void DestroyPrivateHeap(PrivateHeap* heap) {
    if (heap != nullptr)
        HeapDestroy(Handle(heap));
}

void* PrivateHeapAllocate(PrivateHeap* heap, std::size_t size) {
    return HeapAlloc(Handle(heap), 0, size);
}

bool PrivateHeapFree(PrivateHeap* heap, void* block) {
    if (!IsBlockOf(Handle(heap), block))
        return false;
    return HeapFree(Handle(heap), 0, block) != FALSE;
}

std::size_t PrivateHeapSize(PrivateHeap* heap, const void* block) {
    if (!IsBlockOf(Handle(heap), block))
        return kInvalidSize;
    const SIZE_T size = HeapSize(Handle(heap), 0, block);
    return size == static_cast<SIZE_T>(-1) ? kInvalidSize : static_cast<std::size_t>(size);
}

void PrivateHeapLockAll(PrivateHeap* heap) {
    HeapLock(Handle(heap));
}

void PrivateHeapUnlockAll(PrivateHeap* heap) {
    HeapUnlock(Handle(heap));
}

// Windows has no fork, and the system heap no threads of its own to hand on.
void PrivateHeapUnlockAllInChild(PrivateHeap* heap) {
    HeapUnlock(Handle(heap));
}

void PrivateHeapAdoptThreadsInChild(PrivateHeap* /*heap*/) {}

void PrivateHeapSetThreadEndScope(PrivateHeap* /*heap*/, void (*)(), void (*)()) {}

bool PrivateHeapContains(PrivateHeap* /*heap*/, const void* /*address*/) {
    return false;
}

HeapRelease PrivateHeapReleaseIfOwned(PrivateHeap* /*heap*/, const void* /*address*/,
                                      void* (*)(void*, void*, std::size_t), void* /*argument*/) {
    return HeapRelease::NotFound;
}

}  // namespace zindle::platform
