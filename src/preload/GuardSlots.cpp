#include "preload/GuardSlots.h"

namespace zindle::preload {

bool PlaceGuarded(const GuardLayout& layout, std::uint32_t slot, std::size_t size,
                  std::size_t alignment, GuardPlacement* placement) {
    const std::uintptr_t start = layout.SlotStart(slot);
    const std::uintptr_t end = layout.DataEnd(slot);
    if (size > end - start || alignment == 0 || (alignment & (alignment - 1)) != 0)
        return false;
    const std::uintptr_t user = (end - size) & ~(std::uintptr_t{alignment} - 1);
    if (user < start + kHeaderSize)
        return false;
    placement->user = user;
    placement->openFrom = (user - kHeaderSize) & ~(std::uintptr_t{layout.page} - 1);
    placement->openBytes = end - placement->openFrom;
    return true;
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

void GuardSlotQueue::Put(std::uint32_t slot) {
    // A slot is out of the queue while in use, so the ring always has room for it.
    ring_[(first_ + count_) % slots_] = slot;
    ++count_;
}

}  // namespace zindle::preload
