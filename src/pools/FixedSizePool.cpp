/*
 * Hands out and takes back equal slots of one region, recording each block in a table word and
 * each free slot in a bitmap. The two must change together: taking a slot clears its bit and sets
 * its word, and freeing it does the reverse and moves the search start there, so the slot freed
 * last is tried first. A release by another thread only marks the word; the bitmap and the counts
 * wait for the owner's TakeBack.
 */
#include "pools/FixedSizePool.h"

#include <atomic>
#include <bit>
#include <new>

namespace zindle {

FixedSizePool::FixedSizePool()
    : classIndex(0), slotShift(0), slotCount(0), searchStart(0), freeSlots{}, slotTable{} {}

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
    // Slot counts are multiples of 64, so whole words suffice: a pool of 1024 slots sets 16 words
    // and leaves the other 16 clear.
    for (std::uint32_t word = 0; word < pool->slotCount / 64; ++word) {
        pool->freeSlots[word] = ~std::uint64_t{0};
    }
    return pool;
}

std::uint32_t FixedSizePool::FindFreeSlot(std::uint32_t first, std::uint32_t last) const {
    std::uint32_t word = first / 64;
    // Bits below `first` in its word are not candidates.
    std::uint64_t bits = freeSlots[word] & (~std::uint64_t{0} << (first % 64));
    // Rounded up, so the last word may hold free slots past the range; these answer `last`. For
    // the range 70 to 130 the search covers words 1 and 2, and a first free slot of 133 gives 130.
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
    return TakeSlot(slot, size);
}

PoolResult FixedSizePool::QuerySize(const void* pointer, std::uint32_t* size) const {
    return QueryBlock(*this, pointer, size);
}

// The swap expects the exact word of a live block, 201 for 100 bytes, so it fails once another
// thread has set the pending bit or the word has changed.
PoolResult FixedSizePool::ReleaseRemotely(void* pointer, std::uint32_t* size, bool* marked) {
    std::uint32_t slot = 0;
    bool whole = false;
    *marked = false;
    const PoolResult located = LocateBlock(pointer, &slot, size, &whole);
    if (located != PoolResult::Intact)
        return located;
    // Of two threads that release the block at once, one marks it; the other was too late.
    std::uint32_t entry = *size * 2 + 1;
    *marked = std::atomic_ref<std::uint32_t>(slotTable[slot])
                  .compare_exchange_strong(entry, entry | kPendingBit, std::memory_order_relaxed);
    return *marked && whole ? PoolResult::Intact : PoolResult::Corrupt;
}

bool FixedSizePool::TakeBack(const void* pointer) {
    const std::uintptr_t fromStart =
        reinterpret_cast<std::uintptr_t>(pointer) - reinterpret_cast<std::uintptr_t>(regionStart);
    if (!HoldsInRegion(pointer) || fromStart < kGuardSize)
        return false;
    const std::uintptr_t offset = fromStart - kGuardSize;
    const auto slot = static_cast<std::uint32_t>(offset >> slotShift);
    if ((offset & (slotSize - 1)) != 0 || slot >= slotCount)
        return false;
    const std::uint32_t entry = Entry(slot);
    if ((entry & kPendingBit) == 0)
        return false;
    // Without the pending bit the word is again size x 2 + 1, so 201 gives back 100 bytes. The
    // guards were checked when the block was marked and are not checked again.
    FreeSlot(slot, (entry & ~kPendingBit) / 2);
    return true;
}

bool FixedSizePool::Resize(void* pointer, std::uint32_t size, std::uint32_t* oldSize) {
    std::uint32_t slot = 0;
    std::uint32_t requested = 0;
    bool whole = false;
    // The limit is tested before the class: SizeClass doubles a 32-bit slot size until it reaches
    // the need, which it never would for a need above 2^31.
    if (size > kMaxFixedRequest || !MatchesSize(size) ||
        LocateBlock(pointer, &slot, &requested, &whole) != PoolResult::Intact || !whole) {
        return false;
    }
    unsigned char* blockStart = static_cast<unsigned char*>(pointer) - kGuardSize;
    *oldSize = requested;
    // The block keeps its slot, address and front guard; only the tail guard moves, as it follows
    // the caller's bytes. Going from 40 to 48 bytes fits the 64-byte slot, while 49 would need the
    // next class and is refused above.
    SetEntry(slot, size * 2 + 1);
    SetUsage(slotsUsed, bytesUsed - requested + size);
    WriteTailGuard(blockStart, size);
    return true;
}

bool FixedSizePool::HoldsLiveAddress(const void* address) const {
    const auto value = reinterpret_cast<std::uintptr_t>(address);
    const auto start = reinterpret_cast<std::uintptr_t>(regionStart);
    if (value < start || value >= start + regionSize)
        return false;
    const std::uint32_t entry = Entry(static_cast<std::uint32_t>((value - start) >> slotShift));
    return entry != 0 && (entry & kPendingBit) == 0;
}

}  // namespace zindle
