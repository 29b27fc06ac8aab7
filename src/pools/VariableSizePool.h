// A pool of 4096 slots of 1 KB in one 4 MB region, handing out each block as a run of whole
// consecutive slots. Free runs are split on allocation and joined with their free
// neighbours on release, so no two free runs are ever neighbours.
//
// Only the pool's owner changes it. Another thread releases a block by marking its requested
// size pending (one compare-and-swap) and handing the block to the owner, which frees the run
// at its next request; a pending block is released for every other purpose. The slot records
// are read and written whole, so the releasing thread reads a run's record while the owner
// changes its neighbours.
#pragma once

#include <cstdint>

#include "support/RelaxedWord.h"

#include "pools/MemoryPool.h"

namespace zindle {

// One record per slot. Only records with runStart set describe a run; the others keep
// whatever they last held and are never read as runs.
struct SlotMapEntry {
    // Bit 0 inUse, bit 1 runStart, bits 2..15 runLength, bits 16..31 prevRunLength.
    std::uint32_t bits;
    // The requested size of the block whose run starts here, while inUse is set.
    std::uint32_t requestedSize;

    static constexpr std::uint32_t kInUseBit = 1u << 0;
    static constexpr std::uint32_t kRunStartBit = 1u << 1;
    static constexpr std::uint32_t kRunLengthShift = 2;
    static constexpr std::uint32_t kRunLengthMask = 0x3FFFu;
    static constexpr std::uint32_t kPrevRunLengthShift = 16;
    static constexpr std::uint32_t kPrevRunLengthMask = 0xFFFFu;

    // The bit of requestedSize that marks the block released by another thread.
    static constexpr std::uint32_t kPendingBit = 1u << 31;

    std::uint32_t Bits() const { return LoadRelaxed(bits); }
    bool InUse() const { return (Bits() & kInUseBit) != 0; }
    bool RunStart() const { return (Bits() & kRunStartBit) != 0; }
    std::uint32_t RunLength() const { return (Bits() >> kRunLengthShift) & kRunLengthMask; }
    std::uint32_t PrevRunLength() const {
        return (Bits() >> kPrevRunLengthShift) & kPrevRunLengthMask;
    }
    std::uint32_t RequestedSize() const { return LoadRelaxed(requestedSize); }

    void SetInUse(bool on) { SetBits(on ? (Bits() | kInUseBit) : (Bits() & ~kInUseBit)); }
    void SetRunStart(bool on) { SetBits(on ? (Bits() | kRunStartBit) : (Bits() & ~kRunStartBit)); }
    void SetRunLength(std::uint32_t length) {
        SetBits((Bits() & ~(kRunLengthMask << kRunLengthShift)) |
                ((length & kRunLengthMask) << kRunLengthShift));
    }
    void SetPrevRunLength(std::uint32_t length) {
        SetBits((Bits() & ~(kPrevRunLengthMask << kPrevRunLengthShift)) |
                ((length & kPrevRunLengthMask) << kPrevRunLengthShift));
    }
    void SetRequestedSize(std::uint32_t size) { StoreRelaxed(requestedSize, size); }

  private:
    void SetBits(std::uint32_t value) { StoreRelaxed(bits, value); }
};
static_assert(sizeof(SlotMapEntry) == 8, "a slot record is two 32-bit words");

class VariableSizePool final : public MemoryPool {
  public:
    static constexpr std::uint32_t kSlotCount = 4096;
    static constexpr std::uint32_t kSlotBytes = 1024;
    static constexpr std::uint32_t kRegionBytes = kSlotCount * kSlotBytes;
    // The largest request one pool can serve: every slot, less the guards.
    static constexpr std::uint32_t kMaxRequest = kRegionBytes - kGuardOverhead;

    // Slots taken by a request of `size` bytes, its guards counted.
    static constexpr std::uint64_t SlotsFor(std::uint32_t size) {
        return (static_cast<std::uint64_t>(size) + kGuardOverhead + kSlotBytes - 1) / kSlotBytes;
    }

    // A pool with its region committed, or null when the region cannot be had.
    static VariableSizePool* Create();

    ~VariableSizePool() override;
    // The pool object (some 48 KB) is a region of its own rather than a block of the C
    // library's heap, whose top it would otherwise pin from one load of the library to the
    // next. Aligned to a page, so to kPoolObjectAlignment.
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
    static void operator delete(void* pointer, std::size_t size) noexcept;

    void* Allocate(std::uint32_t size) override;
    PoolResult Release(void* pointer, std::uint32_t* size) override;
    // The checks of Release, without any change.
    PoolResult QuerySize(const void* pointer, std::uint32_t* size) const;
    // Release by a thread other than the owner, as FixedSizePool::ReleaseRemotely.
    PoolResult ReleaseRemotely(void* pointer, std::uint32_t* size, bool* marked);
    // The owner frees the pending run of the block at `pointer`: false, with nothing changed,
    // when no run of the pool starts there or it is not pending (any address may be asked
    // about).
    bool TakeBack(const void* pointer);
    // The live block at `pointer` given `size` caller bytes (at most kMaxRequest) in place:
    // its run shrunk, the slots let go joining the free run after it, or grown into the free
    // run right after it. False, with nothing changed, when that run is too short or the
    // block is not live with both guards whole. `*oldSize` receives the size it had.
    bool Resize(void* pointer, std::uint32_t size, std::uint32_t* oldSize);
    // The largest size the live block at `pointer` could take in place (its run and the free
    // run after it, less the guards), or 0 for no live block.
    std::uint32_t RoomInPlace(const void* pointer) const;
    // Whether `address` lies in a run that holds a block (its guards included).
    bool HoldsLiveAddress(const void* address) const;

    std::uint32_t FreeSlots() const { return kSlotCount - slotsUsed; }

    // The owner whose thread alone changes the pool; set once, when it is adopted.
    const void* owner = nullptr;

    std::int32_t RoverForTesting() const { return rover; }
    const SlotMapEntry& SlotEntryForTesting(std::uint32_t slot) const { return slotMap[slot]; }
    // The first free run of at least `length` slots (kSlotCount when there is none), through
    // the index and through the plain walk of runs.
    std::uint32_t FirstFitForTesting(std::uint32_t length) const { return FirstFit(length); }
    std::uint32_t FirstFitByWalkForTesting(std::uint32_t length) const;

  private:
    friend class MemoryPool;
    // Leaves of the index over run starts: each holds the length of the free run that starts
    // at its slot, or 0. Inner nodes hold the longest of their two halves.
    static constexpr std::uint32_t kTreeLeaves = kSlotCount;

    VariableSizePool();
    // The first free run of at least `length` slots from slot 0, or kSlotCount.
    std::uint32_t FirstFit(std::uint32_t length) const;
    void Take(std::uint32_t start, std::uint32_t length, std::uint32_t size);
    void SetFreeRun(std::uint32_t start, std::uint32_t length);
    PoolResult LocateRun(const void* pointer, std::uint32_t* slot) const;
    // The live block at `pointer`: its run's first slot, its requested size and whether both
    // guards are whole; Intact, or the result that refuses it.
    PoolResult LocateBlock(const void* pointer, std::uint32_t* slot, std::uint32_t* requested,
                           bool* whole) const;
    // Frees the run at `slot` of a block of `requested` bytes, joining its free neighbours;
    // false, with nothing changed, when the run after it does not start where it ends.
    bool FreeRun(std::uint32_t slot, std::uint32_t requested);
    // Makes [start, start + length) a free run after a run of `previousLength` slots, taking
    // in the free run that follows it, if any.
    void FreeTail(std::uint32_t start, std::uint32_t length, std::uint32_t previousLength);
    // Takes the first `length` slots of the free run at `start` onto the run before it, which
    // becomes `ownerLength` slots long.
    void TakeHead(std::uint32_t start, std::uint32_t length, std::uint32_t ownerLength);

    std::int32_t rover;
    SlotMapEntry slotMap[kSlotCount];
    std::uint16_t freeRunTree[2 * kTreeLeaves];
};

}  // namespace zindle
