// The private heap method: blocks from a heap of the library's own, which keeps records of its
// live blocks and so tells a foreign pointer and whose an address is. A release counts the
// block's length only while the log shows it: the heap is asked for the size for the line.
#include "methods/Allocator.h"
#include "methods/HeapCounters.h"
#include "platform/platform.h"

namespace zindle {
namespace {

class PrivateHeapAllocator final : public Allocator {
  public:
    explicit PrivateHeapAllocator(bool logging) : logging(logging) {}

    bool Make(std::uint32_t contexts) {
        if (!counters.Make(contexts))
            return false;
        heap = platform::CreatePrivateHeap();
        return heap != nullptr;
    }

    void Destroy() override {
        if (heap != nullptr)
            platform::DestroyPrivateHeap(heap);
        this->~PrivateHeapAllocator();
    }

    void* Allocate(std::uint32_t size, std::uint32_t context, PoolKind* /*kind*/) override {
        void* block = platform::PrivateHeapAllocate(heap, size);
        counters.CountAllocation(context, size);
        return block;
    }

    bool Release(void* block, std::uint32_t context, std::uint32_t* length) override {
        *length = 0;
        bool result = true;
        if (logging) {
            const std::size_t size = platform::PrivateHeapSize(heap, block);
            if (size == platform::kInvalidSize)
                result = false;
            else
                *length = static_cast<std::uint32_t>(size);
        }
        // Freed even when the size could not be told, as the heap itself decides.
        if (!platform::PrivateHeapFree(heap, block))
            return false;
        if (result)
            counters.CountRelease(context, *length);
        return result;
    }

    bool QuerySize(void* block, std::uint32_t* size) override {
        const std::size_t known = platform::PrivateHeapSize(heap, block);
        if (known == platform::kInvalidSize)
            return false;
        *size = static_cast<std::uint32_t>(known);
        return true;
    }

    void* Resize(void*, ResizeSizes&, std::uint32_t, PoolKind*) override { return nullptr; }
    bool OwnsLiveBlock(const void* address) override {
        return platform::PrivateHeapContains(heap, address);
    }
    bool HoldsPooledAddress(const void*) const override { return false; }
    void LockAll() override {
        counters.LockAll();
        platform::PrivateHeapLockAll(heap);
    }
    void UnlockAll() override {
        platform::PrivateHeapUnlockAll(heap);
        counters.UnlockAll();
    }
    void TakeStatistics(UsageCounters* contexts, PoolStatistics&) override {
        counters.Sum(contexts);
    }

  private:
    const bool logging;
    platform::PrivateHeap* heap = nullptr;
    HeapCounters counters;
};

}  // namespace

Allocator* CreatePrivateHeapAllocator(const AllocatorSettings& settings, void* room) {
    static_assert(sizeof(PrivateHeapAllocator) <= kAllocatorRoom &&
                  alignof(PrivateHeapAllocator) <= kAllocatorAlignment);
    auto* allocator = new (room) PrivateHeapAllocator(settings.logging);
    if (!allocator->Make(settings.contexts)) {
        allocator->Destroy();
        return nullptr;
    }
    return allocator;
}

}  // namespace zindle
