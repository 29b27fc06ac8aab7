#include "pools/PoolOwner.h"

#include <new>

namespace zindle {
namespace {

std::size_t RegionBytes(std::uint32_t counterSlots) {
    return sizeof(PoolOwner) + std::size_t{counterSlots} * sizeof(UsageCounters);
}

}  // namespace

PoolOwner::PoolOwner(const void* manager, bool shared, std::uint32_t counterSlots)
    : manager(manager), shared(shared), counterSlots(counterSlots) {}

PoolOwner* PoolOwner::Create(const void* manager, bool shared, std::uint32_t counterSlots) {
    void* region = platform::CommitTableRegion(RegionBytes(counterSlots));
    if (region == nullptr)
        return nullptr;
    // The region comes zero-filled: the counters start at zero. A shared owner is always
    // claimed, so that no thread borrows it past its lock.
    auto* owner = new (region) PoolOwner(manager, shared, counterSlots);
    if (shared)
        owner->claim.store(kClaimed, std::memory_order_relaxed);
    return owner;
}

void PoolOwner::Destroy(PoolOwner* owner) {
    const std::uint32_t slots = owner->counterSlots;
    owner->~PoolOwner();
    platform::ReleaseRegion(owner, RegionBytes(slots));
}

}  // namespace zindle
