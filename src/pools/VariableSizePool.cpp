/*
 * Keeps two views of the region's runs in step: the slot map, where a run start records its own
 * length and that of the run before it, and a tree of maxima over the free runs that leads to the
 * first fit. Allocate finds a free run and Take splits it; Release and TakeBack both end in
 * FreeRun, which joins neighbours, while ReleaseRemotely changes nothing but the pending mark.
 * Resize moves a block's end with TakeHead and FreeTail. Whatever makes, shortens or ends a free
 * run must call SetFreeRun too.
 */
#include "pools/VariableSizePool.h"

#include <algorithm>
#include <new>

#include "platform/platform.h"

namespace zindle {

VariableSizePool::VariableSizePool() : rover(0), slotMap{}, freeRunTree{} {}

VariableSizePool::~VariableSizePool() = default;

void* VariableSizePool::operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return platform::CommitTableRegion(size);
}

void VariableSizePool::operator delete(void* pointer, std::size_t size) noexcept {
    platform::ReleaseRegion(pointer, size);
}

VariableSizePool* VariableSizePool::Create() {
    auto* pool = new (std::nothrow) VariableSizePool();
    if (pool == nullptr)
        return nullptr;
    pool->regionSize = kRegionBytes;
    pool->slotSize = kSlotBytes;
    pool->regionStart = CommitSlotRegion(kRegionBytes);
    if (pool->regionStart == nullptr) {
        delete static_cast<MemoryPool*>(pool);
        return nullptr;
    }
    // The whole region starts as one free run; its previous length stays 0, as nothing precedes
    // slot 0.
    SlotMapEntry& first = pool->slotMap[0];
    first.SetRunStart(true);
    first.SetRunLength(kSlotCount);
    pool->SetFreeRun(0, kSlotCount);
    return pool;
}

// Sets the leaf of the run at `start`, where 0 takes it out of the search, and recomputes the
// maxima up to the root, 12 levels for 4096 leaves. Slot 5 has leaf 4101, then come nodes 2050,
// 1025 and so on to 1.
void VariableSizePool::SetFreeRun(std::uint32_t start, std::uint32_t length) {
    std::uint32_t node = kTreeLeaves + start;
    freeRunTree[node] = static_cast<std::uint16_t>(length);
    for (node /= 2; node >= 1; node /= 2) {
        freeRunTree[node] = std::max(freeRunTree[2 * node], freeRunTree[2 * node + 1]);
    }
}

// The leftmost free run start whose length is at least `length`: the run the walk of runs
// from slot 0 would take, since every free run start is a leaf and every other leaf is 0.
std::uint32_t VariableSizePool::FirstFit(std::uint32_t length) const {
    if (freeRunTree[1] < length)
        return kSlotCount;
    std::uint32_t node = 1;
    while (node < kTreeLeaves) {
        // Left goes first to keep to the lowest slot; when it falls short the right half must fit,
        // since the parent's maximum was long enough.
        node = freeRunTree[2 * node] >= length ? 2 * node : 2 * node + 1;
    }
    return node - kTreeLeaves;
}

std::uint32_t VariableSizePool::FirstFitByWalkForTesting(std::uint32_t length) const {
    std::uint32_t slot = 0;
    while (slot < kSlotCount) {
        const SlotMapEntry& entry = slotMap[slot];
        // A run length of 0 would keep the walk on one slot forever, so it ends the search.
        if (!entry.RunStart() || entry.RunLength() == 0)
            return kSlotCount;
        if (!entry.InUse() && entry.RunLength() >= length)
            return slot;
        slot += entry.RunLength();
    }
    return kSlotCount;
}

// `start` must begin a free run of at least `length` slots. Taking 3 slots of a free run of 10 at
// slot 20 leaves 7 free at slot 23, with previous length 3, and slot 30 now records 7 as its
// previous length.
void VariableSizePool::Take(std::uint32_t start, std::uint32_t length, std::uint32_t size) {
    SlotMapEntry& entry = slotMap[start];
    const std::uint32_t runLength = entry.RunLength();
    entry.SetInUse(true);
    entry.SetRunLength(length);
    entry.SetRequestedSize(size);
    SetFreeRun(start, 0);
    if (runLength > length) {
        const std::uint32_t rest = start + length;
        SlotMapEntry& remainder = slotMap[rest];
        remainder.SetInUse(false);
        remainder.SetRunStart(true);
        remainder.SetRunLength(runLength - length);
        remainder.SetPrevRunLength(length);
        SetFreeRun(rest, runLength - length);
        const std::uint32_t after = start + runLength;
        if (after < kSlotCount && slotMap[after].RunStart()) {
            slotMap[after].SetPrevRunLength(runLength - length);
        }
    }
    WriteGuards(regionStart + static_cast<std::size_t>(start) * kSlotBytes, size);
    SetUsage(slotsUsed + length, bytesUsed + size);
}

void* VariableSizePool::Allocate(std::uint32_t size) {
    const std::uint64_t needed = SlotsFor(size);
    // Compared in 64 bits, so a size near the 32-bit limit cannot wrap to a small count. Enough
    // free slots may still be scattered over short runs.
    if (needed > kSlotCount - slotsUsed)
        return nullptr;
    const auto length = static_cast<std::uint32_t>(needed);
    std::uint32_t start = kSlotCount;
    // The quick try at the rover: a fresh pool hands out its blocks back to back.
    if (rover >= 0 && static_cast<std::uint32_t>(rover) < kSlotCount) {
        const SlotMapEntry& atRover = slotMap[rover];
        // The rover's slot may since have been taken or joined into a longer run, so its record is
        // checked afresh.
        if (atRover.RunStart() && !atRover.InUse() && atRover.RunLength() >= length) {
            start = static_cast<std::uint32_t>(rover);
            // Read before Take overwrites the run length. After an exact fit the rover stays put,
            // and requests use FirstFit until a long enough free run starts there again.
            const bool split = atRover.RunLength() > length;
            Take(start, length, size);
            if (split)
                rover = static_cast<std::int32_t>(start + length);
            return regionStart + static_cast<std::size_t>(start) * kSlotBytes + kGuardSize;
        }
    }
    start = FirstFit(length);
    if (start >= kSlotCount)
        return nullptr;
    Take(start, length, size);
    return regionStart + static_cast<std::size_t>(start) * kSlotBytes + kGuardSize;
}

// Tells an address outside the region (NotInPool) from one inside where no live block starts
// (Corrupt). A block's pointer lies one guard past a slot border, so with the guard taken off,
// 2048 bytes in means slot 2.
PoolResult VariableSizePool::LocateRun(const void* pointer, std::uint32_t* slot) const {
    const auto address = reinterpret_cast<std::uintptr_t>(pointer);
    const auto start = reinterpret_cast<std::uintptr_t>(regionStart);
    if (address < start || address >= start + kRegionBytes)
        return PoolResult::NotInPool;
    // An address within the first guard would make the subtraction below wrap.
    if (address - start < kGuardSize)
        return PoolResult::Corrupt;
    const std::uintptr_t offset = address - kGuardSize - start;
    if (offset % kSlotBytes != 0 || offset / kSlotBytes >= kSlotCount)
        return PoolResult::Corrupt;
    *slot = static_cast<std::uint32_t>(offset / kSlotBytes);
    const SlotMapEntry& entry = slotMap[*slot];
    // A second release is refused here while the slot has not been handed out again: the run is
    // not in use, or is pending.
    if (!entry.InUse() || !entry.RunStart() || entry.RunLength() < 1 ||
        entry.RunLength() > kSlotCount ||
        (entry.RequestedSize() & SlotMapEntry::kPendingBit) != 0) {
        return PoolResult::Corrupt;
    }
    return PoolResult::Intact;
}

// Damaged guards leave the result Intact and clear `*whole`, so the caller decides what follows.
PoolResult VariableSizePool::LocateBlock(const void* pointer, std::uint32_t* slot,
                                         std::uint32_t* requested, bool* whole) const {
    const PoolResult located = LocateRun(pointer, slot);
    if (located != PoolResult::Intact)
        return located;
    // Read again: another thread releasing the block too may have marked it pending since;
    // its bit is no part of the size (the mark then fails here).
    *requested = slotMap[*slot].RequestedSize() & ~SlotMapEntry::kPendingBit;
    *whole = CheckGuards(static_cast<const unsigned char*>(pointer) - kGuardSize, *requested) ==
             GuardDamage::None;
    return PoolResult::Intact;
}

PoolResult VariableSizePool::Release(void* pointer, std::uint32_t* size) {
    std::uint32_t slot = 0;
    bool whole = false;
    const PoolResult located = LocateBlock(pointer, &slot, size, &whole);
    if (located != PoolResult::Intact)
        return located;
    // The run is freed even when a guard is damaged; the damage is then reported as Corrupt.
    if (!FreeRun(slot, *size))
        return PoolResult::Corrupt;
    return whole ? PoolResult::Intact : PoolResult::Corrupt;
}

PoolResult VariableSizePool::QuerySize(const void* pointer, std::uint32_t* size) const {
    return QueryBlock(*this, pointer, size);
}

// A block with a damaged guard is marked and still answered with Corrupt, so `*marked`, not the
// result, tells whether the run waits for TakeBack.
PoolResult VariableSizePool::ReleaseRemotely(void* pointer, std::uint32_t* size, bool* marked) {
    std::uint32_t slot = 0;
    bool whole = false;
    *marked = false;
    const PoolResult located = LocateBlock(pointer, &slot, size, &whole);
    if (located != PoolResult::Intact)
        return located;
    // The swap expects the size without the pending bit, so of two threads releasing one block
    // only one succeeds. Sizes stay below 4 MB and never reach that bit.
    std::uint32_t expected = *size;
    *marked = std::atomic_ref<std::uint32_t>(slotMap[slot].requestedSize)
                  .compare_exchange_strong(expected, expected | SlotMapEntry::kPendingBit,
                                           std::memory_order_relaxed);
    return *marked && whole ? PoolResult::Intact : PoolResult::Corrupt;
}

// Makes the address checks of LocateRun but wants the pending bit set; the guards were already
// judged in ReleaseRemotely.
bool VariableSizePool::TakeBack(const void* pointer) {
    const auto address = reinterpret_cast<std::uintptr_t>(pointer);
    const auto start = reinterpret_cast<std::uintptr_t>(regionStart);
    if (address < start + kGuardSize || address >= start + kRegionBytes)
        return false;
    const std::uintptr_t offset = address - kGuardSize - start;
    const auto slot = static_cast<std::uint32_t>(offset / kSlotBytes);
    if (offset % kSlotBytes != 0 || slot >= kSlotCount)
        return false;
    const SlotMapEntry& entry = slotMap[slot];
    const std::uint32_t requested = entry.RequestedSize();
    if (!entry.InUse() || !entry.RunStart() || (requested & SlotMapEntry::kPendingBit) == 0)
        return false;
    return FreeRun(slot, requested & ~SlotMapEntry::kPendingBit);
}

// Freeing 2 slots at slot 10, between a free run of 4 at slot 6 and one of 3 at slot 12, joins
// backwards to 6 slots at slot 6, then forwards to 9, and slot 15 records 9 as its previous
// length.
bool VariableSizePool::FreeRun(std::uint32_t slot, std::uint32_t requested) {
    SlotMapEntry& entry = slotMap[slot];
    const std::uint32_t length = entry.RunLength();
    const std::uint32_t next = slot + length;
    if (next < kSlotCount && !slotMap[next].RunStart())
        return false;

    entry.SetInUse(false);
    // Storing the bare size drops the pending bit of a block freed through TakeBack.
    entry.SetRequestedSize(requested);
    SetUsage(slotsUsed - length, bytesUsed - requested);

    std::uint32_t survivor = slot;
    std::uint32_t survivorLength = length;
    bool joinedBackwards = false;
    const std::uint32_t previousLength = entry.PrevRunLength();
    if (slot > 0 && previousLength >= 1 && previousLength <= slot) {
        SlotMapEntry& previous = slotMap[slot - previousLength];
        if (previous.RunStart() && !previous.InUse()) {
            entry.SetRunStart(false);
            survivor = slot - previousLength;
            survivorLength = previous.RunLength() + length;
            previous.SetRunLength(survivorLength);
            joinedBackwards = true;
        }
    }
    if (next < kSlotCount) {
        SlotMapEntry& following = slotMap[next];
        if (following.InUse()) {
            // Without a backward join the following block already records the right previous
            // length.
            if (joinedBackwards)
                following.SetPrevRunLength(survivorLength);
        } else {
            following.SetRunStart(false);
            // The swallowed run's leaf must go, or FirstFit could hand out slots from inside the
            // joined run.
            SetFreeRun(next, 0);
            survivorLength += following.RunLength();
            slotMap[survivor].SetRunLength(survivorLength);
            const std::uint32_t after = survivor + survivorLength;
            if (after < kSlotCount)
                slotMap[after].SetPrevRunLength(survivorLength);
        }
    }
    SetFreeRun(survivor, survivorLength);
    return true;
}

// Cutting a block of 5 slots at slot 8 to 2 calls this with 10, 3 and 2. A free run of 4 at slot
// 13 joins in, giving 7 free slots at slot 10, and slot 17 records 7.
void VariableSizePool::FreeTail(std::uint32_t start, std::uint32_t length,
                                std::uint32_t previousLength) {
    const std::uint32_t next = start + length;
    if (next < kSlotCount && !slotMap[next].InUse()) {
        slotMap[next].SetRunStart(false);
        SetFreeRun(next, 0);
        length += slotMap[next].RunLength();
    }
    SlotMapEntry& tail = slotMap[start];
    tail.SetInUse(false);
    tail.SetRunStart(true);
    tail.SetRunLength(length);
    tail.SetPrevRunLength(previousLength);
    SetFreeRun(start, length);
    if (start + length < kSlotCount)
        slotMap[start + length].SetPrevRunLength(length);
}

// Growing a block of 2 slots at slot 10 to 5 calls this with 12, 3 and 5. Of a free run of 7, 4
// slots remain at slot 15, with previous length 5, and slot 19 records 4.
void VariableSizePool::TakeHead(std::uint32_t start, std::uint32_t length,
                                std::uint32_t ownerLength) {
    SlotMapEntry& run = slotMap[start];
    const std::uint32_t runLength = run.RunLength();
    run.SetRunStart(false);
    SetFreeRun(start, 0);
    const std::uint32_t after = start + runLength;
    if (runLength > length) {
        SlotMapEntry& rest = slotMap[start + length];
        rest.SetInUse(false);
        rest.SetRunStart(true);
        rest.SetRunLength(runLength - length);
        rest.SetPrevRunLength(ownerLength);
        SetFreeRun(start + length, runLength - length);
        // The run after the free one now follows the shorter rest.
        if (after < kSlotCount)
            slotMap[after].SetPrevRunLength(runLength - length);
    } else if (after < kSlotCount) {
        slotMap[after].SetPrevRunLength(ownerLength);
    }
}

// Every refusal comes before the first change. A free run in front of the block is no help, as
// using it would move the caller's pointer.
bool VariableSizePool::Resize(void* pointer, std::uint32_t size, std::uint32_t* oldSize) {
    std::uint32_t slot = 0;
    std::uint32_t requested = 0;
    bool whole = false;
    if (size > kMaxRequest ||
        LocateBlock(pointer, &slot, &requested, &whole) != PoolResult::Intact || !whole) {
        return false;
    }
    SlotMapEntry& entry = slotMap[slot];
    unsigned char* blockStart = static_cast<unsigned char*>(pointer) - kGuardSize;
    const std::uint32_t length = entry.RunLength();
    const auto needed = static_cast<std::uint32_t>(SlotsFor(size));
    const std::uint32_t next = slot + length;
    std::uint32_t slots = slotsUsed;
    if (needed > length) {
        const std::uint32_t extra = needed - length;
        if (next >= kSlotCount || !slotMap[next].RunStart() || slotMap[next].InUse() ||
            slotMap[next].RunLength() < extra) {
            return false;
        }
        TakeHead(next, extra, needed);
        slots += extra;
    } else if (needed < length) {
        FreeTail(slot + needed, length - needed, needed);
        slots -= length - needed;
    }
    entry.SetRunLength(needed);
    entry.SetRequestedSize(size);
    *oldSize = requested;
    SetUsage(slots, bytesUsed - requested + size);
    // The tail guard's place follows the requested size, so it is rewritten even when the run
    // keeps its length.
    WriteTailGuard(blockStart, size);
    return true;
}

// Turns slots back into bytes: 3 slots followed by 5 free ones give 8192 less the guards. Guards
// are not checked here, so Resize may still refuse the block.
std::uint32_t VariableSizePool::RoomInPlace(const void* pointer) const {
    std::uint32_t slot = 0;
    if (LocateRun(pointer, &slot) != PoolResult::Intact)
        return 0;
    std::uint32_t slots = slotMap[slot].RunLength();
    const std::uint32_t next = slot + slots;
    if (next < kSlotCount && slotMap[next].RunStart() && !slotMap[next].InUse())
        slots += slotMap[next].RunLength();
    return slots * kSlotBytes - kGuardOverhead;
}

bool VariableSizePool::HoldsLiveAddress(const void* address) const {
    const auto value = reinterpret_cast<std::uintptr_t>(address);
    const auto start = reinterpret_cast<std::uintptr_t>(regionStart);
    if (value < start || value >= start + kRegionBytes)
        return false;
    const auto slot = static_cast<std::uint32_t>((value - start) / kSlotBytes);
    // Runs tile the slots from slot 0, so the nearest run start at or before the slot is the
    // run that holds it.
    std::uint32_t runStart = slot;
    while (runStart > 0 && !slotMap[runStart].RunStart())
        --runStart;
    // Judged by the whole run, so unused bytes behind the tail guard count as live too.
    return slotMap[runStart].InUse() &&
           (slotMap[runStart].RequestedSize() & SlotMapEntry::kPendingBit) == 0;
}

}  // namespace zindle
