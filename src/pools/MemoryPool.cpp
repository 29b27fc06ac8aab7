#include "pools/MemoryPool.h"

#include <cstring>

namespace zindle {

// slotSize is left for each kind to set; the extra-large kind never uses it.
MemoryPool::MemoryPool()
    : headGuard{kHeadGuardWord, kHeadGuardWord},
      tailGuard{kTailGuardWord, kTailGuardWord},
      regionSize(0),
      slotsUsed(0),
      slotSize(0),
      bytesUsed(0) {}

MemoryPool::~MemoryPool() = default;

void MemoryPool::WriteGuards(unsigned char* blockStart, std::uint32_t size) const {
    std::memcpy(blockStart, headGuard, kGuardSize);
    std::memcpy(blockStart + kGuardSize + size, tailGuard, kGuardSize);
}

GuardDamage MemoryPool::CheckGuards(const unsigned char* blockStart, std::uint32_t size) const {
    std::uint32_t damage = 0;
    if (std::memcmp(blockStart, headGuard, kGuardSize) != 0) {
        damage |= static_cast<std::uint32_t>(GuardDamage::Head);
    }
    if (std::memcmp(blockStart + kGuardSize + size, tailGuard, kGuardSize) != 0) {
        damage |= static_cast<std::uint32_t>(GuardDamage::Tail);
    }
    return static_cast<GuardDamage>(damage);
}

}  // namespace zindle
