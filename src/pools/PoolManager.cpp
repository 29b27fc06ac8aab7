#include "pools/PoolManager.h"

#include <bit>
#include <cstdarg>
#include <new>
#include <string>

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

}  // namespace

PoolManager::PoolManager(PoolLog* log)
    : xlPool(nullptr), log(log), fixedPoolCount{}, nextSequence(0) {}

PoolManager::~PoolManager() = default;

PoolManager* PoolManager::Create(PoolLog* log) {
    auto* manager = new (std::nothrow) PoolManager(log);
    if (manager == nullptr)
        return nullptr;
    manager->xlPool = XLSizePool::Create();
    if (manager->xlPool == nullptr) {
        delete manager;
        return nullptr;
    }
    return manager;
}

void PoolManager::Destroy() {
    delete xlPool;
    xlPool = nullptr;
    for (FixedSizePool* pool : fixedPools)
        DestroyRegionPool(pool);
    fixedPools.clear();
    for (VariableSizePool* pool : variablePools)
        DestroyRegionPool(pool);
    variablePools.clear();
    delete this;
}

void PoolManager::Info(const char* format, ...) const {
    if (log == nullptr)
        return;
    std::string text;
    std::va_list arguments;
    va_start(arguments, format);
    AppendFormatV(text, format, arguments);
    va_end(arguments);
    log->WriteInfoLine(text.c_str());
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

void* PoolManager::Allocate(std::uint32_t size, PoolKind* kind, const UsageTally* tally) {
    // An extra-large item's region depends on nothing the lock guards: it is committed
    // before the lock is taken, so other callers are not held up by the system call.
    void* region = RoutePoolKind(size) == kPoolExtraLarge ? platform::CommitRegion(size) : nullptr;
    DeferredRelease deferred;
    void* block = nullptr;
    {
        platform::ScopedLock guard(lock);
        block = AllocateLocked(size, region, kind, &deferred);
        if (tally != nullptr) {
            *tally->bytes += size;
            *tally->blocks += 1;
        }
    }
    deferred.Run();
    return block;
}

void* PoolManager::AllocateLocked(std::uint32_t size, void* region, PoolKind* kind,
                                  DeferredRelease* deferred) {
    switch (RoutePoolKind(size)) {
        case kPoolExtraLarge:
            return AdoptExtraLarge(region, size, kind, deferred);
        case kPoolVariable:
            return AllocateVariable(size, kind);
        default:
            return AllocateFixed(size, kind);
    }
}

void* PoolManager::AdoptExtraLarge(void* region, std::uint32_t size, PoolKind* kind,
                                   DeferredRelease* deferred) {
    void* block = nullptr;
    if (region != nullptr) {
        if (xlPool->Adopt(region, size)) {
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
    if (!variablePools.empty())
        *kind = kPoolVariable;
    for (VariableSizePool* pool : variablePools) {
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

void* PoolManager::AllocateFixed(std::uint32_t size, PoolKind* kind) {
    const std::uint32_t sizeClass = FixedSizePool::SizeClassIndex(size);
    // Pools of the class that are full would have been asked (and refused) first.
    if (fixedPoolCount[sizeClass] > 0)
        *kind = kPoolFixed;
    if (FixedSizePool* oldest = openFixedPools[sizeClass].Oldest()) {
        void* block = oldest->Allocate(size);
        UpdateQueue(oldest);
        if (block != nullptr)
            return block;
    }
    FixedSizePool* pool = FixedSizePool::Create(size);
    if (pool == nullptr)
        return nullptr;
    if (!AdoptFixedPool(pool))
        return nullptr;
    Info("Allocated FixedSize Pool at address: %08" PRIxPTR ", pool size: %" PRIu32
         ", and slot size=%" PRIu32,
         AddressValue(pool), pool->RegionSize(), pool->SlotSize());
    void* block = pool->Allocate(size);
    UpdateQueue(pool);
    *kind = kPoolFixed;
    if (block == nullptr)
        Error("Custom Memory Manager (Fixed Pool): Memory Allocation Failed.");
    return block;
}

bool PoolManager::AdoptFixedPool(FixedSizePool* pool) {
    const std::uint32_t sizeClass = ClassOfSlotSize(pool->SlotSize());
    bool room = false;
    try {
        fixedPools.reserve(fixedPools.size() + 1);
        room = openFixedPools[sizeClass].Reserve(fixedPoolCount[sizeClass] + 1) &&
               regions.Insert(pool->RegionStart(), pool->RegionSize(), pool, kPoolFixed);
    } catch (const std::bad_alloc&) {
        room = false;
    }
    if (!room) {
        DestroyRegionPool(pool);
        return false;
    }
    pool->creationSequence = nextSequence++;
    fixedPools.push_back(pool);
    ++fixedPoolCount[sizeClass];
    return true;
}

bool PoolManager::AdoptVariablePool(VariableSizePool* pool) {
    bool room = false;
    try {
        variablePools.reserve(variablePools.size() + 1);
        room = regions.Insert(pool->RegionStart(), pool->RegionSize(), pool, kPoolVariable);
    } catch (const std::bad_alloc&) {
        room = false;
    }
    if (!room) {
        DestroyRegionPool(pool);
        return false;
    }
    variablePools.push_back(pool);
    return true;
}

void PoolManager::UpdateQueue(FixedSizePool* pool) {
    FixedPoolQueue& queue = openFixedPools[ClassOfSlotSize(pool->SlotSize())];
    if (pool->IsFull()) {
        queue.Remove(pool);
    } else if (!queue.Contains(pool)) {
        queue.Push(pool);  // room was reserved when the pool was adopted
    }
}

void PoolManager::RetireFixedPool(FixedSizePool* pool) {
    const std::uint32_t sizeClass = ClassOfSlotSize(pool->SlotSize());
    openFixedPools[sizeClass].Remove(pool);
    --fixedPoolCount[sizeClass];
    regions.Remove(pool->RegionStart());
    EraseFromList(fixedPools, pool);
}

void PoolManager::RetireVariablePool(VariableSizePool* pool) {
    regions.Remove(pool->RegionStart());
    EraseFromList(variablePools, pool);
}

// A retired pool and a released item's region are returned once the lock is let go: nothing
// else can reach them by then, and the system call holds up no other caller.
bool PoolManager::Release(void* block, std::uint32_t* size, const UsageTally* tally) {
    DeferredRelease deferred;
    bool released = false;
    {
        platform::ScopedLock guard(lock);
        released = ReleaseLocked(block, size, &deferred);
        if (released && tally != nullptr) {
            *tally->bytes += *size;
            *tally->blocks += 1;
        }
    }
    deferred.Run();
    return released;
}

bool PoolManager::ReleaseLocked(void* block, std::uint32_t* size, DeferredRelease* deferred) {
    if (const RegionIndex::Entry* region = regions.Find(block)) {
        if (region->kind == kPoolFixed) {
            auto* pool = static_cast<FixedSizePool*>(region->pool);
            const PoolResult result = pool->Release(block, size);
            if (result == PoolResult::Intact) {
                if (pool->SlotsUsed() == 0) {
                    RetireFixedPool(pool);
                    Info("Released FixedSize Pool at address: %08" PRIxPTR, AddressValue(pool));
                    deferred->fixedPool = pool;
                } else {
                    UpdateQueue(pool);
                }
                return true;
            }
            if (result != PoolResult::NotInPool) {
                UpdateQueue(pool);
                Error("Custom Memory Manager (Fixed-Size Pool):  Memory Corruption.");
                return false;
            }
        } else {
            auto* pool = static_cast<VariableSizePool*>(region->pool);
            const PoolResult result = pool->Release(block, size);
            if (result == PoolResult::Intact) {
                if (pool->SlotsUsed() == 0) {
                    RetireVariablePool(pool);
                    Info("Released VariableSize Pool at address: %08" PRIxPTR, AddressValue(pool));
                    deferred->variablePool = pool;
                }
                return true;
            }
            if (result != PoolResult::NotInPool) {
                Error("Custom Memory Manager (Vari-Size Pool): Memory Corruption.");
                return false;
            }
        }
    }
    XLItem withdrawn{};
    const PoolResult result = xlPool->Withdraw(block, size, &withdrawn);
    if (result == PoolResult::Intact) {
        deferred->region = withdrawn.address;
        deferred->regionSize = withdrawn.size;
        Info("Released XLSize Pool at address: %08" PRIxPTR, AddressValue(block));
        return true;
    }
    if (result != PoolResult::NotInPool)
        Error("Custom Memory Manager (XL Pool): Memory Corruption.");
    return false;
}

bool PoolManager::QuerySize(void* block, std::uint32_t* size) {
    platform::ScopedLock guard(lock);
    return QueryLocked(block, size);
}

bool PoolManager::QueryLocked(void* block, std::uint32_t* size) {
    if (const RegionIndex::Entry* region = regions.Find(block)) {
        PoolResult result;
        const char* corruption;
        if (region->kind == kPoolFixed) {
            result = static_cast<FixedSizePool*>(region->pool)->QuerySize(block, size);
            corruption = "Custom Memory Manager (Fixed-Size Pool):  Memory Corruption.";
        } else {
            result = static_cast<VariableSizePool*>(region->pool)->QuerySize(block, size);
            corruption = "Custom Memory Manager (Vari-Size Pool): Memory Corruption.";
        }
        if (result == PoolResult::Intact)
            return true;
        if (result != PoolResult::NotInPool) {
            Error(corruption);
            return false;
        }
    }
    if (xlPool->QuerySize(block, size) == PoolResult::Intact)
        return true;
    Error("Custom Memory Manager (XL Pool): Memory Corruption.");
    return false;
}

void PoolManager::GetPoolStatistics(PoolStatistics& stats, void (*alsoUnderLock)(void* context),
                                    void* context) {
    platform::ScopedLock guard(lock);
    if (alsoUnderLock != nullptr)
        alsoUnderLock(context);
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
    variableTotal.poolCount = static_cast<std::uint32_t>(variablePools.size());
    variableTotal.regionSize = 0;
    variableTotal.bytesUsed = 0;
    for (const VariableSizePool* pool : variablePools) {
        variableTotal.regionSize += pool->RegionSize();
        variableTotal.bytesUsed += pool->BytesUsed();
    }
    extraLargeTotal.kind = kPoolExtraLarge;
    extraLargeTotal.poolCount = xlPool->ItemCount();
    extraLargeTotal.regionSize = xlPool->TotalRegionSize();
    extraLargeTotal.bytesUsed = xlPool->TotalBytesUsed();

    for (const FixedSizePool* pool : fixedPools) {
        stats.fixedPoolEntries.push_back(PoolStatEntry{kPoolFixed, 0, pool->RegionSize(),
                                                       pool->BytesUsed(), pool->SlotsUsed(),
                                                       pool->SlotSize()});
    }
    for (const VariableSizePool* pool : variablePools) {
        stats.variablePoolEntries.push_back(PoolStatEntry{kPoolVariable, 0, pool->RegionSize(),
                                                          pool->BytesUsed(), pool->SlotsUsed(),
                                                          pool->SlotSize()});
    }
}

}  // namespace zindle
