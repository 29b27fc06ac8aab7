#include "pools/PoolManager.h"

#include <cstdarg>
#include <new>
#include <string>
#include <type_traits>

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

constexpr const char* kFixedCorruption =
    "Custom Memory Manager (Fixed-Size Pool):  Memory Corruption.";
constexpr const char* kVariableCorruption =
    "Custom Memory Manager (Vari-Size Pool): Memory Corruption.";

}  // namespace

class PoolManager::OwnerScope {
  public:
    OwnerScope(PoolManager& manager, PoolOwner& owner) : manager(manager), owner(owner) {
        manager.EnterOwner(owner);
    }
    ~OwnerScope() { manager.LeaveOwner(owner); }
    OwnerScope(const OwnerScope&) = delete;
    OwnerScope& operator=(const OwnerScope&) = delete;

  private:
    PoolManager& manager;
    PoolOwner& owner;
};

PoolManager::PoolManager(PoolLog* log)
    : generation(platform::NextThreadSlotGeneration()),
      sharedGeneration(platform::NextThreadSlotGeneration()),
      fencedGeneration(platform::NextThreadSlotGeneration()),
      quickGeneration(fencedGeneration),
      log(log) {}

void* PoolManager::operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return platform::CommitTableRegion(size);
}

void PoolManager::operator delete(void* pointer, std::size_t size) noexcept {
    platform::ReleaseRegion(pointer, size);
}

PoolManager::~PoolManager() = default;

bool PoolManager::MakeOwners(std::uint32_t slots) {
    counterSlots = slots;
    for (PoolOwner*& owner : sharedOwners) {
        owner = PoolOwner::Create(this, true, slots);
        if (owner == nullptr)
            return false;
    }
    const std::uint32_t bound = platform::ProcessorCount() * kOwnersPerProcessor;
    dedicatedBound = bound < kOwnerLimit ? bound : kOwnerLimit;
    if constexpr (platform::kHasThreadSlot)
        hasThreadKey = platform::CreateThreadKey(&PoolManager::OwnerThreadEnded, &threadKey);
    forkGate.Prepare();
    DecideQuickGeneration();
    return true;
}

PoolManager* PoolManager::Create(PoolLog* log, std::uint32_t counterSlots) {
    auto* manager = new (std::nothrow) PoolManager(log);
    if (manager == nullptr)
        return nullptr;
    XLSizePool* pool = XLSizePool::Create();
    manager->extraLarge.pool = pool;
    manager->kept = pool != nullptr ? &pool->Kept() : nullptr;
    if (pool == nullptr || !manager->MakeOwners(counterSlots)) {
        manager->Destroy();
        return nullptr;
    }
    return manager;
}

void PoolManager::Destroy() {
    if (hasThreadKey)
        platform::DeleteThreadKey(threadKey);
    if (kept != nullptr) {
        ReturningRegions returning;
        const std::uint32_t owners = dedicatedCount.load(std::memory_order_acquire);
        for (std::uint32_t index = 0; index < owners; ++index)
            kept->Empty(dedicated[index]->keptCache, returning);
        for (PoolOwner* owner : sharedOwners) {
            if (owner != nullptr)
                kept->Empty(owner->keptCache, returning);
        }
    }
    delete extraLarge.pool;
    extraLarge.pool = nullptr;
    for (FixedSizePool* pool : fixedPools)
        DestroyRegionPool(pool);
    fixedPools.Clear();
    for (VariableSizePool* pool : variablePools)
        DestroyRegionPool(pool);
    variablePools.Clear();
    const std::uint32_t count = dedicatedCount.load(std::memory_order_acquire);
    for (std::uint32_t index = 0; index < count; ++index) {
        EmptyGraves(*dedicated[index], true);
        PoolOwner::Destroy(dedicated[index]);
    }
    for (PoolOwner* owner : sharedOwners) {
        if (owner != nullptr) {
            EmptyGraves(*owner, true);
            PoolOwner::Destroy(owner);
        }
    }
    delete this;
}

std::uint32_t PoolManager::OwnerCountForTesting() const {
    return dedicatedCount.load(std::memory_order_acquire) + kSharedOwnerCount;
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

void PoolManager::RunDeferred(PoolOwner& owner, DeferredRelease& deferred) {
    if (deferred.pool != nullptr)
        Bury(owner, deferred.pool);
    if (deferred.region != nullptr && deferred.keepRegion) {
        kept->KeepOrReturn(deferred.region, KeptRegions::PagesFor(deferred.regionSize), &owner,
                           deferred.returning, &owner.keptCache);
    } else if (deferred.region != nullptr) {
        platform::RetireRegion(deferred.region, deferred.regionSize);
        kept->Empty(owner.keptCache, deferred.returning);
    }
    deferred.returning.ReturnAll();
    deferred.keepRegion = false;
    deferred.pool = nullptr;
    deferred.region = nullptr;
    deferred.regionSize = 0;
}

// Another thread may have found the pool in the map before it left and be reading it now:
// only the requests under way when it left can, so the pool waits for those to end. The
// fence makes every thread's start of a request visible here, as a request's start makes
// what it reads afterwards. The grave's record is written in the dead pool's own region,
// which no request reads any more (every slot and run of a retired pool is free), so
// waiting takes no memory.
void PoolManager::Bury(PoolOwner& owner, MemoryPool* pool) {
    // With no other owner claimed and no shared owner given out, no other thread is inside a
    // request: a thread that claims one now reads the map after the pool left it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    bool othersServed = sharedOwnersGiven.load(std::memory_order_seq_cst);
    const std::uint32_t owners = dedicatedCount.load(std::memory_order_acquire);
    for (std::uint32_t index = 0; index < owners && !othersServed; ++index) {
        othersServed = dedicated[index] != &owner &&
                       dedicated[index]->claim.load(std::memory_order_seq_cst) != PoolOwner::kFree;
    }
    if (!othersServed) {
        DestroyRegionPool(pool);
        EmptyGraves(owner, false);
        return;
    }
    const bool fenced = forkGate.SeeEveryPass();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    auto* grave =
        reinterpret_cast<PoolOwner::Grave*>(const_cast<unsigned char*>(pool->RegionStart()));
    grave->pool = pool;
    grave->watched = 0;
    const auto watch = [&](const PoolOwner* other) {
        const std::uint64_t state = other->requests.load(std::memory_order_acquire);
        if (other != &owner && (!fenced || (state & 1) != 0))
            grave->Busy()[grave->watched++] = {other, state};
    };
    const std::uint32_t count = dedicatedCount.load(std::memory_order_acquire);
    for (std::uint32_t index = 0; index < count; ++index)
        watch(dedicated[index]);
    for (const PoolOwner* shared : sharedOwners)
        watch(shared);
    if (grave->watched == 0) {
        DestroyRegionPool(pool);
    } else {
        grave->next = owner.graves;
        owner.graves = grave;
    }
    EmptyGraves(owner, false);
}

void PoolManager::EmptyGraves(PoolOwner& owner, bool all) {
    PoolOwner::Grave** link = &owner.graves;
    while (PoolOwner::Grave* grave = *link) {
        bool over = true;
        for (std::uint32_t index = 0; index < grave->watched && over && !all; ++index) {
            const PoolOwner::Watch& watch = grave->Busy()[index];
            over = watch.owner->requests.load(std::memory_order_acquire) != watch.state;
        }
        if (over) {
            *link = grave->next;
            DestroyRegionPool(grave->pool);
        } else {
            link = &grave->next;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Owners.

PoolOwner& PoolManager::ClaimOwner() {
    if (!hasThreadKey) {
        sharedOwnersGiven.store(true, std::memory_order_seq_cst);
        return *sharedOwners[0];
    }
    // The slot is a cache: a thread that turned to another manager and back finds the owner
    // it holds here under the key.
    auto* owner = static_cast<PoolOwner*>(platform::ThreadValue(threadKey));
    if (owner == nullptr)
        owner = ClaimDedicatedOwner();
    RememberOwner(platform::CurrentThreadSlot(), owner);
    return *owner;
}

PoolOwner* PoolManager::ClaimDedicatedOwner() {
    // Owners whose threads have ended come first: their pools serve again.
    std::uint32_t count = dedicatedCount.load(std::memory_order_acquire);
    for (std::uint32_t index = 0; index < count; ++index) {
        std::uint32_t expected = PoolOwner::kFree;
        if (dedicated[index]->claim.compare_exchange_strong(expected, PoolOwner::kClaimed,
                                                            std::memory_order_acquire)) {
            platform::SetThreadValue(threadKey, dedicated[index]);
            return dedicated[index];
        }
    }
    platform::ScopedLock guard(ownersLock);
    count = dedicatedCount.load(std::memory_order_relaxed);
    if (count < dedicatedBound) {
        if (PoolOwner* owner = PoolOwner::Create(this, false, counterSlots)) {
            owner->claim.store(PoolOwner::kClaimed, std::memory_order_relaxed);
            dedicated[count] = owner;
            dedicatedCount.store(count + 1, std::memory_order_release);
            platform::SetThreadValue(threadKey, owner);
            return owner;
        }
    }
    // Past the bound, threads take turns on the shared owners, each always on the same one.
    sharedOwnersGiven.store(true, std::memory_order_seq_cst);
    return sharedOwners[nextShared++ % kSharedOwnerCount];
}

// A thread that ends takes in what other threads released into its pools and frees its
// owner; the pools stay, their blocks valid, for whichever thread claims the owner next.
// Whatever the thread still asks for after this is served by a shared owner.
void PoolManager::OwnerThreadEnded(void* value) {
    auto* owner = static_cast<PoolOwner*>(value);
    const_cast<PoolManager*>(static_cast<const PoolManager*>(owner->manager))
        ->EndOwnerThread(*owner);
}

void PoolManager::EndOwnerThread(PoolOwner& owner) {
    if (threadEndEnter != nullptr)
        threadEndEnter();
    {
        OwnerScope scope(*this, owner);
        TakeInWaiting(owner);
        EmptyGraves(owner, false);
    }
    platform::ThreadSlot* slot = platform::CurrentThreadSlot();
    PoolOwner& successor = *sharedOwners[0];
    sharedOwnersGiven.store(true, std::memory_order_seq_cst);
    RememberOwner(slot, &successor);
    owner.claim.store(PoolOwner::kFree, std::memory_order_seq_cst);
    // A release pushed after the last take-in saw the owner claimed and left it there.
    if (!owner.remote.Empty()) {
        OwnerScope scope(*this, successor);
        BorrowToTakeIn(owner);
    }
    if (threadEndLeave != nullptr)
        threadEndLeave();
}

void PoolManager::CatchUpOnEntry(PoolOwner& owner) {
    if (forkGate.Closing())
        forkGate.Hold(owner.requests);
    if (!owner.remote.Empty())
        TakeInRemote(owner);
}

void PoolManager::EnterAnyOwner(PoolOwner& owner) {
    if (owner.shared)
        owner.lock.Enter();
    // Either a thread that then looks (a fork, a pool's burial) sees this request under way,
    // or this thread sees what it did first. A shared owner's lock holds its thread instead.
    if (forkGate.Enter(owner.requests) && !owner.shared)
        forkGate.Hold(owner.requests);
    if (!owner.remote.Empty())
        TakeInRemote(owner);
}

void PoolManager::BorrowToTakeIn(PoolOwner& owner) {
    while (!owner.remote.Empty()) {
        std::uint32_t expected = PoolOwner::kFree;
        if (!owner.claim.compare_exchange_strong(expected, PoolOwner::kBorrowed,
                                                 std::memory_order_seq_cst)) {
            return;  // claimed again, or borrowed by another: the holder takes them in
        }
        TakeInRemote(owner);
        owner.claim.store(PoolOwner::kFree, std::memory_order_seq_cst);
    }
}

// Each block is checked before its link is read: a block is on the list only while it is
// pending in a pool of the owner's, unless the program released it twice at once, from the
// owner's thread (whose release takes no atomic and so can overwrite the other thread's mark)
// and from another. The owner may since have served the block again and its new user written
// over the link, so the list is given up there: the blocks after it stay pending, and no
// slot is freed twice or served twice.
void PoolManager::TakeInRemote(PoolOwner& owner) {
    DeferredRelease deferred;
    // The order of concurrent releases means nothing; taking them as they stand saves a walk.
    void* block = owner.remote.TakeNewestFirst();
    while (block != nullptr) {
        // The link is read only once the block is known, but its line is fetched meanwhile
        // (a prefetch of any address is harmless), beside the pool's word for the block.
        __builtin_prefetch(block);
        const std::uintptr_t entry = map.Find(block);
        const bool variable = (entry & kTagMask) == kVariableTag;
        auto* fixedPool = variable ? nullptr : PoolOfEntry<FixedSizePool>(entry);
        auto* variablePool = variable ? PoolOfEntry<VariableSizePool>(entry) : nullptr;
        const bool taken =
            entry != 0 && (variable ? variablePool->owner == &owner && variablePool->TakeBack(block)
                                    : fixedPool->owner == &owner && fixedPool->TakeBack(block));
        if (!taken) {
            Error(variable ? kVariableCorruption : kFixedCorruption);
            break;
        }
        // Read before the block's pool may go.
        void* next = RemoteReleases::Next(block);
        if (variable)
            VariableBlockCameBack(owner, variablePool, &deferred);
        else
            FixedBlockCameBack(owner, fixedPool, &deferred);
        RunDeferred(owner, deferred);
        block = next;
    }
}

// ---------------------------------------------------------------------------------------------
// Allocation.

void* PoolManager::AllocateInGeneral(std::uint32_t size, PoolKind* kind, std::uint32_t counter) {
    const Route route = RouteRequest(size);
    PoolOwner& owner = CallerOwner();
    OwnerScope scope(*this, owner);
    void* block = nullptr;
    switch (route.kind) {
        case kPoolExtraLarge:
            block = AllocateExtraLarge(owner, size, kind);
            break;
        case kPoolVariable:
            block = AllocateVariable(owner, size, kind);
            break;
        default:
            block = AllocateFixed(owner, route.classIndex, size, kind);
            break;
    }
    owner.CountAllocation(counter, size);
    return block;
}

// An extra-large item's region depends on nothing a lock guards: it is taken from the kept
// regions (which take no lock) or committed before the lock is taken, and returned after it on
// failure, so other callers are not held up by the system call; the lock is held only to
// record the item.
void* PoolManager::AllocateExtraLarge(PoolOwner& owner, std::uint32_t size, PoolKind* kind) {
    TakeInWaiting(owner);
    void* region = nullptr;
    if (keepsReleasedRegions.load(std::memory_order_relaxed)) {
        const KeptRegion reusable = kept->Take(size, &owner, &owner.keptCache);
        if (reusable.address != nullptr)
            region = KeptRegions::FitToRequest(reusable, size);
    } else if (owner.keptCache.reserved != 0) {
        // Kept before keeping was turned off, on another thread.
        ReturningRegions returning;
        kept->Empty(owner.keptCache, returning);
    }
    if (region == nullptr)
        region = platform::CommitRegion(size);
    if (region == nullptr && ReturnKeptRegionsWhenKeeping(owner))
        region = platform::CommitRegion(size);
    bool recorded = false;
    {
        platform::ScopedLock guard(extraLarge.lock);
        recorded = RecordExtraLarge(region, size, kind);
    }
    if (!recorded && region != nullptr)
        platform::ReleaseRegion(region, size);
    return recorded ? region : nullptr;
}

bool PoolManager::RecordExtraLarge(void* region, std::uint32_t size, PoolKind* kind) {
    const bool recorded = region != nullptr && extraLarge.pool->Adopt(region, size);
    if constexpr (kDebugChecks)
        CheckExtraLargePool();
    Info("Allocated XLSize Pool (single item) at address: %08" PRIxPTR ", and size: %" PRIu32,
         AddressValue(recorded ? region : nullptr), size);
    *kind = kPoolExtraLarge;
    return recorded;
}

bool PoolManager::ReturnKeptRegionsWhenKeeping(PoolOwner& owner) {
    if (!keepsReleasedRegions.load(std::memory_order_relaxed))
        return false;
    ReturningRegions returning;
    const bool cached = kept->Empty(owner.keptCache, returning);
    return kept->ReturnAll(returning) || cached;
}

// The regions other threads keep for themselves go back when they next ask for an
// extra-large block or release one; those of owners that no thread serves, at once.
void PoolManager::SetKeepsReleasedRegions(bool keep, bool sealed) {
    {
        ReturningRegions returning;
        platform::ScopedLock guard(extraLarge.lock);
        extraLarge.pool->SetKeepsReleasedRegions(keep, returning, sealed);
        keepsReleasedRegions.store(keep, std::memory_order_relaxed);
    }
    if (keep)
        return;
    ReturningRegions returning;
    {
        PoolOwner& caller = CallerOwner();
        OwnerScope scope(*this, caller);
        kept->Empty(caller.keptCache, returning);
    }
    const std::uint32_t count = dedicatedCount.load(std::memory_order_acquire);
    for (std::uint32_t index = 0; index < count; ++index) {
        PoolOwner& owner = *dedicated[index];
        std::uint32_t expected = PoolOwner::kFree;
        if (owner.claim.compare_exchange_strong(expected, PoolOwner::kBorrowed,
                                                std::memory_order_seq_cst)) {
            kept->Empty(owner.keptCache, returning);
            owner.claim.store(PoolOwner::kFree, std::memory_order_seq_cst);
        }
    }
    for (PoolOwner* shared : sharedOwners) {
        OwnerScope scope(*this, *shared);
        kept->Empty(shared->keptCache, returning);
    }
}

std::uint64_t PoolManager::KeptCacheBytesForTesting() const {
    std::uint64_t bytes = 0;
    ForEachOwner([&](const PoolOwner& owner) { bytes += owner.keptCache.reserved; });
    return bytes;
}

std::uint32_t PoolManager::KeptRegionCountForTesting() const {
    std::uint32_t count = kept->Count();
    ForEachOwner([&](const PoolOwner& owner) { count += owner.keptCache.region != nullptr; });
    return count;
}

void* PoolManager::AllocateVariable(PoolOwner& owner, std::uint32_t size, PoolKind* kind) {
    // Pools with fewer free slots than the request needs would refuse at once; asking them
    // is skipped, but the kind is set as though they had been asked.
    const std::uint64_t needed = VariableSizePool::SlotsFor(size);
    if (!owner.variable.empty())
        *kind = kPoolVariable;
    for (bool tookIn = false;; tookIn = true) {
        for (VariableSizePool* pool : owner.variable) {
            if (pool->FreeSlots() < needed)
                continue;
            if (void* block = pool->Allocate(size)) {
                if constexpr (kDebugChecks)
                    CheckVariablePool(pool);
                return block;
            }
        }
        // What came back from other threads may serve before a new pool is made.
        if (tookIn || !TakeInWaiting(owner))
            break;
    }
    VariableSizePool* pool = VariableSizePool::Create();
    if (pool == nullptr && ReturnKeptRegionsWhenKeeping(owner))
        pool = VariableSizePool::Create();
    if (pool == nullptr)
        return nullptr;
    if (!AdoptVariablePool(owner, pool))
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

void* PoolManager::AllocateFixed(PoolOwner& owner, std::uint32_t classIndex, std::uint32_t size,
                                 PoolKind* kind) {
    // The oldest open pool of the class has a free slot, and the route chose the class for
    // the size, so it serves; it leaves the queue when that slot was its last.
    FixedClassPools& pools = owner.fixed[classIndex];
    FixedSizePool* oldest = pools.open.Oldest();
    // What came back from other threads may serve before a new pool is made.
    if (oldest == nullptr && TakeInWaiting(owner))
        oldest = pools.open.Oldest();
    if (oldest != nullptr) {
        *kind = kPoolFixed;
        void* block = oldest->Allocate(size);
        if (oldest->IsFull())
            pools.open.Remove(oldest);
        if constexpr (kDebugChecks)
            CheckFixedClass(owner, classIndex, oldest);
        return block;
    }
    return AllocateFromNewPool(owner, classIndex, size, kind);
}

void* PoolManager::AllocateFromNewPool(PoolOwner& owner, std::uint32_t classIndex,
                                       std::uint32_t size, PoolKind* kind) {
    FixedClassPools& pools = owner.fixed[classIndex];
    // Pools of the class that are full would have been asked (and refused) first.
    if (pools.poolCount > 0)
        *kind = kPoolFixed;
    FixedSizePool* pool = FixedSizePool::Create(classIndex);
    if (pool == nullptr && ReturnKeptRegionsWhenKeeping(owner))
        pool = FixedSizePool::Create(classIndex);
    if (pool == nullptr)
        return nullptr;
    if (!AdoptFixedPool(owner, pool))
        return nullptr;
    Info("Allocated FixedSize Pool at address: %08" PRIxPTR ", pool size: %" PRIu32
         ", and slot size=%" PRIu32,
         AddressValue(pool), pool->RegionSize(), pool->SlotSize());
    void* block = pool->Allocate(size);
    UpdateQueue(pools, pool);
    if constexpr (kDebugChecks)
        CheckFixedClass(owner, classIndex, pool);
    *kind = kPoolFixed;
    if (block == nullptr)
        Error("Custom Memory Manager (Fixed Pool): Memory Allocation Failed.");
    return block;
}

bool PoolManager::AdoptFixedPool(PoolOwner& owner, FixedSizePool* pool) {
    FixedClassPools& pools = owner.fixed[pool->ClassIndex()];
    const auto address = reinterpret_cast<std::uintptr_t>(pool);
    const std::uintptr_t entry = address | pool->ClassIndex();
    pool->owner = &owner;
    // A pool whose address would blur its tag is never put in the map.
    bool room = (address & kTagMask) == 0 && pools.open.Reserve(pools.poolCount + 1);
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
    ++pools.poolCount;
    return true;
}

bool PoolManager::AdoptVariablePool(PoolOwner& owner, VariableSizePool* pool) {
    const auto address = reinterpret_cast<std::uintptr_t>(pool);
    const std::uintptr_t entry = address | kVariableTag;
    pool->owner = &owner;
    bool room = (address & kTagMask) == 0 && owner.variable.Reserve(owner.variable.size() + 1);
    if (room) {
        platform::ScopedLock guard(structureLock);
        room = variablePools.Reserve(variablePools.size() + 1) &&
               map.Insert(pool->RegionStart(), pool->RegionSize(), entry);
        if (room && kDebugChecks)
            CheckMapUnits(pool->RegionStart(), pool->RegionSize(), entry, true);
        if (room)
            variablePools.PushBack(pool);
    }
    if (!room) {
        DestroyRegionPool(pool);
        return false;
    }
    owner.variable.PushBack(pool);
    return true;
}

void PoolManager::UpdateQueue(FixedClassPools& pools, FixedSizePool* pool) {
    if (pool->IsFull()) {
        pools.open.Remove(pool);
    } else if (!pools.open.Contains(pool)) {
        pools.open.Push(pool);  // room was reserved when the pool was adopted
    }
}

void PoolManager::RetireFixedPool(PoolOwner& owner, FixedSizePool* pool) {
    if (owner.recentPool == pool)
        owner.recentPool = nullptr;
    FixedClassPools& pools = owner.fixed[pool->ClassIndex()];
    pools.open.Remove(pool);
    --pools.poolCount;
    platform::ScopedLock guard(structureLock);
    map.Remove(pool->RegionStart(), pool->RegionSize());
    if constexpr (kDebugChecks)
        CheckMapUnits(pool->RegionStart(), pool->RegionSize(), 0, true);
    EraseFromList(fixedPools, pool);
}

void PoolManager::RetireVariablePool(PoolOwner& owner, VariableSizePool* pool) {
    {
        platform::ScopedLock guard(structureLock);
        map.Remove(pool->RegionStart(), pool->RegionSize());
        if constexpr (kDebugChecks)
            CheckMapUnits(pool->RegionStart(), pool->RegionSize(), 0, true);
        EraseFromList(variablePools, pool);
    }
    EraseFromList(owner.variable, pool);
}

// ---------------------------------------------------------------------------------------------
// Release.

// A retired pool and a released item's region are returned once the bookkeeping is done.
bool PoolManager::ReleaseInGeneral(void* block, std::uint32_t* size, std::uint32_t counter) {
    PoolOwner& owner = CallerOwner();
    OwnerScope scope(*this, owner);
    DeferredRelease deferred;
    bool released = false;
    switch (ReleasePooled(owner, block, size, counter, &deferred)) {
        case PooledAnswer::Intact:
            released = true;
            break;
        case PooledAnswer::Refused:
            break;
        case PooledAnswer::NotPooled:
            released = ReleaseExtraLarge(owner, block, size, counter, &deferred);
            break;
    }
    RunDeferred(owner, deferred);
    return released;
}

OwnedRelease PoolManager::ReleaseIfOwned(const void* address, const BlockApproval& approve,
                                         std::uint32_t* size) {
    PoolOwner& owner = CallerOwner();
    OwnerScope scope(*this, owner);
    DeferredRelease deferred;
    const OwnedRelease answer = ReleaseOwned(owner, address, approve, size, &deferred);
    RunDeferred(owner, deferred);
    return answer;
}

namespace {

bool RegionHolds(const MemoryPool* pool, const void* address) {
    const auto* byte = static_cast<const unsigned char*>(address);
    return byte >= pool->RegionStart() && byte < pool->RegionStart() + pool->RegionSize();
}

OwnedRelease Answered(bool released) {
    return released ? OwnedRelease::Released : OwnedRelease::Refused;
}

}  // namespace

OwnedRelease PoolManager::ReleaseOwned(PoolOwner& owner, const void* address,
                                       const BlockApproval& approve, std::uint32_t* size,
                                       DeferredRelease* deferred) {
    std::uint32_t counter = kNotCounted;
    void* block = nullptr;
    std::uintptr_t entry = map.Find(address);
    if (entry != 0) {
        const MemoryPool* pool = nullptr;
        bool live = false;
        if ((entry & kTagMask) == kVariableTag) {
            const auto* variable = PoolOfEntry<VariableSizePool>(entry);
            live = variable->HoldsLiveAddress(address);
            pool = variable;
        } else {
            const auto* fixed = PoolOfEntry<FixedSizePool>(entry);
            live = fixed->HoldsLiveAddress(address);
            pool = fixed;
        }
        if (!live)
            return OwnedRelease::NoLiveBlock;
        block = approve(nullptr, &counter, size);
        if (block == nullptr)
            return OwnedRelease::Declined;
        // The block the caller approves is the one found, unless its own record of the block
        // was wrong: then it is looked up as Release would.
        if (!RegionHolds(pool, block))
            entry = map.Find(block);
    } else {
        platform::ScopedLock guard(extraLarge.lock);
        const XLItem* item = extraLarge.pool->ItemHolding(address);
        if (item == nullptr)
            return OwnedRelease::Foreign;
        block = approve(item->address, &counter, size);
        if (block == nullptr)
            return OwnedRelease::Declined;
        if (block == item->address) {
            XLItem withdrawn{};
            const PoolResult result = extraLarge.pool->WithdrawItem(item, size, &withdrawn);
            return Answered(
                FinishExtraLargeRelease(owner, result, withdrawn, block, *size, counter, deferred));
        }
        entry = map.Find(block);
    }
    switch (ReleaseFromEntry(owner, entry, block, size, counter, deferred)) {
        case PooledAnswer::Intact:
            return OwnedRelease::Released;
        case PooledAnswer::Refused:
            return OwnedRelease::Refused;
        case PooledAnswer::NotPooled:
            break;
    }
    return Answered(ReleaseExtraLarge(owner, block, size, counter, deferred));
}

bool PoolManager::ReleaseExtraLarge(PoolOwner& owner, void* block, std::uint32_t* size,
                                    std::uint32_t counter, DeferredRelease* deferred) {
    platform::ScopedLock guard(extraLarge.lock);
    XLItem withdrawn{};
    const PoolResult result = extraLarge.pool->Withdraw(block, size, &withdrawn);
    return FinishExtraLargeRelease(owner, result, withdrawn, block, *size, counter, deferred);
}

bool PoolManager::FinishExtraLargeRelease(PoolOwner& owner, PoolResult result,
                                          const XLItem& withdrawn, void* block, std::uint32_t size,
                                          std::uint32_t counter, DeferredRelease* deferred) {
    if (result == PoolResult::Intact) {
        // Kept or returned once the lock is let go.
        deferred->region = withdrawn.address;
        deferred->regionSize = withdrawn.size;
        deferred->keepRegion = extraLarge.pool->KeepsReleasedRegions();
        Info("Released XLSize Pool at address: %08" PRIxPTR, AddressValue(block));
        owner.CountRelease(counter, size);
        return true;
    }
    if (result != PoolResult::NotInPool)
        Error("Custom Memory Manager (XL Pool): Memory Corruption.");
    return false;
}

PoolManager::PooledAnswer PoolManager::ReleaseFromEntry(PoolOwner& owner, std::uintptr_t entry,
                                                        void* block, std::uint32_t* size,
                                                        std::uint32_t counter,
                                                        DeferredRelease* deferred) {
    if (entry == 0)
        return PooledAnswer::NotPooled;
    PooledAnswer answer;
    if ((entry & kTagMask) == kVariableTag) {
        auto* pool = PoolOfEntry<VariableSizePool>(entry);
        if (pool->owner != &owner)
            return ReleaseRemotely(owner, pool, block, size, counter, kVariableCorruption);
        answer = ReleaseVariable(owner, pool, block, size, deferred);
    } else {
        auto* pool = PoolOfEntry<FixedSizePool>(entry);
        if (pool->owner != &owner)
            return ReleaseRemotely(owner, pool, block, size, counter, kFixedCorruption);
        answer = ReleaseFixed(owner, pool, block, size, deferred);
    }
    if (answer == PooledAnswer::Intact)
        owner.CountRelease(counter, *size);
    return answer;
}

// The guards are checked here, so that damage is reported by the call that finds it; the
// owner only frees the slot or run. An owner no thread serves any more is borrowed at once,
// so that its pool goes when its last block comes back.
template <typename Pool>
PoolManager::PooledAnswer PoolManager::ReleaseRemotely(PoolOwner& owner, Pool* pool, void* block,
                                                       std::uint32_t* size, std::uint32_t counter,
                                                       const char* corruption) {
    bool marked = false;
    const PoolResult result = pool->ReleaseRemotely(block, size, &marked);
    if (result == PoolResult::NotInPool)
        return PooledAnswer::NotPooled;
    if (result == PoolResult::Intact)
        owner.CountRelease(counter, *size);
    else
        Error(corruption);
    if (marked) {
        auto& home = *const_cast<PoolOwner*>(static_cast<const PoolOwner*>(pool->owner));
        home.remote.Push(block);
        if (home.claim.load(std::memory_order_seq_cst) == PoolOwner::kFree)
            BorrowToTakeIn(home);
    }
    return result == PoolResult::Intact ? PooledAnswer::Intact : PooledAnswer::Refused;
}

void PoolManager::FixedBlockCameBack(PoolOwner& owner, FixedSizePool* pool,
                                     DeferredRelease* deferred) {
    FixedClassPools& pools = owner.fixed[pool->ClassIndex()];
    if (pool->SlotsUsed() == 0 && !(keepsEmptyPools && pools.poolCount == 1)) {
        RetireFixedPool(owner, pool);
        Info("Released FixedSize Pool at address: %08" PRIxPTR, AddressValue(pool));
        deferred->pool = pool;
        if constexpr (kDebugChecks)
            CheckFixedClass(owner, pool->ClassIndex(), nullptr);
    } else {
        if (!pools.open.Contains(pool))
            pools.open.Push(pool);  // it had been full; room was reserved at adoption
        if constexpr (kDebugChecks)
            CheckFixedClass(owner, pool->ClassIndex(), pool);
    }
}

void PoolManager::VariableBlockCameBack(PoolOwner& owner, VariableSizePool* pool,
                                        DeferredRelease* deferred) {
    if (pool->SlotsUsed() == 0 && !(keepsEmptyPools && owner.variable.size() == 1)) {
        RetireVariablePool(owner, pool);
        Info("Released VariableSize Pool at address: %08" PRIxPTR, AddressValue(pool));
        deferred->pool = pool;
    } else if constexpr (kDebugChecks) {
        CheckVariablePool(pool);
    }
}

PoolManager::PooledAnswer PoolManager::ReleaseFixed(PoolOwner& owner, FixedSizePool* pool,
                                                    void* block, std::uint32_t* size,
                                                    DeferredRelease* deferred) {
    return AnswerFixedRelease(owner, pool, pool->Release(block, size), deferred);
}

PoolManager::PooledAnswer PoolManager::AnswerFixedRelease(PoolOwner& owner, FixedSizePool* pool,
                                                          PoolResult result,
                                                          DeferredRelease* deferred) {
    if (result == PoolResult::Intact) {
        FixedBlockCameBack(owner, pool, deferred);
        return PooledAnswer::Intact;
    }
    if (result == PoolResult::NotInPool)
        return PooledAnswer::NotPooled;
    UpdateQueue(owner.fixed[pool->ClassIndex()], pool);
    if constexpr (kDebugChecks)
        CheckFixedClass(owner, pool->ClassIndex(), pool);
    Error(kFixedCorruption);
    return PooledAnswer::Refused;
}

PoolManager::PooledAnswer PoolManager::ReleaseVariable(PoolOwner& owner, VariableSizePool* pool,
                                                       void* block, std::uint32_t* size,
                                                       DeferredRelease* deferred) {
    const PoolResult result = pool->Release(block, size);
    if (result == PoolResult::Intact) {
        VariableBlockCameBack(owner, pool, deferred);
        return PooledAnswer::Intact;
    }
    if (result == PoolResult::NotInPool)
        return PooledAnswer::NotPooled;
    if constexpr (kDebugChecks)
        CheckVariablePool(pool);
    Error(kVariableCorruption);
    return PooledAnswer::Refused;
}

// ---------------------------------------------------------------------------------------------
// Queries and resizes.

// A query reads only the block's own words, which no other thread changes while the block is
// live; it runs as a request all the same, so that the pool it looks at stays while it does.
bool PoolManager::QuerySize(void* block, std::uint32_t* size) {
    PoolOwner& owner = CallerOwner();
    OwnerScope scope(*this, owner);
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
    const std::uintptr_t entry = map.Find(block);
    if (entry == 0)
        return PooledAnswer::NotPooled;
    const bool variable = (entry & kTagMask) == kVariableTag;
    const PoolResult result = variable
                                  ? PoolOfEntry<VariableSizePool>(entry)->QuerySize(block, size)
                                  : PoolOfEntry<FixedSizePool>(entry)->QuerySize(block, size);
    if (result == PoolResult::Intact)
        return PooledAnswer::Intact;
    if (result == PoolResult::NotInPool)
        return PooledAnswer::NotPooled;
    Error(variable ? kVariableCorruption : kFixedCorruption);
    return PooledAnswer::Refused;
}

void* PoolManager::Resize(void* block, ResizeSizes& sizes, std::uint32_t counter) {
    if (sizes.most < sizes.least)
        sizes.most = sizes.least;
    PoolOwner& owner = CallerOwner();
    OwnerScope scope(*this, owner);
    switch (ResizePooled(owner, block, sizes, counter)) {
        case PooledAnswer::Intact:
            return block;
        case PooledAnswer::Refused:
            return nullptr;
        case PooledAnswer::NotPooled:
            break;
    }
    return ResizeExtraLarge(owner, block, sizes, counter);
}

// Only the owner resizes a pooled block where it lies; another thread's resize is refused
// and moves the block instead.
PoolManager::PooledAnswer PoolManager::ResizePooled(PoolOwner& owner, void* block,
                                                    ResizeSizes& sizes, std::uint32_t counter) {
    const std::uintptr_t entry = map.Find(block);
    if (entry == 0)
        return PooledAnswer::NotPooled;
    const Route route = RouteRequest(sizes.least);
    if ((entry & kTagMask) == kVariableTag) {
        auto* pool = PoolOfEntry<VariableSizePool>(entry);
        if (route.kind != kPoolVariable || pool->owner != &owner)
            return PooledAnswer::Refused;
        // As much of `most` as the run and the free run after it hold, while that size still
        // routes here; else just what is needed.
        const std::uint32_t room = pool->RoomInPlace(block);
        std::uint32_t size = sizes.most < room ? sizes.most : room;
        if (size < sizes.least || RouteRequest(size).kind != kPoolVariable)
            size = sizes.least;
        return ResizeInPool(owner, pool, block, size, sizes, counter);
    }
    auto* pool = PoolOfEntry<FixedSizePool>(entry);
    if (route.kind != kPoolFixed || route.classIndex != pool->ClassIndex() || pool->owner != &owner)
        return PooledAnswer::Refused;
    const std::uint32_t largest = kFixedSizeClasses[route.classIndex].maxRequest;
    return ResizeInPool(owner, pool, block, sizes.most < largest ? sizes.most : largest, sizes,
                        counter);
}

template <typename Pool>
PoolManager::PooledAnswer PoolManager::ResizeInPool(PoolOwner& owner, Pool* pool, void* block,
                                                    std::uint32_t size, ResizeSizes& sizes,
                                                    std::uint32_t counter) {
    if (!pool->Resize(block, size, &sizes.oldSize))
        return PooledAnswer::Refused;
    sizes.newSize = size;
    owner.CountRelease(counter, sizes.oldSize);
    owner.CountAllocation(counter, size);
    if constexpr (kDebugChecks) {
        if constexpr (std::is_same_v<Pool, FixedSizePool>)
            CheckFixedClass(owner, pool->ClassIndex(), pool);
        else
            CheckVariablePool(pool);
    }
    return PooledAnswer::Intact;
}

// The remap runs under the lock: until the table names the item's new address, no other
// caller may look it up. Room past `least` costs only address space until it is written.
void* PoolManager::ResizeExtraLarge(PoolOwner& owner, void* block, ResizeSizes& sizes,
                                    std::uint32_t counter) {
    if (RouteRequest(sizes.least).kind != kPoolExtraLarge)
        return nullptr;
    const std::uint32_t size =
        RouteRequest(sizes.most).kind == kPoolExtraLarge ? sizes.most : sizes.least;
    platform::ScopedLock guard(extraLarge.lock);
    void* resized = extraLarge.pool->Resize(block, size, &sizes.oldSize);
    if (resized == nullptr)
        return nullptr;
    sizes.newSize = size;
    owner.CountRelease(counter, sizes.oldSize);
    owner.CountAllocation(counter, size);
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
    PoolOwner& owner = CallerOwner();
    OwnerScope scope(*this, owner);
    if (const std::uintptr_t entry = map.Find(address)) {
        if ((entry & kTagMask) == kVariableTag)
            return PoolOfEntry<VariableSizePool>(entry)->HoldsLiveAddress(address);
        return PoolOfEntry<FixedSizePool>(entry)->HoldsLiveAddress(address);
    }
    platform::ScopedLock guard(extraLarge.lock);
    return extraLarge.pool->HoldsLiveAddress(address);
}

// ---------------------------------------------------------------------------------------------
// Fork.

void PoolManager::LockAll() {
    ownersLock.Enter();
    const bool passesTrusted = forkGate.Close();
    ownersQuiet = hasThreadKey && passesTrusted;
    if (ownersQuiet) {
        const std::uint32_t count = dedicatedCount.load(std::memory_order_acquire);
        for (std::uint32_t index = 0; index < count; ++index)
            PassGate::WaitUntilOutside(dedicated[index]->requests);
    }
    for (PoolOwner* owner : sharedOwners)
        owner->lock.Enter();
    extraLarge.lock.Enter();
    structureLock.Enter();
}

void PoolManager::UnlockAll() {
    structureLock.Leave();
    extraLarge.lock.Leave();
    for (std::uint32_t index = kSharedOwnerCount; index > 0; --index)
        sharedOwners[index - 1]->lock.Leave();
    forkGate.Open();
    ownersLock.Leave();
}

void PoolManager::UnlockAllInChild() {
    const bool quiet = ownersQuiet;
    UnlockAll();
    // Owners caught inside a request are left as they are, and their pools unused.
    if (quiet)
        AdoptOwnersInChild();
}

void PoolManager::AdoptOwnersInChild() {
    if (!hasThreadKey)
        return;
    // The child's one thread: the registration of the fence does not outlive the fork.
    forkGate.Prepare();
    DecideQuickGeneration();
    const platform::ThreadSlot* slot = platform::CurrentThreadSlot();
    const void* own = slot->generation == generation ? slot->value : nullptr;
    const std::uint32_t count = dedicatedCount.load(std::memory_order_acquire);
    for (std::uint32_t index = 0; index < count; ++index) {
        PoolOwner* owner = dedicated[index];
        if (owner == own)
            continue;
        owner->requests.store(0, std::memory_order_relaxed);
        owner->claim.store(PoolOwner::kFree, std::memory_order_release);
    }
}

// ---------------------------------------------------------------------------------------------
// Statistics.

void PoolManager::GetPoolStatistics(PoolStatistics& stats, UsageCounters* usage) {
    // What other threads released into owners that no thread serves now is taken in first.
    for (PoolOwner* shared : sharedOwners) {
        OwnerScope scope(*this, *shared);
    }
    PoolOwner& caller = CallerOwner();
    OwnerScope scope(*this, caller);
    TakeInWaiting(caller);
    const std::uint32_t count = dedicatedCount.load(std::memory_order_acquire);
    for (std::uint32_t index = 0; index < count; ++index) {
        if (dedicated[index]->claim.load(std::memory_order_acquire) == PoolOwner::kFree)
            BorrowToTakeIn(*dedicated[index]);
    }

    platform::ScopedLock extraLargeGuard(extraLarge.lock);
    platform::ScopedLock structureGuard(structureLock);
    if (usage != nullptr) {
        for (std::uint32_t slot = 0; slot < counterSlots; ++slot)
            usage[slot] = UsageCounters{};
        for (std::uint32_t index = 0; index < count; ++index)
            dedicated[index]->AddCountersTo(usage);
        for (const PoolOwner* shared : sharedOwners)
            shared->AddCountersTo(usage);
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
    variableTotal.poolCount = static_cast<std::uint32_t>(variablePools.size());
    variableTotal.regionSize = 0;
    variableTotal.bytesUsed = 0;
    for (const VariableSizePool* pool : variablePools) {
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
    for (const VariableSizePool* pool : variablePools) {
        stats.variablePoolEntries.push_back(PoolStatEntry{kPoolVariable, 0, pool->RegionSize(),
                                                          pool->BytesUsed(), pool->SlotsUsed(),
                                                          pool->SlotSize()});
    }
}

}  // namespace zindle
