/*
 * Shared plumbing of the pool kinds: aligned storage for the pool objects, and slot regions that
 * start kSlotBaseOffset bytes into their mapping. The commit adds that offset and the release
 * subtracts it, so a region must come back with the start and size it was committed with.
 */
#include "pools/MemoryPool.h"

#include "platform/platform.h"

namespace zindle {

// slotSize is left for each kind to set; the extra-large kind never uses it.
MemoryPool::MemoryPool()
    : headGuard{kHeadGuardWord, kHeadGuardWord},
      tailGuard{kTailGuardWord, kTailGuardWord},
      regionSize(0),
      slotsUsed(0),
      slotSize(0),
      bytesUsed(0) {}

MemoryPool::~MemoryPool() = default;

void* MemoryPool::operator new(std::size_t size) {
    return ::operator new (size, std::align_val_t{kPoolObjectAlignment});
}

void* MemoryPool::operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return ::operator new (size, std::align_val_t{kPoolObjectAlignment}, std::nothrow);
}

// Names the same alignment as both forms of new, because memory from an aligned new must go to the
// matching aligned delete.
void MemoryPool::operator delete(void* pointer) noexcept {
    ::operator delete (pointer, std::align_val_t{kPoolObjectAlignment});
}

unsigned char* MemoryPool::CommitSlotRegion(std::uint32_t regionSize) {
    auto* mapping = static_cast<unsigned char*>(
        platform::CommitRegion(std::size_t{regionSize} + kSlotBaseOffset));
    // A failed commit stays null; adding the offset first would turn it into a small non-null
    // address.
    return mapping == nullptr ? nullptr : mapping + kSlotBaseOffset;
}

void MemoryPool::ReleaseSlotRegion(unsigned char* regionStart, std::uint32_t regionSize) {
    platform::RetireRegion(regionStart - kSlotBaseOffset,
                            std::size_t{regionSize} + kSlotBaseOffset);
}

}  // namespace zindle

namespace zindle {

// The region is released here because the base destructor does not do it.
void DestroyRegionPool(MemoryPool* pool) {
    if (pool->regionStart != nullptr) {
        MemoryPool::ReleaseSlotRegion(pool->regionStart, pool->regionSize);
        pool->regionStart = nullptr;
    }
    delete pool;
}

}  // namespace zindle
