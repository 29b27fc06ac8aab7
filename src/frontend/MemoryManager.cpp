#include "frontend/MemoryManager.h"

#include <atomic>
#include <cstring>
#include <new>

#include "log/MemoryLog.h"
#include "log/MemoryPoolLog.h"
#include "pools/PoolManager.h"
#include "pools/PoolRouting.h"
#include "support/Text.h"

namespace zindle {
namespace {

// Blocks of the run-time heap are aligned like those of every method: alignof(max_align_t) on
// 64-bit targets, 8 on 32-bit Windows.
constexpr std::size_t kCrtAlignment = platform::kBlockAlignment;
// A kind no pool reports: the request failed before any pool was asked.
constexpr PoolKind kPoolKindUnset = 0xFFFFFFFFu;

// Contexts outside 0..129 (negative ones included) are counted as unknown memory.
ContextId CountedContext(ContextId contextId) {
    return contextId >= 0 && static_cast<std::uint32_t>(contextId) < kContextCount
               ? contextId
               : kUnknownContext;
}

AllocationMethod MethodFromSetting(std::int32_t mode) {
    return mode == kMethodCrtHeap || mode == kMethodPrivateHeap ? mode : kMethodCustom;
}

}  // namespace

MemoryManager::MemoryManager(MemoryLog& log)
    : method(MethodFromSetting(log.AllocationMode)),
      logging(log.EnableLogging),
      privateHeap(nullptr),
      poolManager(nullptr),
      memoryLog(log),
      poolLog(nullptr) {}

MemoryManager::~MemoryManager() = default;

MemoryManager* MemoryManager::Create(MemoryLog& log) {
    auto* manager = new (std::nothrow) MemoryManager(log);
    if (manager == nullptr)
        return nullptr;
    if (manager->method != kMethodCustom && !manager->MakeHeapCounters()) {
        delete manager;
        return nullptr;
    }
    if (manager->method == kMethodPrivateHeap) {
        manager->privateHeap = platform::CreatePrivateHeap();
        if (manager->privateHeap == nullptr) {
            delete manager;
            return nullptr;
        }
    } else if (manager->method == kMethodCustom) {
        // Without its pool manager the custom method could serve nothing; a manager that
        // answers every request with a failure is better told apart as no manager at all.
        // The log file is only ever open while logging is on; without it the pool manager
        // need not format lines that would be dropped.
        if (manager->logging)
            manager->poolLog = new (std::nothrow) MemoryPoolLog(log);
        if (!manager->logging || manager->poolLog != nullptr)
            manager->poolManager = PoolManager::Create(manager->poolLog, kContextCount);
        if (manager->poolManager == nullptr) {
            delete manager->poolLog;
            delete manager;
            return nullptr;
        }
    }
    return manager;
}

void MemoryManager::Destroy() {
    if (privateHeap != nullptr) {
        platform::DestroyPrivateHeap(privateHeap);
        privateHeap = nullptr;
    }
    if (poolManager != nullptr) {
        poolManager->Destroy();
        poolManager = nullptr;
    }
    delete poolLog;
    delete this;
}

bool MemoryManager::MakeHeapCounters() {
    return counters.Make(kHeapShards, kContextCount);
}

std::uint32_t MemoryManager::HeapShardOfThread() {
    // Threads' stacks lie apart by a stack's size (1 MB or 8 MB by default) and a thread stays
    // within one megabyte of its stack: the megabyte's number, folded so that stacks 1 MB or
    // 8 MB apart fall in different shards. Two threads that share a shard only share its lock,
    // and a thread that moves to another shard is still counted once: the sums cover them all.
    const int here = 0;
    const std::uintptr_t megabyte = reinterpret_cast<std::uintptr_t>(&here) >> 20;
    return static_cast<std::uint32_t>((megabyte ^ (megabyte >> kHeapShardBits)) &
                                      (kHeapShards - 1));
}

void MemoryManager::LockAll() {
    for (HeapShard& shard : heapShards)
        shard.lock.Enter();
    if (poolManager != nullptr)
        poolManager->LockAll();
    if (privateHeap != nullptr)
        platform::PrivateHeapLockAll(privateHeap);
}

void MemoryManager::UnlockAll() {
    if (privateHeap != nullptr)
        platform::PrivateHeapUnlockAll(privateHeap);
    if (poolManager != nullptr)
        poolManager->UnlockAll();
    for (HeapShard& shard : heapShards)
        shard.lock.Leave();
}

void MemoryManager::CountAllocation(ContextId contextId, std::uint32_t size) {
    const std::uint32_t shard = HeapShardOfThread();
    platform::ScopedLock guard(heapShards[shard].lock);
    counters.CountAllocation(counters.Shard(shard), static_cast<std::uint32_t>(contextId), size);
}

void MemoryManager::CountRelease(ContextId contextId, std::uint64_t length) {
    const std::uint32_t shard = HeapShardOfThread();
    platform::ScopedLock guard(heapShards[shard].lock);
    counters.CountRelease(counters.Shard(shard), static_cast<std::uint32_t>(contextId), length);
}

void* MemoryManager::Allocate(std::uint32_t size, ContextId contextId, std::uint32_t /*reserved*/,
                              const char* file, std::int32_t line, const ClientView* view) {
    if (size == 0)
        return nullptr;
    const ContextId counted = CountedContext(contextId);

    void* block = nullptr;
    PoolKind kind = kPoolKindUnset;
    switch (method) {
        case kMethodCrtHeap:
            block = platform::AlignedAllocate(size, kCrtAlignment);
            break;
        case kMethodPrivateHeap:
            block = platform::PrivateHeapAllocate(privateHeap, size);
            break;
        default: {
            // Counted by the pool manager inside its critical section: one lock per request.
            block = poolManager->Allocate(size, &kind, static_cast<std::uint32_t>(counted));
            break;
        }
    }

    // Clients set the flag in the interface object at any time, from any thread.
    if (block != nullptr &&
        std::atomic_ref<bool>(memoryLog.ZeroFillAllocations).load(std::memory_order_relaxed)) {
        std::memset(block, 0, size);
    }

    if (method != kMethodCustom)
        CountAllocation(counted, size);

    if (logging) {
        const auto address =
            view != nullptr && block != nullptr ? view->AddressIn(block) : AddressValue(block);
        const unsigned length = view != nullptr ? view->size : size;
        const auto context = static_cast<std::uint32_t>(counted);
        if (method == kMethodCustom) {
            const char* code = PoolKindCode(kind);
            if (file != nullptr)
                memoryLog.WriteContextLine(
                    context, "ALLOCATE  addr=0x%08" PRIXPTR ", length=%-8u Pool=%-2s [%s, %d]",
                    address, length, code, file, line);
            else
                memoryLog.WriteContextLine(context,
                                           "ALLOCATE  addr=0x%08" PRIXPTR ", length=%-8u Pool=%-2s",
                                           address, length, code);
        } else if (file != nullptr) {
            memoryLog.WriteContextLine(context,
                                       "ALLOCATE  addr=0x%08" PRIXPTR ", length=%-8u [%s, %d]",
                                       address, length, file, line);
        } else {
            memoryLog.WriteContextLine(context, "ALLOCATE  addr=0x%08" PRIXPTR ", length=%-8u",
                                       address, length);
        }
    }
    return block;
}

bool MemoryManager::Release(void* block, ContextId contextId, std::uint32_t /*reserved*/,
                            const char* file, std::int32_t line, const ClientView* view) {
    if (block == nullptr)
        return false;
    const ContextId counted = CountedContext(contextId);

    bool result = true;
    std::uint32_t length = 0;
    bool releaseCounted = false;
    switch (method) {
        case kMethodCrtHeap:
            result = platform::AlignedFree(block, kCrtAlignment);
            releaseCounted = result;
            break;
        case kMethodPrivateHeap: {
            // The heap is asked for the size only when the log line will show it.
            if (logging) {
                const std::size_t size = platform::PrivateHeapSize(privateHeap, block);
                if (size == platform::kInvalidSize) {
                    result = false;
                } else {
                    length = static_cast<std::uint32_t>(size);
                }
            }
            const bool freed = platform::PrivateHeapFree(privateHeap, block);
            if (!freed)
                result = false;
            releaseCounted = freed && result;
            break;
        }
        default: {
            result = poolManager->Release(block, &length, static_cast<std::uint32_t>(counted));
            break;
        }
    }

    if (view != nullptr && method != kMethodCustom)
        length = view->counted;
    if (releaseCounted)
        CountRelease(counted, length);

    if (logging) {
        const auto address = view != nullptr ? view->AddressIn(block) : AddressValue(block);
        const unsigned shown = view != nullptr ? view->size : length;
        const auto context = static_cast<std::uint32_t>(counted);
        if (file == nullptr) {
            memoryLog.WriteContextLine(context, "RELEASE   addr=0x%08" PRIXPTR ", length=%-8u",
                                       address, shown);
        } else if (method == kMethodCustom) {
            // Seven blanks where the ALLOCATE line has its pool field, so that the bracket
            // with file and line falls in the same column in both lines.
            memoryLog.WriteContextLine(context,
                                       "RELEASE   addr=0x%08" PRIXPTR ", length=%-8u %7s [%s, %d]",
                                       address, shown, " ", file, line);
        } else {
            memoryLog.WriteContextLine(context,
                                       "RELEASE   addr=0x%08" PRIXPTR ", length=%-8u [%s, %d]",
                                       address, shown, file, line);
        }
    }
    return result;
}

bool MemoryManager::QuerySize(void* block, std::uint32_t* size) {
    std::uint32_t ignored = 0;
    if (size == nullptr)
        size = &ignored;
    *size = 0;
    if (block == nullptr)
        return false;
    switch (method) {
        case kMethodCrtHeap: {
            const std::size_t known = platform::AlignedSize(block, kCrtAlignment);
            if (known == platform::kInvalidSize)
                return false;
            *size = static_cast<std::uint32_t>(known);
            return true;
        }
        case kMethodPrivateHeap: {
            const std::size_t known = platform::PrivateHeapSize(privateHeap, block);
            if (known == platform::kInvalidSize)
                return false;
            *size = static_cast<std::uint32_t>(known);
            return true;
        }
        default:
            return poolManager->QuerySize(block, size);
    }
}

void* MemoryManager::Resize(void* block, ResizeSizes& sizes, ContextId contextId, const char* file,
                            std::int32_t line, const ClientView* view) {
    if (block == nullptr || sizes.least == 0 || method != kMethodCustom)
        return nullptr;
    const ContextId counted = CountedContext(contextId);
    void* resized = poolManager->Resize(block, sizes, static_cast<std::uint32_t>(counted));
    if (resized == nullptr)
        return nullptr;
    const std::uint32_t oldSize = sizes.oldSize;
    const std::uint32_t size = sizes.newSize;
    if (size > oldSize &&
        std::atomic_ref<bool>(memoryLog.ZeroFillAllocations).load(std::memory_order_relaxed)) {
        std::memset(static_cast<unsigned char*>(resized) + oldSize, 0, size - oldSize);
    }
    if (logging) {
        // The pair a move would have written, so that the log's blocks stay matched.
        const char* code = PoolKindCode(RouteRequest(size).kind);
        const auto context = static_cast<std::uint32_t>(counted);
        const std::uintptr_t from = view != nullptr ? view->AddressIn(block) : AddressValue(block);
        const std::uintptr_t to =
            view != nullptr ? view->AddressIn(resized) : AddressValue(resized);
        const unsigned before = view != nullptr ? view->oldSize : oldSize;
        const unsigned after = view != nullptr ? view->size : size;
        if (file != nullptr) {
            memoryLog.WriteContextLine(context,
                                       "RELEASE   addr=0x%08" PRIXPTR ", length=%-8u %7s [%s, %d]",
                                       from, before, " ", file, line);
            memoryLog.WriteContextLine(
                context, "ALLOCATE  addr=0x%08" PRIXPTR ", length=%-8u Pool=%-2s [%s, %d]", to,
                after, code, file, line);
        } else {
            memoryLog.WriteContextLine(context, "RELEASE   addr=0x%08" PRIXPTR ", length=%-8u",
                                       from, before);
            memoryLog.WriteContextLine(
                context, "ALLOCATE  addr=0x%08" PRIXPTR ", length=%-8u Pool=%-2s", to, after, code);
        }
    }
    return resized;
}

bool MemoryManager::OwnsLiveBlock(const void* address) {
    switch (method) {
        case kMethodCustom:
            return poolManager->OwnsLiveBlock(address);
        case kMethodPrivateHeap:
            return platform::PrivateHeapContains(privateHeap, address);
        default:
            return false;
    }
}

bool MemoryManager::HoldsPooledAddress(const void* address) const {
    return method == kMethodCustom && poolManager->HoldsPooledAddress(address);
}

void MemoryManager::TakeStatistics(StatisticsSnapshot& out, PoolStatistics& poolsOut) {
    out.method = method;
    if (method != kMethodCustom) {
        for (HeapShard& shard : heapShards)
            shard.lock.Enter();
        counters.Sum(out.contexts);
        for (HeapShard& shard : heapShards)
            shard.lock.Leave();
        return;
    }
    // In custom mode the pool manager counts, and sums its counters in the same hold of its
    // locks as the pool figures.
    poolManager->GetPoolStatistics(poolsOut, out.contexts);
}

}  // namespace zindle
