#include "pools/FixedSizePool.h"

#include <bit>
#include <new>

namespace zindle {

FixedSizePool::FixedSizePool()
    : regionStart(nullptr),
      classIndex(0),
      slotShift(0),
      slotCount(0),
      searchStart(0),
      slotTable{},
      freeSlots{} {}

FixedSizePool::~FixedSizePool() = default;

FixedSizePool* FixedSizePool::Create(std::uint32_t classIndex) {
    auto* pool = new (std::nothrow) FixedSizePool();
    if (pool == nullptr)
        return nullptr;
    const FixedSizeClass& sizeClass = kFixedSizeClasses[classIndex];
    pool->classIndex = classIndex;
    pool->slotSize = sizeClass.slotSize;
    pool->slotShift = static_cast<std::uint32_t>(std::countr_zero(sizeClass.slotSize));
    pool->slotCount = sizeClass.slotCount;
    pool->regionSize = pool->slotCount * pool->slotSize;
    pool->regionStart = CommitSlotRegion(pool->regionSize);
    if (pool->regionStart == nullptr) {
        delete static_cast<MemoryPool*>(pool);
        return nullptr;
    }
    for (std::uint32_t word = 0; word < pool->slotCount / 64; ++word) {
        pool->freeSlots[word] = ~std::uint64_t{0};
    }
    return pool;
}

void DestroyRegionPool(FixedSizePool* pool) {
    if (pool->regionStart != nullptr) {
        FixedSizePool::ReleaseSlotRegion(pool->regionStart, pool->regionSize);
        pool->regionStart = nullptr;
    }
    delete static_cast<MemoryPool*>(pool);
}

std::uint32_t FixedSizePool::FindFreeSlot(std::uint32_t first, std::uint32_t last) const {
    std::uint32_t word = first / 64;
    // Bits below `first` in its word are not candidates.
    std::uint64_t bits = freeSlots[word] & (~std::uint64_t{0} << (first % 64));
    const std::uint32_t lastWord = (last + 63) / 64;
    while (true) {
        if (bits != 0) {
            const std::uint32_t slot =
                word * 64 + static_cast<std::uint32_t>(std::countr_zero(bits));
            return slot < last ? slot : last;
        }
        if (++word >= lastWord)
            return last;
        bits = freeSlots[word];
    }
}

void FixedSizePool::MarkFree(std::uint32_t slot) {
    freeSlots[slot / 64] |= std::uint64_t{1} << (slot % 64);
}

void FixedSizePool::MarkUsed(std::uint32_t slot) {
    freeSlots[slot / 64] &= ~(std::uint64_t{1} << (slot % 64));
}

bool FixedSizePool::SlotMarkedFreeForTesting(std::uint32_t slot) const {
    return (freeSlots[slot / 64] >> (slot % 64) & 1) != 0;
}

void* FixedSizePool::Allocate(std::uint32_t size) {
    if (size > kMaxFixedRequest)
        return nullptr;
    if (slotsUsed >= slotCount)
        return nullptr;
    // From the search start to the end, then from slot 0 up to the search start.
    std::uint32_t slot = FindFreeSlot(searchStart, slotCount);
    if (slot == slotCount) {
        slot = FindFreeSlot(0, searchStart);
        if (slot == searchStart)
            return nullptr;
    }
    slotTable[slot] = size * 2 + 1;
    MarkUsed(slot);
    unsigned char* blockStart = regionStart + (static_cast<std::size_t>(slot) << slotShift);
    WriteGuards(blockStart, size);
    bytesUsed += size;
    ++slotsUsed;
    return blockStart + kGuardSize;
}

PoolResult FixedSizePool::LocateSlot(const void* pointer, std::uint32_t* slot) const {
    const auto address = reinterpret_cast<std::uintptr_t>(pointer);
    const auto start = reinterpret_cast<std::uintptr_t>(regionStart);
    if (address < start || address >= start + regionSize)
        return PoolResult::NotInPool;
    if (address - start < kGuardSize)
        return PoolResult::Corrupt;
    const std::uintptr_t offset = address - kGuardSize - start;
    if ((offset & (slotSize - 1)) != 0 || offset >> slotShift >= slotCount)
        return PoolResult::Corrupt;
    *slot = static_cast<std::uint32_t>(offset >> slotShift);
    // A free slot holds no block: a second release or a query of a released block.
    if (slotTable[*slot] == 0)
        return PoolResult::Corrupt;
    return PoolResult::Intact;
}

PoolResult FixedSizePool::Release(void* pointer, std::uint32_t* size) {
    std::uint32_t slot = 0;
    const PoolResult located = LocateSlot(pointer, &slot);
    if (located != PoolResult::Intact)
        return located;
    const std::uint32_t requested = slotTable[slot] / 2;
    const unsigned char* blockStart = static_cast<const unsigned char*>(pointer) - kGuardSize;
    const GuardDamage damage = CheckGuards(blockStart, requested);
    *size = requested;
    bytesUsed -= requested;
    slotTable[slot] = 0;
    MarkFree(slot);
    --slotsUsed;
    searchStart = slot;
    return damage == GuardDamage::None ? PoolResult::Intact : PoolResult::Corrupt;
}

PoolResult FixedSizePool::QuerySize(const void* pointer, std::uint32_t* size) const {
    std::uint32_t slot = 0;
    const PoolResult located = LocateSlot(pointer, &slot);
    if (located != PoolResult::Intact)
        return located;
    const std::uint32_t requested = slotTable[slot] / 2;
    const unsigned char* blockStart = static_cast<const unsigned char*>(pointer) - kGuardSize;
    *size = requested;
    return CheckGuards(blockStart, requested) == GuardDamage::None ? PoolResult::Intact
                                                                   : PoolResult::Corrupt;
}

bool FixedSizePool::Resize(void* pointer, std::uint32_t size, std::uint32_t* oldSize) {
    std::uint32_t slot = 0;
    if (size > kMaxFixedRequest || !MatchesSize(size) ||
        LocateSlot(pointer, &slot) != PoolResult::Intact) {
        return false;
    }
    const std::uint32_t requested = slotTable[slot] / 2;
    unsigned char* blockStart = static_cast<unsigned char*>(pointer) - kGuardSize;
    if (CheckGuards(blockStart, requested) != GuardDamage::None)
        return false;
    *oldSize = requested;
    slotTable[slot] = size * 2 + 1;
    bytesUsed = bytesUsed - requested + size;
    WriteTailGuard(blockStart, size);
    return true;
}

bool FixedSizePool::HoldsLiveAddress(const void* address) const {
    const auto value = reinterpret_cast<std::uintptr_t>(address);
    const auto start = reinterpret_cast<std::uintptr_t>(regionStart);
    if (value < start || value >= start + regionSize)
        return false;
    return slotTable[(value - start) >> slotShift] != 0;
}

}  // namespace zindle
