// The private heap's allocation and release for callers on the quickest path: inline where
// the heap is the library's own (heap/QuickWays.h), the heap's calls where it is the
// system's. The IfQuick forms may refuse what the others would serve by a call.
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
// The system's heap serves every request in its one call.
inline void* PrivateHeapAllocateIfQuick(PrivateHeap* heap, std::size_t size) {
    return PrivateHeapAllocate(heap, size);
}
template <typename Released>
inline bool PrivateHeapFreeIfQuick(PrivateHeap* heap, void* block, Released released) {
    if (!PrivateHeapFree(heap, block))
        return false;
    released();
    return true;
}
}  // namespace zindle::platform
#else
#include "heap/QuickWays.h"
#endif
