#include "pools/PoolManager.h"

#include <cstdarg>
#include <new>
#include <string>

#include "pools/PoolChecks.h"
#include "pools/PoolRouting.h"

namespace zindle {
namespace {

template <typename Pool>
bool EraseFromList(NoThrowArray<Pool*>& pools, Pool* pool) {
    for (Pool** it = pools.begin(); it != pools.end(); ++it) {
        if (*it == pool) {
            pools.Erase(it);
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

PoolManager::PoolManager(PoolLog* log) : log(log) {}

void* PoolManager::operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return platform::CommitTableRegion(size);
}

void PoolManager::operator delete(void* pointer, std::size_t size) noexcept {
    platform::ReleaseRegion(pointer, size);
}

PoolManager::~PoolManager() = default;

bool PoolManager::MakeCounters(std::uint32_t counterSlots) {
    constexpr std::uint32_t kVariableShard = kFixedSizeClassCount;
    constexpr std::uint32_t kExtraLargeShard = kFixedSizeClassCount + 1;
    if (!counters.Make(kExtraLargeShard + 1, counterSlots))
        return false;
    for (std::uint32_t index = 0; index < kFixedSizeClassCount; ++index)
        fixedShards[index].usage = counters.Shard(index);
    variable.usage = counters.Shard(kVariableShard);
    extraLarge.usage = counters.Shard(kExtraLargeShard);
    return true;
}

PoolManager* PoolManager::Create(PoolLog* log, std::uint32_t counterSlots) {
    auto* manager = new (std::nothrow) PoolManager(log);
    if (manager == nullptr)
        return nullptr;
    if (!manager->MakeCounters(counterSlots)) {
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
    fixedPools.Clear();
    for (VariableSizePool* pool : variable.pools)
        DestroyRegionPool(pool);
    variable.pools.Clear();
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
    const Route route = RouteRequest(size);
    void* block = nullptr;
    switch (route.kind) {
        case kPoolExtraLarge: {
            // An extra-large item's region depends on nothing a lock guards: it is committed
            // before the lock is taken, so other callers are not held up by the system call.
            void* region = platform::CommitRegion(size);
            DeferredRelease deferred;
            {
                platform::ScopedLock guard(extraLarge.lock);
                block = AdoptExtraLarge(region, size, kind, &deferred);
                counters.CountAllocation(extraLarge.usage, counter, size);
            }
            deferred.Run();
            break;
        }
        case kPoolVariable: {
            platform::ScopedLock guard(variable.lock);
            block = AllocateVariable(size, kind);
            counters.CountAllocation(variable.usage, counter, size);
            break;
        }
        default: {
            FixedShard& shard = fixedShards[route.classIndex];
            platform::ScopedLock guard(shard.lock);
            block = AllocateFixed(shard, route.classIndex, size, kind);
            counters.CountAllocation(shard.usage, counter, size);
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
        if (void* block = pool->Allocate(size)) {
            if constexpr (kDebugChecks)
                CheckVariablePool(pool);
            return block;
        }
    }
    VariableSizePool* pool = VariableSizePool::Create();
    if (pool == nullptr)
        return nullptr;
    if (!AdoptVariablePool(pool))
        return nullptr;
    void* block = pool->Allocate(size);
    if constexpr (kDebugChecks)
        CheckVariablePool(pool);
    *kind = kPoolVariable;
    Info("Allocated VariableSize Pool at address: %08" PRIxPTR ", pool size: %" PRIu32
         ", slot size: %" PRIu32,
         AddressValue(pool), pool->RegionSize(), pool->SlotSize());
    if (block == nullptr)
        Error("Custom Memory Manager (Variable Pool): Memory Allocation Failed.");
    return block;
}

void* PoolManager::AllocateFixed(FixedShard& shard, std::uint32_t classIndex, std::uint32_t size,
                                 PoolKind* kind) {
    // The oldest open pool of the class has a free slot, and the route chose the class for
    // the size, so it serves; it leaves the queue when that slot was its last.
    if (FixedSizePool* oldest = shard.open.Oldest()) {
        *kind = kPoolFixed;
        void* block = oldest->Allocate(size);
        if (oldest->IsFull())
            shard.open.Remove(oldest);
        if constexpr (kDebugChecks)
            CheckFixedShard(shard, oldest);
        return block;
    }
    return AllocateFromNewPool(shard, classIndex, size, kind);
}

void* PoolManager::AllocateFromNewPool(FixedShard& shard, std::uint32_t classIndex,
                                       std::uint32_t size, PoolKind* kind) {
    // Pools of the class that are full would have been asked (and refused) first.
    if (shard.poolCount > 0)
        *kind = kPoolFixed;
    FixedSizePool* pool = FixedSizePool::Create(classIndex);
    if (pool == nullptr)
        return nullptr;
    if (!AdoptFixedPool(shard, pool))
        return nullptr;
    Info("Allocated FixedSize Pool at address: %08" PRIxPTR ", pool size: %" PRIu32
         ", and slot size=%" PRIu32,
         AddressValue(pool), pool->RegionSize(), pool->SlotSize());
    void* block = pool->Allocate(size);
    UpdateQueue(shard, pool);
    if constexpr (kDebugChecks)
        CheckFixedShard(shard, pool);
    *kind = kPoolFixed;
    if (block == nullptr)
        Error("Custom Memory Manager (Fixed Pool): Memory Allocation Failed.");
    return block;
}

bool PoolManager::AdoptFixedPool(FixedShard& shard, FixedSizePool* pool) {
    const auto address = reinterpret_cast<std::uintptr_t>(pool);
    const std::uintptr_t entry = address | pool->ClassIndex();
    // A pool whose address would blur its tag is never put in the map.
    bool room = (address & kShardTagMask) == 0;
    room = room && shard.open.Reserve(shard.poolCount + 1);
    if (room) {
        platform::ScopedLock guard(structureLock);
        room = fixedPools.Reserve(fixedPools.size() + 1) &&
               map.Insert(pool->RegionStart(), pool->RegionSize(), entry);
        if (room && kDebugChecks)
            CheckMapUnits(pool->RegionStart(), pool->RegionSize(), entry, true);
        if (room) {
            pool->creationSequence = nextSequence++;
            fixedPools.PushBack(pool);
        }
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
    bool room = (address & kShardTagMask) == 0 && variable.pools.Reserve(variable.pools.size() + 1);
    if (room) {
        platform::ScopedLock guard(structureLock);
        room = map.Insert(pool->RegionStart(), pool->RegionSize(), entry);
        if (room && kDebugChecks)
            CheckMapUnits(pool->RegionStart(), pool->RegionSize(), entry, true);
    }
    if (!room) {
        DestroyRegionPool(pool);
        return false;
    }
    variable.pools.PushBack(pool);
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
    if constexpr (kDebugChecks)
        CheckMapUnits(pool->RegionStart(), pool->RegionSize(), 0, true);
    EraseFromList(fixedPools, pool);
}

void PoolManager::RetireVariablePool(VariableSizePool* pool) {
    {
        platform::ScopedLock guard(structureLock);
        map.Remove(pool->RegionStart(), pool->RegionSize());
        if constexpr (kDebugChecks)
            CheckMapUnits(pool->RegionStart(), pool->RegionSize(), 0, true);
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
                counters.CountRelease(extraLarge.usage, counter, *size);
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
                counters.CountRelease(shard.usage, counter, *size);
            return answer;
        },
        [&](VariableSizePool* pool) ZINDLE_REQUIRES(variable.lock) {
            const PooledAnswer answer = ReleaseVariable(pool, block, size, deferred);
            if (answer == PooledAnswer::Intact)
                counters.CountRelease(variable.usage, counter, *size);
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
            if constexpr (kDebugChecks)
                CheckFixedShard(shard, nullptr);
        } else {
            if (!shard.open.Contains(pool))
                shard.open.Push(pool);  // it had been full; room was reserved at adoption
            if constexpr (kDebugChecks)
                CheckFixedShard(shard, pool);
        }
        return PooledAnswer::Intact;
    }
    if (result == PoolResult::NotInPool)
        return PooledAnswer::NotPooled;
    UpdateQueue(shard, pool);
    if constexpr (kDebugChecks)
        CheckFixedShard(shard, pool);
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
        } else if constexpr (kDebugChecks) {
            CheckVariablePool(pool);
        }
        return PooledAnswer::Intact;
    }
    if (result == PoolResult::NotInPool)
        return PooledAnswer::NotPooled;
    if constexpr (kDebugChecks)
        CheckVariablePool(pool);
    Error("Custom Memory Manager (Vari-Size Pool): Memory Corruption.");
    return PooledAnswer::Refused;
}

bool PoolManager::QuerySize(void* block, std::uint32_t* size) {
    if (const std::optional<bool> settled = Settled(QueryPooled(block, size)))
        return *settled;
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

void* PoolManager::Resize(void* block, ResizeSizes& sizes, std::uint32_t counter) {
    if (sizes.most < sizes.least)
        sizes.most = sizes.least;
    if (const std::optional<bool> settled = Settled(ResizePooled(block, sizes, counter)))
        return *settled ? block : nullptr;
    return ResizeExtraLarge(block, sizes, counter);
}

PoolManager::PooledAnswer PoolManager::ResizePooled(void* block, ResizeSizes& sizes,
                                                    std::uint32_t counter) {
    const Route route = RouteRequest(sizes.least);
    return WithPoolOf(
        block,
        [&](FixedShard& shard, FixedSizePool* pool) ZINDLE_NO_THREAD_SAFETY_ANALYSIS {
            if (route.kind != kPoolFixed || route.classIndex != pool->ClassIndex())
                return PooledAnswer::Refused;
            const std::uint32_t largest = kFixedSizeClasses[route.classIndex].maxRequest;
            const std::uint32_t size = sizes.most < largest ? sizes.most : largest;
            if (!pool->Resize(block, size, &sizes.oldSize))
                return PooledAnswer::Refused;
            sizes.newSize = size;
            counters.CountRelease(shard.usage, counter, sizes.oldSize);
            counters.CountAllocation(shard.usage, counter, size);
            if constexpr (kDebugChecks)
                CheckFixedShard(shard, pool);
            return PooledAnswer::Intact;
        },
        [&](VariableSizePool* pool) ZINDLE_REQUIRES(variable.lock) {
            if (route.kind != kPoolVariable)
                return PooledAnswer::Refused;
            // As much of `most` as the run and the free run after it hold, while that size
            // still routes here; else just what is needed.
            const std::uint32_t room = pool->RoomInPlace(block);
            std::uint32_t size = sizes.most < room ? sizes.most : room;
            if (size < sizes.least || RouteRequest(size).kind != kPoolVariable)
                size = sizes.least;
            if (!pool->Resize(block, size, &sizes.oldSize))
                return PooledAnswer::Refused;
            sizes.newSize = size;
            counters.CountRelease(variable.usage, counter, sizes.oldSize);
            counters.CountAllocation(variable.usage, counter, size);
            if constexpr (kDebugChecks)
                CheckVariablePool(pool);
            return PooledAnswer::Intact;
        });
}

// The remap runs under the lock: until the table names the item's new address, no other
// caller may look it up. Room past `least` costs only address space until it is written.
void* PoolManager::ResizeExtraLarge(void* block, ResizeSizes& sizes, std::uint32_t counter) {
    if (RouteRequest(sizes.least).kind != kPoolExtraLarge)
        return nullptr;
    const std::uint32_t size =
        RouteRequest(sizes.most).kind == kPoolExtraLarge ? sizes.most : sizes.least;
    platform::ScopedLock guard(extraLarge.lock);
    void* resized = extraLarge.pool->Resize(block, size, &sizes.oldSize);
    if (resized == nullptr)
        return nullptr;
    sizes.newSize = size;
    counters.CountRelease(extraLarge.usage, counter, sizes.oldSize);
    counters.CountAllocation(extraLarge.usage, counter, size);
    if (resized != block) {
        Info("Moved XLSize Pool (single item) from address: %08" PRIxPTR " to address: %08" PRIxPTR
             ", and size: %" PRIu32,
             AddressValue(block), AddressValue(resized), size);
    }
    if constexpr (kDebugChecks)
        CheckExtraLargePool();
    return resized;
}

bool PoolManager::OwnsLiveBlock(const void* address) {
    const auto answer = [](bool live) {
        return live ? PooledAnswer::Intact : PooledAnswer::Refused;
    };
    const PooledAnswer pooled = WithPoolOf(
        address,
        [&](FixedShard&, FixedSizePool* pool) { return answer(pool->HoldsLiveAddress(address)); },
        [&](VariableSizePool* pool) { return answer(pool->HoldsLiveAddress(address)); });
    if (const std::optional<bool> settled = Settled(pooled))
        return *settled;
    platform::ScopedLock guard(extraLarge.lock);
    return extraLarge.pool->HoldsLiveAddress(address);
}

void PoolManager::GetPoolStatistics(PoolStatistics& stats, UsageCounters* usage) {
    // Let go however the copy ends.
    struct EveryLock {
        PoolManager& manager;
        explicit EveryLock(PoolManager& manager) : manager(manager) { manager.LockAll(); }
        ~EveryLock() { manager.UnlockAll(); }
    } hold(*this);

    if (usage != nullptr)
        counters.Sum(usage);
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
