// The pool manager's debug checks (see PoolChecks.h): each runs under the lock of what it
// reads and stops the process at the first breach.
#include "pools/PoolChecks.h"
#include "pools/PoolManager.h"

namespace zindle {

void PoolManager::CheckMapUnits(const unsigned char* start, std::uint32_t size,
                                std::uintptr_t entry, bool everyUnit) const {
    const std::uint32_t unit = std::uint32_t{1} << PoolMap::kUnitShift;
    for (std::uint32_t offset = 0; offset < size; offset += unit) {
        if (!everyUnit && offset != 0 && offset + unit < size)
            offset = (size - 1) / unit * unit;  // the first unit, then the last
        if (map.Find(start + offset) != entry)
            FailCheck("pool map", entry != 0 ? "a unit of a pool's region names another pool"
                                             : "a retired pool's unit is still mapped");
    }
}

void PoolManager::CheckFixedShard(const FixedShard& shard, const FixedSizePool* pool) {
    if (const char* problem = shard.open.Problem())
        FailCheck("fixed-size class", problem);
    if (pool != nullptr) {
        if (const char* problem = FixedPoolProblem(*pool))
            FailCheck("fixed-size pool", problem);
        if (pool->IsFull() == shard.open.Contains(pool))
            FailCheck("fixed-size class", "a pool with a free slot is missing from the queue");
        const std::uintptr_t entry = reinterpret_cast<std::uintptr_t>(pool) | pool->ClassIndex();
        CheckMapUnits(pool->RegionStart(), pool->RegionSize(), entry, false);
    }
    const auto classIndex = static_cast<std::uint32_t>(&shard - fixedShards);
    platform::ScopedLock guard(structureLock);
    std::uint32_t pools = 0;
    for (const FixedSizePool* member : fixedPools)
        pools += member->ClassIndex() == classIndex ? 1 : 0;
    if (pools != shard.poolCount)
        FailCheck("fixed-size class", "the pool count disagrees with the list of pools");
}

void PoolManager::CheckVariablePool(const VariableSizePool* pool) {
    if (pool == nullptr)
        return;
    if (const char* problem = VariablePoolProblem(*pool))
        FailCheck("variable-size pool", problem);
    const std::uintptr_t entry = reinterpret_cast<std::uintptr_t>(pool) | kVariableShardTag;
    CheckMapUnits(pool->RegionStart(), pool->RegionSize(), entry, false);
}

void PoolManager::CheckExtraLargePool() {
    if (const char* problem = XLPoolProblem(*extraLarge.pool))
        FailCheck("extra-large pool", problem);
}

}  // namespace zindle
