#include "preload/ReleasedMappings.h"

#include <atomic>

namespace zindle::preload {
namespace {

// A pointer looks in this many slots from its own before a note takes its slot's place.
constexpr std::uint32_t kProbe = 8;
static_assert((kReleasedMappingSlots & (kReleasedMappingSlots - 1)) == 0, "a power of two");

std::atomic<std::uintptr_t> slots[kReleasedMappingSlots];

std::uint32_t HomeOf(std::uintptr_t pointer) {
    // Large blocks sit at a page's start plus a few headers: the page number tells them apart.
    return static_cast<std::uint32_t>((pointer >> 12) * 0x9E3779B97F4A7C15u >> 54) &
           (kReleasedMappingSlots - 1);
}

std::atomic<std::uintptr_t>& Slot(std::uint32_t home, std::uint32_t step) {
    return slots[(home + step) & (kReleasedMappingSlots - 1)];
}

}  // namespace

void NoteMappingReleased(const void* pointer) {
    const auto value = reinterpret_cast<std::uintptr_t>(pointer);
    const std::uint32_t home = HomeOf(value);
    for (std::uint32_t step = 0; step < kProbe; ++step) {
        std::uintptr_t seen = Slot(home, step).load(std::memory_order_relaxed);
        if (seen == value)
            return;
        if (seen == 0 && Slot(home, step).compare_exchange_strong(seen, value))
            return;
    }
    Slot(home, 0).store(value, std::memory_order_relaxed);
}

void ForgetReleasedMapping(const void* pointer) {
    const auto value = reinterpret_cast<std::uintptr_t>(pointer);
    const std::uint32_t home = HomeOf(value);
    // Called for every block handed out at such a place: a slot is read first, and only one
    // that holds the pointer takes a locked instruction.
    for (std::uint32_t step = 0; step < kProbe; ++step) {
        std::uintptr_t expected = value;
        if (Slot(home, step).load(std::memory_order_relaxed) == value)
            Slot(home, step).compare_exchange_strong(expected, 0);
    }
}

bool MappingReleased(const void* pointer) {
    const auto value = reinterpret_cast<std::uintptr_t>(pointer);
    const std::uint32_t home = HomeOf(value);
    for (std::uint32_t step = 0; step < kProbe; ++step) {
        if (Slot(home, step).load(std::memory_order_relaxed) == value)
            return true;
    }
    return false;
}

}  // namespace zindle::preload
