// The C run-time heap method: blocks from the system allocator with the alignment of every
// method's blocks, each tagged so that a foreign pointer is refused. The heap keeps no records
// of its blocks, so it cannot tell whose an address is, and a release counts no length.
#include "methods/Allocator.h"
#include "methods/HeapCounters.h"
#include "platform/platform.h"

namespace zindle {
namespace {

// Blocks of the run-time heap are aligned like those of every method: alignof(max_align_t) on
// 64-bit targets, 8 on 32-bit Windows.
constexpr std::size_t kCrtAlignment = platform::kBlockAlignment;

class CrtHeapAllocator final : public Allocator {
  public:
    CrtHeapAllocator() = default;
    bool Make(std::uint32_t contexts) { return counters.Make(contexts); }

    void Destroy() override { this->~CrtHeapAllocator(); }

    void* Allocate(std::uint32_t size, std::uint32_t context, PoolKind* /*kind*/) override {
        void* block = platform::AlignedAllocate(size, kCrtAlignment);
        counters.CountAllocation(context, size);
        return block;
    }

    bool Release(void* block, std::uint32_t context, std::uint32_t* length) override {
        *length = 0;
        if (!platform::AlignedFree(block, kCrtAlignment))
            return false;
        counters.CountRelease(context, 0);
        return true;
    }

    bool QuerySize(void* block, std::uint32_t* size) override {
        const std::size_t known = platform::AlignedSize(block, kCrtAlignment);
        if (known == platform::kInvalidSize)
            return false;
        *size = static_cast<std::uint32_t>(known);
        return true;
    }

    void* Resize(void*, ResizeSizes&, std::uint32_t, PoolKind*) override { return nullptr; }
    bool OwnsLiveBlock(const void*) override { return false; }
    bool HoldsPooledAddress(const void*) const override { return false; }
    void LockAll() override { counters.LockAll(); }
    void UnlockAll() override { counters.UnlockAll(); }
    void TakeStatistics(UsageCounters* contexts, PoolStatistics&) override {
        counters.Sum(contexts);
    }

  private:
    HeapCounters counters;
};

}  // namespace

Allocator* CreateCrtHeapAllocator(const AllocatorSettings& settings, void* room) {
    static_assert(sizeof(CrtHeapAllocator) <= kAllocatorRoom &&
                  alignof(CrtHeapAllocator) <= kAllocatorAlignment);
    auto* allocator = new (room) CrtHeapAllocator();
    if (!allocator->Make(settings.contexts)) {
        allocator->Destroy();
        return nullptr;
    }
    return allocator;
}

}  // namespace zindle
