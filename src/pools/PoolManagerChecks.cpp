// The pool manager's debug checks (see PoolChecks.h): each runs under the lock of what it
// reads and stops the process at the first breach.
#include "pools/PoolChecks.h"
#include "pools/PoolManager.h"

namespace zindle {

void PoolManager::CheckMapUnits(const unsigned char* start, std::uint32_t size,
                                std::uintptr_t entry, bool everyUnit) const {
    const std::uint32_t unit = std::uint32_t{1} << AddressMap::kUnitShift;
    for (std::uint32_t offset = 0; offset < size; offset += unit) {
        if (!everyUnit && offset != 0 && offset + unit < size)
            offset = (size - 1) / unit * unit;  // the first unit, then the last
        if (map.Find(start + offset) != entry)
            FailCheck("pool map", entry != 0 ? "a unit of a pool's region names another pool"
                                             : "a retired pool's unit is still mapped");
    }
}

void PoolManager::CheckFixedClass(const PoolOwner& owner, std::uint32_t classIndex,
                                  const FixedSizePool* pool) {
    const FixedClassPools& pools = owner.fixed[classIndex];
    if (const char* problem = pools.open.Problem())
        FailCheck("fixed-size class", problem);
    if (pool != nullptr) {
        if (const char* problem = FixedPoolProblem(*pool))
            FailCheck("fixed-size pool", problem);
        if (pool->owner != &owner)
            FailCheck("fixed-size class", "a pool serves an owner that is not its own");
        if (pool->IsFull() == pools.open.Contains(pool))
            FailCheck("fixed-size class", "a pool with a free slot is missing from the queue");
        const std::uintptr_t entry = reinterpret_cast<std::uintptr_t>(pool) | pool->ClassIndex();
        CheckMapUnits(pool->RegionStart(), pool->RegionSize(), entry, false);
    }
    platform::ScopedLock guard(structureLock);
    std::uint32_t count = 0;
    for (const FixedSizePool* member : fixedPools)
        count += member->ClassIndex() == classIndex && member->owner == &owner ? 1 : 0;
    if (count != pools.poolCount)
        FailCheck("fixed-size class", "the pool count disagrees with the list of pools");
}

void PoolManager::CheckVariablePool(const VariableSizePool* pool) {
    if (pool == nullptr)
        return;
    if (const char* problem = VariablePoolProblem(*pool))
        FailCheck("variable-size pool", problem);
    const std::uintptr_t entry = reinterpret_cast<std::uintptr_t>(pool) | kVariableTag;
    CheckMapUnits(pool->RegionStart(), pool->RegionSize(), entry, false);
}

void PoolManager::CheckExtraLargePool() {
    if (const char* problem = XLPoolProblem(*extraLarge.pool))
        FailCheck("extra-large pool", problem);
    if (const char* problem = kept->Problem())
        FailCheck("kept regions", problem);
    // A region leaves the kept ones before it is recorded as an item, under this lock, and
    // joins them only after its item is withdrawn: never both at once. The lock is held for
    // the whole walk; the analysis does not follow it into the lambda, so the walk reads the
    // items through a pointer taken here.
    const XLSizePool* items = extraLarge.pool;
    kept->ForEachKept([items](void* region, std::uint64_t) {
        std::uint32_t size = 0;
        if (items->QuerySize(region, &size) != PoolResult::NotInPool)
            FailCheck("kept regions", "a kept region is also a live item");
    });
}

}  // namespace zindle
