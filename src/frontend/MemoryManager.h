// The single object behind the allocation exports: serves each request by the method chosen
// at creation, keeps the per-context statistics, zero-fills on request and writes the
// ALLOCATE and RELEASE lines of the log.
#pragma once

#include <cstdint>

#include "frontend/ContextStats.h"
#include "platform/platform.h"
#include "platform/thread_annotations.h"
#include "pools/PoolStatistics.h"

namespace zindle {

class MemoryLog;
class MemoryPoolLog;
class PoolManager;

class MemoryManager {
  public:
    // A manager for the method and logging flag that `log` holds now, or null when the
    // private heap cannot be created. The manager keeps `log` for its lines and settings.
    static MemoryManager* Create(MemoryLog& log);
    void Destroy();

    void* Allocate(std::uint32_t size, ContextId contextId, std::uint32_t reserved,
                   const char* file, std::int32_t line);
    bool Release(void* block, ContextId contextId, std::uint32_t reserved, const char* file,
                 std::int32_t line);
    bool QuerySize(void* block, std::uint32_t* size);
    // One consistent copy of the statistics and, in custom mode, of the pool figures.
    void TakeStatistics(StatisticsSnapshot& out, PoolStatistics& poolsOut) ZINDLE_EXCLUDES(lock);

    AllocationMethod Method() const { return method; }

    // Takes every lock the manager's requests take (this manager's, then the pools' or the
    // private heap's), so that a fork finds none of them held; UnlockAll lets them go.
    void LockAll() ZINDLE_NO_THREAD_SAFETY_ANALYSIS;
    void UnlockAll() ZINDLE_NO_THREAD_SAFETY_ANALYSIS;

  private:
    explicit MemoryManager(MemoryLog& log);
    ~MemoryManager();

    void CountAllocation(ContextId contextId, std::uint32_t size) ZINDLE_EXCLUDES(lock);
    void CountRelease(ContextId contextId, std::uint64_t length) ZINDLE_EXCLUDES(lock);

    AllocationMethod method;
    bool logging;
    platform::PrivateHeap* privateHeap;
    PoolManager* poolManager;
    // Guards `statistics` for the heap methods. In custom mode the pool manager keeps the
    // counters instead, inside its critical sections.
    platform::RecursiveLock lock;
    StatisticsSnapshot statistics ZINDLE_GUARDED_BY(lock);
    MemoryLog& memoryLog;
    MemoryPoolLog* poolLog;
};

}  // namespace zindle
