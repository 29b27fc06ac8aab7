/*
 * Does the address arithmetic for guarded blocks and keeps the order in which free slots are
 * reused, without a system call or an allocation. A region is laid out first, which fixes the tier
 * sizes and record numbers that moving, address lookup and tier choice then rely on. Tier choice
 * tries the placement itself on each tier, so the two cannot disagree on what fits.
 */
#include "preload/GuardSlots.h"

namespace zindle::preload {

bool PlaceGuarded(const GuardLayout& layout, std::uint32_t slot, std::size_t size,
                  std::size_t alignment, GuardSide side, GuardPlacement* placement) {
    // Bounding the size by the slot's data bytes also keeps `end - size` below from wrapping.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0 ||
        size > layout.LargestBlock(side) + kHeaderSize) {
        return false;
    }
    const std::uintptr_t start = layout.SlotStart(slot);
    const std::uintptr_t end = layout.DataEnd(slot);
    const std::uintptr_t page = layout.page;
    if (side == GuardSide::Start) {
        // The header ends the first page, the block starts the second: page-aligned, which
        // any alignment a slot takes divides.
        if (alignment > page || size > layout.LargestBlock(side))
            return false;
        placement->user = start + page;
        placement->openFrom = start;
        placement->end = placement->user + (size + page - 1) / page * page;
        placement->openBytes = placement->end - start;
        return true;
    }
    // Rounding down moves the block away from the guard page: with `end` 16384, 100 bytes aligned
    // to 16 start at 16272 and leave 12 bytes of slack.
    const std::uintptr_t user = (end - size) & ~(std::uintptr_t{alignment} - 1);
    // Rounding for a large alignment may have eaten the header's room.
    if (user < start + kHeaderSize)
        return false;
    placement->user = user;
    placement->openFrom = (user - kHeaderSize) & ~(page - 1);
    placement->openBytes = end - placement->openFrom;
    placement->end = end;
    return true;
}

void GuardRegion::Lay(std::uintptr_t base, std::size_t page) {
    std::uint32_t records = 0;
    for (std::uint32_t tier = 0; tier < kGuardTiers; ++tier) {
        GuardLayout& layout = tiers[tier];
        layout.base = base;
        layout.page = page;
        // In 4 KB pages: a larger system page takes as many bytes in fewer pages.
        layout.dataPages = static_cast<std::uint32_t>(
            (std::size_t{kGuardTierShapes[tier].dataPages} * 4096 + page - 1) / page);
        // A start-guarded block needs a header page and a page of its own: with 64 KB pages the
        // small tier's 16 KB would round to one.
        if (layout.dataPages < 2)
            layout.dataPages = 2;
        layout.slots = kGuardTierShapes[tier].slots;
        firstRecord[tier] = records;
        records += layout.slots;
        base += layout.TotalBytes();
    }
}

void GuardRegion::MoveTo(std::uintptr_t base) {
    for (GuardLayout& layout : tiers) {
        layout.base = base;
        base += layout.TotalBytes();
    }
}

std::uint32_t GuardRegion::RecordOf(std::uintptr_t address, std::uint32_t* tier) const {
    for (std::uint32_t t = 0; t < kGuardTiers; ++t) {
        const std::uint32_t slot = tiers[t].SlotOf(address);
        if (slot != kNoGuardSlot) {
            *tier = t;
            return firstRecord[t] + slot;
        }
    }
    return kNoGuardSlot;
}

std::uint32_t GuardRegion::TierFor(std::size_t size, std::size_t alignment, GuardSide side) const {
    for (std::uint32_t tier = 0; tier < kGuardTiers; ++tier) {
        GuardPlacement placement;
        // Slot 0 answers for the whole tier: slots start on page boundaries, so up to page
        // alignment the fit is the same in each.
        if (PlaceGuarded(tiers[tier], 0, size, alignment, side, &placement))
            return tier;
    }
    return kGuardTiers;
}

void GuardSlotQueue::Reset(std::uint32_t* ring, std::uint32_t slots) {
    ring_ = ring;
    slots_ = slots;
    first_ = 0;
    count_ = slots;
    for (std::uint32_t slot = 0; slot < slots; ++slot)
        ring_[slot] = slot;
}

std::uint32_t GuardSlotQueue::Take() {
    if (count_ == 0)
        return kNoGuardSlot;
    const std::uint32_t slot = ring_[first_];
    first_ = (first_ + 1) % slots_;
    --count_;
    return slot;
}

// Wraps past the ring's end: with 4 slots, `first_` 2 and `count_` 2, the slot goes to index 0.
void GuardSlotQueue::Put(std::uint32_t slot) {
    // A slot is out of the queue while in use, so the ring always has room for it.
    ring_[(first_ + count_) % slots_] = slot;
    ++count_;
}

}  // namespace zindle::preload
