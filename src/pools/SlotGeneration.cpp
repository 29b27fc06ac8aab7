#include "pools/SlotGeneration.h"

#include <atomic>
#include <cstdint>

namespace zindle {
namespace {

// Generations within one load of the library; the load's own address space position tells
// loads apart, as a reload may leave a thread's slot as it was.
std::atomic<std::uint64_t> theLastGeneration{0};

}  // namespace

std::uint64_t NextSlotGeneration() {
    const auto load =
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&theLastGeneration));
    return (theLastGeneration.fetch_add(1, std::memory_order_relaxed) + 1) ^ (load << 16);
}

}  // namespace zindle
