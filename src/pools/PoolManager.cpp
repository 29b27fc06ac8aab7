#include "pools/PoolManager.h"

#include <bit>
#include <cstdarg>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "pools/PoolRouting.h"

namespace zindle {
namespace {

std::uint32_t ClassOfSlotSize(std::uint32_t slotSize) {
    return static_cast<std::uint32_t>(std::countr_zero(slotSize)) - 5;
}
static_assert(std::countr_zero(kFixedSizeClasses[0].slotSize) == 5,
              "class index is log2 of the slot size less 5");

template <typename Pool>
bool EraseFromList(std::vector<Pool*>& pools, Pool* pool) {
    for (auto it = pools.begin(); it != pools.end(); ++it) {
        if (*it == pool) {
            pools.erase(it);
            return true;
        }
    }
    return false;
}

template <typename Pool>
Pool* PoolOfEntry(std::uintptr_t entry, std::uintptr_t tagMask) {
    return reinterpret_cast<Pool*>(entry & ~tagMask);
}

}  // namespace

PoolManager::PoolManager(PoolLog* log, std::uint32_t counterSlots)
    : log(log), counterSlots(counterSlots) {}

PoolManager::~PoolManager() {
    static_assert(std::is_trivially_destructible_v<UsageCounters>,
                  "only the slots' storage is returned");
    delete[] counterStorage;
}

bool PoolManager::MakeCounters() {
    if (counterSlots == 0)
        return true;
    // Each shard's slots start on a cache line of their own, so that no line is raised
    // under two locks.
    constexpr std::size_t kShards = kFixedSizeClassCount + 2;
    constexpr std::size_t kSlotsPerLine = kShardAlignment / sizeof(UsageCounters);
    static_assert(kShardAlignment % sizeof(UsageCounters) == 0, "slots must tile a line");
    const std::size_t stride = (counterSlots + kSlotsPerLine - 1) / kSlotsPerLine * kSlotsPerLine;
    const std::size_t count = kShards * stride;
    // Plain storage aligned by hand: an aligned allocation each time the library loads
    // leaves the C library's heap with gaps that it does not give back.
    const std::size_t bytes = count * sizeof(UsageCounters);
    std::size_t room = bytes + kShardAlignment;
    counterStorage = new (std::nothrow) unsigned char[room];
    if (counterStorage == nullptr)
        return false;
    void* start = counterStorage;
    counterBlock = static_cast<UsageCounters*>(std::align(kShardAlignment, bytes, start, room));
    std::uninitialized_value_construct_n(counterBlock, count);
    UsageCounters* next = counterBlock;
    for (FixedShard& shard : fixedShards) {
        shard.usage = next;
        next += stride;
    }
    variable.usage = next;
    extraLarge.usage = next + stride;
    return true;
}

void PoolManager::CountAllocation(UsageCounters* usage, std::uint32_t counter,
                                  std::uint32_t size) const {
    if (counter >= counterSlots)
        return;
    usage[counter].bytesAllocated += size;
    usage[counter].allocationCount += 1;
}

void PoolManager::CountRelease(UsageCounters* usage, std::uint32_t counter,
                               std::uint32_t size) const {
    if (counter >= counterSlots)
        return;
    usage[counter].bytesReleased += size;
    usage[counter].releaseCount += 1;
}

PoolManager* PoolManager::Create(PoolLog* log, std::uint32_t counterSlots) {
    auto* manager = new (std::nothrow) PoolManager(log, counterSlots);
    if (manager == nullptr)
        return nullptr;
    if (!manager->MakeCounters()) {
        delete manager;
        return nullptr;
    }
    XLSizePool* pool = XLSizePool::Create();
    if (pool == nullptr) {
        delete manager;
        return nullptr;
    }
    manager->extraLarge.pool = pool;
    return manager;
}

void PoolManager::Destroy() {
    delete extraLarge.pool;
    extraLarge.pool = nullptr;
    for (FixedSizePool* pool : fixedPools)
        DestroyRegionPool(pool);
    fixedPools.clear();
    for (VariableSizePool* pool : variable.pools)
        DestroyRegionPool(pool);
    variable.pools.clear();
    delete this;
}

void PoolManager::Info(const char* format, ...) const {
    if (log == nullptr)
        return;
    std::va_list arguments;
    va_start(arguments, format);
    log->WriteInfoLineV(format, arguments);
    va_end(arguments);
}

void PoolManager::Error(const char* text) const {
    if (log != nullptr)
        log->WriteErrorLine(text);
}

void PoolManager::DeferredRelease::Run() {
    if (fixedPool != nullptr)
        DestroyRegionPool(fixedPool);
    if (variablePool != nullptr)
        DestroyRegionPool(variablePool);
    if (region != nullptr)
        platform::ReleaseRegion(region, regionSize);
}

void* PoolManager::Allocate(std::uint32_t size, PoolKind* kind, std::uint32_t counter) {
    void* block = nullptr;
    switch (RoutePoolKind(size)) {
        case kPoolExtraLarge: {
            // An extra-large item's region depends on nothing a lock guards: it is committed
            // before the lock is taken, so other callers are not held up by the system call.
            void* region = platform::CommitRegion(size);
            DeferredRelease deferred;
            {
                platform::ScopedLock guard(extraLarge.lock);
                block = AdoptExtraLarge(region, size, kind, &deferred);
                CountAllocation(extraLarge.usage, counter, size);
            }
            deferred.Run();
            break;
        }
        case kPoolVariable: {
            platform::ScopedLock guard(variable.lock);
            block = AllocateVariable(size, kind);
            CountAllocation(variable.usage, counter, size);
            break;
        }
        default: {
            FixedShard& shard = fixedShards[FixedSizePool::SizeClassIndex(size)];
            platform::ScopedLock guard(shard.lock);
            block = AllocateFixed(shard, size, kind);
            CountAllocation(shard.usage, counter, size);
            break;
        }
    }
    return block;
}

void* PoolManager::AdoptExtraLarge(void* region, std::uint32_t size, PoolKind* kind,
                                   DeferredRelease* deferred) {
    void* block = nullptr;
    if (region != nullptr) {
        if (extraLarge.pool->Adopt(region, size)) {
            block = region;
        } else {
            deferred->region = region;
            deferred->regionSize = size;
        }
    }
    Info("Allocated XLSize Pool (single item) at address: %08" PRIxPTR ", and size: %" PRIu32,
         AddressValue(block), size);
    *kind = kPoolExtraLarge;
    return block;
}

void* PoolManager::AllocateVariable(std::uint32_t size, PoolKind* kind) {
    // Pools with fewer free slots than the request needs would refuse at once; asking them
    // is skipped, but the kind is set as though they had been asked.
    const std::uint64_t needed = VariableSizePool::SlotsFor(size);
    if (!variable.pools.empty())
        *kind = kPoolVariable;
    for (VariableSizePool* pool : variable.pools) {
        if (pool->FreeSlots() < needed)
            continue;
        if (void* block = pool->Allocate(size))
            return block;
    }
    VariableSizePool* pool = VariableSizePool::Create();
    if (pool == nullptr)
        return nullptr;
    if (!AdoptVariablePool(pool))
        return nullptr;
    void* block = pool->Allocate(size);
    *kind = kPoolVariable;
    Info("Allocated VariableSize Pool at address: %08" PRIxPTR ", pool size: %" PRIu32
         ", slot size: %" PRIu32,
         AddressValue(pool), pool->RegionSize(), pool->SlotSize());
    if (block == nullptr)
        Error("Custom Memory Manager (Variable Pool): Memory Allocation Failed.");
    return block;
}

void* PoolManager::AllocateFixed(FixedShard& shard, std::uint32_t size, PoolKind* kind) {
    // Pools of the class that are full would have been asked (and refused) first.
    if (shard.poolCount > 0)
        *kind = kPoolFixed;
    if (FixedSizePool* oldest = shard.open.Oldest()) {
        void* block = oldest->Allocate(size);
        UpdateQueue(shard, oldest);
        if (block != nullptr)
            return block;
    }
    FixedSizePool* pool = FixedSizePool::Create(size);
    if (pool == nullptr)
        return nullptr;
    if (!AdoptFixedPool(shard, pool))
        return nullptr;
    Info("Allocated FixedSize Pool at address: %08" PRIxPTR ", pool size: %" PRIu32
         ", and slot size=%" PRIu32,
         AddressValue(pool), pool->RegionSize(), pool->SlotSize());
    void* block = pool->Allocate(size);
    UpdateQueue(shard, pool);
    *kind = kPoolFixed;
    if (block == nullptr)
        Error("Custom Memory Manager (Fixed Pool): Memory Allocation Failed.");
    return block;
}

bool PoolManager::AdoptFixedPool(FixedShard& shard, FixedSizePool* pool) {
    const auto address = reinterpret_cast<std::uintptr_t>(pool);
    const std::uintptr_t entry = address | ClassOfSlotSize(pool->SlotSize());
    // A pool whose address would blur its tag is never put in the map.
    bool room = (address & kShardTagMask) == 0;
    try {
        room = room && shard.open.Reserve(shard.poolCount + 1);
        if (room) {
            platform::ScopedLock guard(structureLock);
            fixedPools.reserve(fixedPools.size() + 1);
            room = map.Insert(pool->RegionStart(), pool->RegionSize(), entry);
            if (room) {
                pool->creationSequence = nextSequence++;
                fixedPools.push_back(pool);
            }
        }
    } catch (const std::bad_alloc&) {
        room = false;
    }
    if (!room) {
        DestroyRegionPool(pool);
        return false;
    }
    ++shard.poolCount;
    return true;
}

bool PoolManager::AdoptVariablePool(VariableSizePool* pool) {
    const auto address = reinterpret_cast<std::uintptr_t>(pool);
    const std::uintptr_t entry = address | kVariableShardTag;
    bool room = (address & kShardTagMask) == 0;
    try {
        variable.pools.reserve(variable.pools.size() + 1);
        platform::ScopedLock guard(structureLock);
        room = room && map.Insert(pool->RegionStart(), pool->RegionSize(), entry);
    } catch (const std::bad_alloc&) {
        room = false;
    }
    if (!room) {
        DestroyRegionPool(pool);
        return false;
    }
    variable.pools.push_back(pool);
    return true;
}

void PoolManager::UpdateQueue(FixedShard& shard, FixedSizePool* pool) {
    if (pool->IsFull()) {
        shard.open.Remove(pool);
    } else if (!shard.open.Contains(pool)) {
        shard.open.Push(pool);  // room was reserved when the pool was adopted
    }
}

void PoolManager::RetireFixedPool(FixedShard& shard, FixedSizePool* pool) {
    shard.open.Remove(pool);
    --shard.poolCount;
    platform::ScopedLock guard(structureLock);
    map.Remove(pool->RegionStart(), pool->RegionSize());
    EraseFromList(fixedPools, pool);
}

void PoolManager::RetireVariablePool(VariableSizePool* pool) {
    {
        platform::ScopedLock guard(structureLock);
        map.Remove(pool->RegionStart(), pool->RegionSize());
    }
    EraseFromList(variable.pools, pool);
}

// A retired pool and a released item's region are returned once the lock is let go: nothing
// else can reach them by then, and the system call holds up no other caller.
bool PoolManager::Release(void* block, std::uint32_t* size, std::uint32_t counter) {
    DeferredRelease deferred;
    bool released = false;
    switch (ReleasePooled(block, size, counter, &deferred)) {
        case PooledAnswer::Intact:
            released = true;
            break;
        case PooledAnswer::Refused:
            break;
        case PooledAnswer::NotPooled: {
            platform::ScopedLock guard(extraLarge.lock);
            XLItem withdrawn{};
            const PoolResult result = extraLarge.pool->Withdraw(block, size, &withdrawn);
            if (result == PoolResult::Intact) {
                deferred.region = withdrawn.address;
                deferred.regionSize = withdrawn.size;
                Info("Released XLSize Pool at address: %08" PRIxPTR, AddressValue(block));
                CountRelease(extraLarge.usage, counter, *size);
                released = true;
            } else if (result != PoolResult::NotInPool) {
                Error("Custom Memory Manager (XL Pool): Memory Corruption.");
            }
            break;
        }
    }
    deferred.Run();
    return released;
}

// The map names the shard without a lock; the entry is read again under the shard's lock,
// where it cannot change, and a pool retired in between sends the search round again.
// The analysis cannot name the lock of a lambda's parameter, so a fixed-size callback that
// needs `shard.lock` opts out of it; it runs under that lock all the same.
template <typename OnFixed, typename OnVariable>
PoolManager::PooledAnswer PoolManager::WithPoolOf(const void* block, OnFixed onFixed,
                                                  OnVariable onVariable) {
    while (true) {
        const std::uintptr_t entry = map.Find(block);
        if (entry == 0)
            return PooledAnswer::NotPooled;
        const std::uintptr_t tag = entry & kShardTagMask;
        if (tag == kVariableShardTag) {
            platform::ScopedLock guard(variable.lock);
            if (map.Find(block) == entry)
                return onVariable(PoolOfEntry<VariableSizePool>(entry, kShardTagMask));
        } else {
            FixedShard& shard = fixedShards[tag];
            platform::ScopedLock guard(shard.lock);
            if (map.Find(block) == entry)
                return onFixed(shard, PoolOfEntry<FixedSizePool>(entry, kShardTagMask));
        }
    }
}

PoolManager::PooledAnswer PoolManager::ReleasePooled(void* block, std::uint32_t* size,
                                                     std::uint32_t counter,
                                                     DeferredRelease* deferred) {
    return WithPoolOf(
        block,
        [&](FixedShard& shard, FixedSizePool* pool) ZINDLE_NO_THREAD_SAFETY_ANALYSIS {
            const PooledAnswer answer = ReleaseFixed(shard, pool, block, size, deferred);
            if (answer == PooledAnswer::Intact)
                CountRelease(shard.usage, counter, *size);
            return answer;
        },
        [&](VariableSizePool* pool) ZINDLE_REQUIRES(variable.lock) {
            const PooledAnswer answer = ReleaseVariable(pool, block, size, deferred);
            if (answer == PooledAnswer::Intact)
                CountRelease(variable.usage, counter, *size);
            return answer;
        });
}

PoolManager::PooledAnswer PoolManager::ReleaseFixed(FixedShard& shard, FixedSizePool* pool,
                                                    void* block, std::uint32_t* size,
                                                    DeferredRelease* deferred) {
    const PoolResult result = pool->Release(block, size);
    if (result == PoolResult::Intact) {
        if (pool->SlotsUsed() == 0) {
            RetireFixedPool(shard, pool);
            Info("Released FixedSize Pool at address: %08" PRIxPTR, AddressValue(pool));
            deferred->fixedPool = pool;
        } else {
            UpdateQueue(shard, pool);
        }
        return PooledAnswer::Intact;
    }
    if (result == PoolResult::NotInPool)
        return PooledAnswer::NotPooled;
    UpdateQueue(shard, pool);
    Error("Custom Memory Manager (Fixed-Size Pool):  Memory Corruption.");
    return PooledAnswer::Refused;
}

PoolManager::PooledAnswer PoolManager::ReleaseVariable(VariableSizePool* pool, void* block,
                                                       std::uint32_t* size,
                                                       DeferredRelease* deferred) {
    const PoolResult result = pool->Release(block, size);
    if (result == PoolResult::Intact) {
        if (pool->SlotsUsed() == 0) {
            RetireVariablePool(pool);
            Info("Released VariableSize Pool at address: %08" PRIxPTR, AddressValue(pool));
            deferred->variablePool = pool;
        }
        return PooledAnswer::Intact;
    }
    if (result == PoolResult::NotInPool)
        return PooledAnswer::NotPooled;
    Error("Custom Memory Manager (Vari-Size Pool): Memory Corruption.");
    return PooledAnswer::Refused;
}

bool PoolManager::QuerySize(void* block, std::uint32_t* size) {
    switch (QueryPooled(block, size)) {
        case PooledAnswer::Intact:
            return true;
        case PooledAnswer::Refused:
            return false;
        case PooledAnswer::NotPooled:
            break;
    }
    platform::ScopedLock guard(extraLarge.lock);
    if (extraLarge.pool->QuerySize(block, size) == PoolResult::Intact)
        return true;
    Error("Custom Memory Manager (XL Pool): Memory Corruption.");
    return false;
}

PoolManager::PooledAnswer PoolManager::QueryPooled(void* block, std::uint32_t* size) {
    // Under the shard's lock a pool's answer is read; its ERROR line is written there too.
    auto answer = [this](PoolResult result, const char* corruption) {
        if (result == PoolResult::Intact)
            return PooledAnswer::Intact;
        if (result == PoolResult::NotInPool)
            return PooledAnswer::NotPooled;
        Error(corruption);
        return PooledAnswer::Refused;
    };
    return WithPoolOf(
        block,
        [&](FixedShard&, FixedSizePool* pool) {
            return answer(pool->QuerySize(block, size),
                          "Custom Memory Manager (Fixed-Size Pool):  Memory Corruption.");
        },
        [&](VariableSizePool* pool) {
            return answer(pool->QuerySize(block, size),
                          "Custom Memory Manager (Vari-Size Pool): Memory Corruption.");
        });
}

void PoolManager::LockAll() {
    for (FixedShard& shard : fixedShards)
        shard.lock.Enter();
    variable.lock.Enter();
    extraLarge.lock.Enter();
    structureLock.Enter();
}

void PoolManager::UnlockAll() {
    structureLock.Leave();
    extraLarge.lock.Leave();
    variable.lock.Leave();
    for (FixedShard& shard : fixedShards)
        shard.lock.Leave();
}

void PoolManager::GetPoolStatistics(PoolStatistics& stats, UsageCounters* usage) {
    // Let go however the copy ends.
    struct EveryLock {
        PoolManager& manager;
        explicit EveryLock(PoolManager& manager) : manager(manager) { manager.LockAll(); }
        ~EveryLock() { manager.UnlockAll(); }
    } hold(*this);

    if (usage != nullptr) {
        for (std::uint32_t slot = 0; slot < counterSlots; ++slot) {
            UsageCounters sum;
            auto add = [&sum, slot](const UsageCounters* shardUsage) {
                const UsageCounters& part = shardUsage[slot];
                sum.bytesAllocated += part.bytesAllocated;
                sum.allocationCount += part.allocationCount;
                sum.bytesReleased += part.bytesReleased;
                sum.releaseCount += part.releaseCount;
            };
            for (const FixedShard& shard : fixedShards)
                add(shard.usage);
            add(variable.usage);
            add(extraLarge.usage);
            usage[slot] = sum;
        }
    }
    PoolStatEntry& fixedTotal = stats.kindTotals[kPoolFixed];
    PoolStatEntry& variableTotal = stats.kindTotals[kPoolVariable];
    PoolStatEntry& extraLargeTotal = stats.kindTotals[kPoolExtraLarge];

    fixedTotal.kind = kPoolFixed;
    fixedTotal.poolCount = static_cast<std::uint32_t>(fixedPools.size());
    fixedTotal.regionSize = 0;
    fixedTotal.bytesUsed = 0;
    for (const FixedSizePool* pool : fixedPools) {
        fixedTotal.regionSize += pool->RegionSize();
        fixedTotal.bytesUsed += pool->BytesUsed();
    }
    variableTotal.kind = kPoolVariable;
    variableTotal.poolCount = static_cast<std::uint32_t>(variable.pools.size());
    variableTotal.regionSize = 0;
    variableTotal.bytesUsed = 0;
    for (const VariableSizePool* pool : variable.pools) {
        variableTotal.regionSize += pool->RegionSize();
        variableTotal.bytesUsed += pool->BytesUsed();
    }
    extraLargeTotal.kind = kPoolExtraLarge;
    extraLargeTotal.poolCount = extraLarge.pool->ItemCount();
    extraLargeTotal.regionSize = extraLarge.pool->TotalRegionSize();
    extraLargeTotal.bytesUsed = extraLarge.pool->TotalBytesUsed();

    for (const FixedSizePool* pool : fixedPools) {
        stats.fixedPoolEntries.push_back(PoolStatEntry{kPoolFixed, 0, pool->RegionSize(),
                                                       pool->BytesUsed(), pool->SlotsUsed(),
                                                       pool->SlotSize()});
    }
    for (const VariableSizePool* pool : variable.pools) {
        stats.variablePoolEntries.push_back(PoolStatEntry{kPoolVariable, 0, pool->RegionSize(),
                                                          pool->BytesUsed(), pool->SlotsUsed(),
                                                          pool->SlotSize()});
    }
}

}  // namespace zindle
