// A pool of equal slots of one size class in one committed region, for requests of up to
// 5104 bytes.
//
// The slot table (one word per slot: requested size x 2 + 1 when in use, 0 when free) lives
// in the pool object, apart from the region, so an overrun can damage guards and neighbours
// but never the bookkeeping. A bitmap of free slots beside it lets the search for the next
// free slot run a 64-bit word at a time while keeping the table's order of search.
//
// Only the pool's owner changes it. Another thread releases a block by marking its slot
// pending (one compare-and-swap on the slot's word) and handing the block to the owner, which
// takes it back at its next request; a pending block is released for every other purpose.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "platform/Check.h"
#include "pools/MemoryPool.h"
#include "support/Inline.h"

namespace zindle {

// One size class: the largest request it takes, its slot size and its slots per pool.
struct FixedSizeClass {
    std::uint32_t maxRequest;
    std::uint32_t slotSize;
    std::uint32_t slotCount;
};

inline constexpr FixedSizeClass kFixedSizeClasses[] = {
    {16, 32, 2048},     {48, 64, 2048},     {112, 128, 2048},
    {240, 256, 2048},   {496, 512, 2048},   {1008, 1024, 2048},
    {2032, 2048, 1024}, {4080, 4096, 1024}, {5104, 8192, 1024},
};
inline constexpr std::uint32_t kFixedSizeClassCount =
    sizeof(kFixedSizeClasses) / sizeof(kFixedSizeClasses[0]);

class FixedSizePool final : public MemoryPool {
  public:
    // The largest request: 5104 plus the 16 guard bytes fills 5120 bytes of an 8192-byte slot.
    static constexpr std::uint32_t kMaxFixedRequest = 5104;
    static constexpr std::uint32_t kMaxSlotCount = 2048;

    // The slot size for a request of 0 to kMaxFixedRequest bytes: the request plus its guards
    // rounded up to a power of two, at least 32.
    static constexpr std::uint32_t SizeClass(std::uint32_t size) {
        const std::uint32_t needed = size + kGuardOverhead;
        std::uint32_t slot = 32;
        while (slot < needed)
            slot *= 2;
        return slot;
    }
    // Index of a request's class in kFixedSizeClasses.
    static constexpr std::uint32_t SizeClassIndex(std::uint32_t size) {
        std::uint32_t index = 0;
        while (kFixedSizeClasses[index].maxRequest < size)
            ++index;
        return index;
    }

    // A pool of class `classIndex` of kFixedSizeClasses, or null when the region cannot be
    // committed. The pool keeps its class.
    static FixedSizePool* Create(std::uint32_t classIndex);

    ~FixedSizePool() override;

    bool MatchesSize(std::uint32_t size) const { return SizeClass(size) == slotSize; }
    void* Allocate(std::uint32_t size) override;
    // Allocate for a size the pool's class takes where the slot Allocate would find lies in
    // the bitmap word of the search start and the pool does not fill with it; else null,
    // with nothing changed. Makes no call.
    ZINDLE_ALWAYS_INLINE void* AllocateQuickly(std::uint32_t size) {
        const std::uint32_t word = searchStart / 64;
        const std::uint64_t bits = freeSlots[word] & (~std::uint64_t{0} << (searchStart % 64));
        const std::uint32_t used = slotsUsed + 1;
        if (bits == 0 || used >= slotCount)
            return nullptr;
        const std::uint32_t slot = word * 64 + static_cast<std::uint32_t>(std::countr_zero(bits));
        MarkUsed(slot);
        return FillSlot(slot, size, used);
    }
    // Inline, as every fixed-size release runs it.
    PoolResult Release(void* pointer, std::uint32_t* size) override {
        std::uint32_t slot = 0;
        bool whole = false;
        const PoolResult located = LocateBlock(pointer, &slot, size, &whole);
        if (located != PoolResult::Intact)
            return located;
        FreeSlot(slot, *size);
        return whole ? PoolResult::Intact : PoolResult::Corrupt;
    }
    // Whether `address` lies in the pool's region.
    ZINDLE_ALWAYS_INLINE bool HoldsInRegion(const void* address) const {
        return reinterpret_cast<std::uintptr_t>(address) -
                   reinterpret_cast<std::uintptr_t>(regionStart) <
               regionSize;
    }
    // Release of a live block in the pool's region (see HoldsInRegion) whose guards are both
    // whole where the pool neither empties nor was full, so that it stays in use and open to
    // requests after it: true; false, with nothing changed, for any other pointer or pool.
    // Makes no call.
    ZINDLE_ALWAYS_INLINE bool ReleaseInRegionQuickly(void* pointer, std::uint32_t* size) {
        std::uint32_t slot = 0;
        std::uint32_t entry = 0;
        if (LocateInRegion(pointer, &slot, &entry) != PoolResult::Intact)
            return false;
        const std::uint32_t used = slotsUsed;
        if (used - 2 >= slotCount - 2 || !GuardsWhole(pointer, entry / 2))
            return false;
        *size = entry / 2;
        SetUsage(used - 1, bytesUsed - *size);
        SetEntry(slot, 0);
        MarkFree(slot);
        searchStart = slot;
        return true;
    }
    // The checks of Release, without any change.
    PoolResult QuerySize(const void* pointer, std::uint32_t* size) const;
    // Release by a thread other than the owner: the checks of Release, then the slot marked
    // pending for the owner's TakeBack. `*marked` tells whether it was (a damaged block is
    // marked all the same; a block that is not live, or is pending already, is not).
    PoolResult ReleaseRemotely(void* pointer, std::uint32_t* size, bool* marked);
    // The owner frees the pending slot of the block at `pointer`: false, with nothing changed,
    // when no block of the pool starts there or it is not pending (any address may be asked
    // about).
    bool TakeBack(const void* pointer);
    // The live block at `pointer` given `size` caller bytes within its slot, when the pool's
    // class is the one `size` routes to and both guards are whole; false, with nothing
    // changed, otherwise. `*oldSize` receives the size it had.
    bool Resize(void* pointer, std::uint32_t size, std::uint32_t* oldSize);
    // Whether `address` lies in a slot that holds a block (its guards included).
    bool HoldsLiveAddress(const void* address) const;

    std::uint32_t ClassIndex() const { return classIndex; }
    std::uint32_t SlotCount() const { return slotCount; }
    bool IsFull() const { return slotsUsed >= slotCount; }

    // The bit of a slot's word that marks it released by another thread.
    static constexpr std::uint32_t kPendingBit = 1u << 31;

    // Bookkeeping of the pool manager: the pool's place among the pools of its class.
    std::uint64_t creationSequence = 0;
    std::int32_t queuePosition = -1;
    // The owner whose thread alone changes the pool; set once, when it is adopted.
    const void* owner = nullptr;

    std::uint32_t SearchStartForTesting() const { return searchStart; }
    std::uint32_t SlotEntryForTesting(std::uint32_t slot) const { return Entry(slot); }
    bool SlotMarkedFreeForTesting(std::uint32_t slot) const;

  private:
    friend class MemoryPool;
    static constexpr std::uint32_t kBitmapWords = kMaxSlotCount / 64;

    FixedSizePool();
    // The lowest free slot in [first, last), or `last` when there is none.
    std::uint32_t FindFreeSlot(std::uint32_t first, std::uint32_t last) const;
    ZINDLE_ALWAYS_INLINE void MarkFree(std::uint32_t slot) {
        freeSlots[slot / 64] |= std::uint64_t{1} << (slot % 64);
    }
    ZINDLE_ALWAYS_INLINE void MarkUsed(std::uint32_t slot) {
        freeSlots[slot / 64] &= ~(std::uint64_t{1} << (slot % 64));
    }
    // The free `slot` given to a block of `size` bytes.
    ZINDLE_ALWAYS_INLINE void* TakeSlot(std::uint32_t slot, std::uint32_t size) {
        MarkUsed(slot);
        return FillSlot(slot, size, slotsUsed + 1);
    }
    // The slot, marked used already, given to a block of `size` bytes, the pool then holding
    // `used` blocks.
    ZINDLE_ALWAYS_INLINE void* FillSlot(std::uint32_t slot, std::uint32_t size,
                                        std::uint32_t used) {
        SetEntry(slot, size * 2 + 1);
        unsigned char* blockStart = regionStart + (static_cast<std::size_t>(slot) << slotShift);
        WriteGuards(blockStart, size);
        SetUsage(used, bytesUsed + size);
        return blockStart + kGuardSize;
    }
    // The slot a pointer would be handed out for, or the result that refuses it.
    ZINDLE_ALWAYS_INLINE PoolResult LocateSlot(const void* pointer, std::uint32_t* slot) const {
        std::uint32_t entry = 0;
        if (!HoldsInRegion(pointer))
            return PoolResult::NotInPool;
        return LocateInRegion(pointer, slot, &entry);
    }
    // LocateSlot for a pointer in the region, which also gives the slot's word. The region
    // is whole slots, so a pointer in it past the first guard lies in one of them.
    ZINDLE_ALWAYS_INLINE PoolResult LocateInRegion(const void* pointer, std::uint32_t* slot,
                                                   std::uint32_t* entry) const {
        const std::uintptr_t fromStart = reinterpret_cast<std::uintptr_t>(pointer) -
                                         reinterpret_cast<std::uintptr_t>(regionStart);
        ZINDLE_DCHECK(fromStart < regionSize, "fixed-size pool",
                      "a pointer outside the region is located in it");
        if (fromStart < kGuardSize)
            return PoolResult::Corrupt;
        const std::uintptr_t offset = fromStart - kGuardSize;
        if ((offset & (slotSize - 1)) != 0)
            return PoolResult::Corrupt;
        *slot = static_cast<std::uint32_t>(offset >> slotShift);
        // A free slot holds no block, nor does one another thread has released: a second
        // release or a query of a released block.
        *entry = Entry(*slot);
        if (*entry == 0 || (*entry & kPendingBit) != 0)
            return PoolResult::Corrupt;
        return PoolResult::Intact;
    }
    // The live block at `pointer`: its slot, its requested size and whether both guards are
    // whole; Intact, or the result that refuses it.
    ZINDLE_ALWAYS_INLINE PoolResult LocateBlock(const void* pointer, std::uint32_t* slot,
                                                std::uint32_t* requested, bool* whole) const {
        std::uint32_t entry = 0;
        if (!HoldsInRegion(pointer))
            return PoolResult::NotInPool;
        const PoolResult located = LocateInRegion(pointer, slot, &entry);
        if (located != PoolResult::Intact)
            return located;
        *requested = entry / 2;
        *whole = GuardsWhole(pointer, *requested);
        return PoolResult::Intact;
    }
    // Whether both guards of the live block at `pointer` of `requested` bytes are whole.
    ZINDLE_ALWAYS_INLINE bool GuardsWhole(const void* pointer, std::uint32_t requested) const {
        return BothGuardsWhole(static_cast<const unsigned char*>(pointer) - kGuardSize, requested);
    }
    ZINDLE_ALWAYS_INLINE void FreeSlot(std::uint32_t slot, std::uint32_t requested) {
        SetUsage(slotsUsed - 1, bytesUsed - requested);
        SetEntry(slot, 0);
        MarkFree(slot);
        searchStart = slot;
    }
    // A slot's word, which a releasing thread may mark while the owner reads it.
    ZINDLE_ALWAYS_INLINE std::uint32_t Entry(std::uint32_t slot) const {
        return LoadRelaxed(slotTable[slot]);
    }
    ZINDLE_ALWAYS_INLINE void SetEntry(std::uint32_t slot, std::uint32_t entry) {
        StoreRelaxed(slotTable[slot], entry);
    }

    std::uint32_t classIndex;
    std::uint32_t slotShift;  // log2 of the slot size, which is a power of two
    std::uint32_t slotCount;
    std::uint32_t searchStart;
    // The bitmap first: were it a whole table's size (8 KB) after the table's start, the
    // first slots' words and the bitmap's first word would share their address bits below
    // 4 KB, and the processor would hold each load of the one back behind a store to the
    // other.
    std::uint64_t freeSlots[kBitmapWords];  // bit set = slot free
    std::uint32_t slotTable[kMaxSlotCount];
};

namespace detail {

constexpr bool FixedSizeClassesAreSound() {
    std::uint32_t previousMax = 0;
    for (std::uint32_t i = 0; i < kFixedSizeClassCount; ++i) {
        const FixedSizeClass& c = kFixedSizeClasses[i];
        const std::uint32_t firstRequest = i == 0 ? 0 : previousMax + 1;
        if (FixedSizePool::SizeClass(firstRequest) != c.slotSize)
            return false;
        if (FixedSizePool::SizeClass(c.maxRequest) != c.slotSize)
            return false;
        if (c.maxRequest + MemoryPool::kGuardOverhead > c.slotSize)
            return false;
        if (c.slotCount != (c.slotSize > 1024 ? 1024u : 2048u))
            return false;
        if (FixedSizePool::SizeClassIndex(firstRequest) != i)
            return false;
        if (FixedSizePool::SizeClassIndex(c.maxRequest) != i)
            return false;
        previousMax = c.maxRequest;
    }
    return previousMax == FixedSizePool::kMaxFixedRequest;
}
static_assert(FixedSizeClassesAreSound(), "size classes disagree with the class rule");

}  // namespace detail
}  // namespace zindle
