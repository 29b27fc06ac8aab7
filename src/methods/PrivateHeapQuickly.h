// The private heap's allocation and release for callers on the quickest path: inline where
// the heap is the library's own (heap/QuickWays.h), the heap's calls where it is the
// system's.
#pragma once

#include <cstddef>

#include "platform/platform.h"
#include "platform/target.h"

#if !ZINDLE_OWN_PRIVATE_HEAP
namespace zindle::platform {
inline void* PrivateHeapAllocateQuickly(PrivateHeap* heap, std::size_t size) {
    return PrivateHeapAllocate(heap, size);
}
inline bool PrivateHeapFreeQuickly(PrivateHeap* heap, void* block) {
    return PrivateHeapFree(heap, block);
}
}  // namespace zindle::platform
#else
#include "heap/QuickWays.h"
#endif
