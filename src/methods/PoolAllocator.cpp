// The custom method: the pools of the PoolManager, which count each request inside the
// critical section it holds anyway, write the pool events' lines, and resize in place.
#include "log/MemoryPoolLog.h"
#include "methods/Allocator.h"
#include "pools/PoolManager.h"
#include "pools/PoolRouting.h"

namespace zindle {
namespace {

class PoolAllocator final : public Allocator {
  public:
    PoolAllocator() = default;

    bool Make(const AllocatorSettings& settings) {
        // The log file is only ever open while logging is on; without it the pool manager
        // need not format lines that would be dropped.
        if (settings.logging) {
            poolLog = new (std::nothrow) MemoryPoolLog(settings.log);
            if (poolLog == nullptr)
                return false;
        }
        pools = PoolManager::Create(poolLog, settings.contexts);
        return pools != nullptr;
    }

    void Destroy() override {
        if (pools != nullptr)
            pools->Destroy();
        delete poolLog;
        this->~PoolAllocator();
    }

    void* Allocate(std::uint32_t size, std::uint32_t context, PoolKind* kind) override {
        return pools->Allocate(size, kind, context);
    }
    bool Release(void* block, std::uint32_t context, std::uint32_t* length) override {
        return pools->Release(block, length, context);
    }
    bool QuerySize(void* block, std::uint32_t* size) override {
        return pools->QuerySize(block, size);
    }
    void* Resize(void* block, ResizeSizes& sizes, std::uint32_t context, PoolKind* kind) override {
        void* resized = pools->Resize(block, sizes, context);
        if (resized != nullptr)
            *kind = RouteRequest(sizes.newSize).kind;
        return resized;
    }
    bool OwnsLiveBlock(const void* address) override { return pools->OwnsLiveBlock(address); }
    bool HoldsPooledAddress(const void* address) const override {
        return pools->HoldsPooledAddress(address);
    }
    void LockAll() override { pools->LockAll(); }
    void UnlockAll() override { pools->UnlockAll(); }
    // The counters are summed in the same hold of the pools' locks as the pool figures.
    void TakeStatistics(UsageCounters* contexts, PoolStatistics& poolsOut) override {
        pools->GetPoolStatistics(poolsOut, contexts);
    }

  private:
    MemoryPoolLog* poolLog = nullptr;
    PoolManager* pools = nullptr;
};

}  // namespace

// Without its pool manager the custom method could serve nothing; a manager that answers
// every request with a failure is better told apart as no manager at all.
Allocator* CreateCustomAllocator(const AllocatorSettings& settings, void* room) {
    static_assert(sizeof(PoolAllocator) <= kAllocatorRoom &&
                  alignof(PoolAllocator) <= kAllocatorAlignment);
    auto* allocator = new (room) PoolAllocator();
    if (!allocator->Make(settings)) {
        allocator->Destroy();
        return nullptr;
    }
    return allocator;
}

}  // namespace zindle
