// Regions of clients' blocks on their way back to the system, past the keeper if one was set.
#include <atomic>

#include "platform/platform.h"

namespace zindle::platform {
namespace {

std::atomic<RegionKeeper> keeper{nullptr};

}  // namespace

void SetRegionKeeper(RegionKeeper regionKeeper) {
    keeper.store(regionKeeper, std::memory_order_release);
}

void RetireRegion(void* base, std::size_t size) {
    if (base == nullptr)
        return;
    const RegionKeeper current = keeper.load(std::memory_order_acquire);
    if (current == nullptr || !current(base, size))
        ReleaseRegion(base, size);
}

}  // namespace zindle::platform
