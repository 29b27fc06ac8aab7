/*
 * Serves blocks from the aligned system heap and counts allocations and accepted releases per
 * context; every heap call here passes the same alignment.
 */
#include "methods/CrtHeapAllocator.h"

#include "platform/platform.h"

namespace zindle {

bool CrtHeapAllocator::Make(const AllocatorSettings& settings) {
    return counters.Make(settings.contexts);
}

void* CrtHeapAllocator::Allocate(std::uint32_t size, std::uint32_t context, PoolKind* /*kind*/) {
    void* block = platform::AlignedAllocate(size, kCrtAlignment);
    // A failed allocation is counted too, with the size asked for.
    counters.CountAllocation(context, size);
    return block;
}

bool CrtHeapAllocator::Release(void* block, std::uint32_t context, std::uint32_t* length) {
    // The run-time heap cannot tell a block's size: what the caller knows is counted.
    if (!platform::AlignedFree(block, kCrtAlignment))
        return false;
    counters.CountRelease(context, *length);
    return true;
}

bool CrtHeapAllocator::QuerySize(void* block, std::uint32_t* size) {
    const std::size_t known = platform::AlignedSize(block, kCrtAlignment);
    // Tested before narrowing to 32 bits, so *size stays untouched on failure.
    if (known == platform::kInvalidSize)
        return false;
    *size = static_cast<std::uint32_t>(known);
    return true;
}

}  // namespace zindle
