#include "platform/ThreadSlot.h"

#include <atomic>

namespace zindle::platform {
namespace {

std::atomic<std::uint64_t> theLastGeneration{0};

}  // namespace

// The load's own place in the address space tells loads apart, as a reload may leave a
// thread's slot as it was.
std::uint64_t NextThreadSlotGeneration() {
    const auto load =
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&theLastGeneration));
    return (theLastGeneration.fetch_add(1, std::memory_order_relaxed) + 1) ^ (load << 16);
}

}  // namespace zindle::platform
