// The private heap of a system that has none of its own (Linux; Windows has HeapCreate): a
// heap inside regions of its own, taken from the platform's region primitives.
//
// Small blocks come from chunks, mappings aligned to their size and cut into spans; each span
// serves one size class, whose free blocks are kept on that class's free list. Larger blocks
// get a mapping each. Every mapping is recorded in the heap's region table, sorted by
// address, so that a release or size query first finds the region that holds the pointer:
// a pointer in none of them is foreign and answered false without its memory being read.
// Within a chunk a pointer must also fall where its span's class puts a block and find that
// block's header marked live. Destroying the heap unmaps every region, whatever is still live.
//
// A released large block's mapping is kept for reuse while the kept ones stay few and small
// enough; it stays in the region table, its header no longer marked live.
//
// Each block starts with a header of 16 bytes (the requested size, or the free-list link,
// and the live mark), so every block handed out is aligned like the largest scalar.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/Check.h"
#include "platform/native.h"

namespace zindle::platform {
namespace {

constexpr std::size_t kBlockAlignment = alignof(std::max_align_t);
constexpr std::uint32_t kLiveMark = 0x4C495645u;

struct alignas(kBlockAlignment) BlockHeader {
    union {
        std::size_t size;   // while live: the size asked for
        BlockHeader* next;  // while free: the next free block of the class
    };
    std::uint32_t mark;  // kLiveMark while live
};
constexpr std::size_t kHeaderSize = sizeof(BlockHeader);
static_assert(kHeaderSize == 16, "headers keep blocks at 16-byte alignment");

// Block sizes (header included): steps of 16 up to 256, then four steps per doubling.
constexpr std::size_t kSmallStep = 16;
constexpr std::size_t kSmallLimit = 256;
constexpr std::size_t kLargestClassBlock = 65536;
constexpr std::size_t kClassCount = [] {
    std::size_t count = 0;
    for (std::size_t size = 2 * kSmallStep; size <= kSmallLimit; size += kSmallStep)
        ++count;
    for (std::size_t base = kSmallLimit; base < kLargestClassBlock; base *= 2)
        count += 4;
    return count;
}();
struct ClassTable {
    std::uint32_t blockSize[kClassCount];
    // The class of a block of b bytes (header included) is entry (b + 15) / 16.
    std::uint8_t classBySteps[kLargestClassBlock / kSmallStep + 1];
};
constexpr ClassTable kClasses = [] {
    ClassTable table{};
    std::size_t index = 0;
    for (std::size_t size = 2 * kSmallStep; size <= kSmallLimit; size += kSmallStep)
        table.blockSize[index++] = static_cast<std::uint32_t>(size);
    for (std::size_t base = kSmallLimit; base < kLargestClassBlock; base *= 2) {
        for (std::size_t quarter = 1; quarter <= 4; ++quarter)
            table.blockSize[index++] = static_cast<std::uint32_t>(base + base / 4 * quarter);
    }
    std::size_t cls = 0;
    for (std::size_t step = 0; step <= kLargestClassBlock / kSmallStep; ++step) {
        while (table.blockSize[cls] < step * kSmallStep)
            ++cls;
        table.classBySteps[step] = static_cast<std::uint8_t>(cls);
    }
    return table;
}();
static_assert(kClassCount < 0xFF, "class indexes fit a byte");
static_assert(kClasses.blockSize[kClassCount - 1] == kLargestClassBlock, "classes end at 64 KB");

// A chunk is aligned to its size; its first span holds only the chunk's span table.
constexpr std::size_t kSpanSize = std::size_t{256} << 10;
constexpr std::size_t kChunkSize = std::size_t{8} << 20;
constexpr std::size_t kSpansPerChunk = kChunkSize / kSpanSize;
constexpr std::uint8_t kNoClass = 0xFF;

// Released large mappings kept for reuse: how many and how many bytes at most. A kept
// mapping serves a request that needs at least half of it.
constexpr std::size_t kSpareSlots = 32;
constexpr std::size_t kSpareBytes = std::size_t{64} << 20;

struct ChunkHeader {
    std::uint8_t spanClass[kSpansPerChunk];  // kNoClass for a span not handed out
    std::uint32_t spansUsed;
};

struct Region {
    std::uintptr_t base;
    std::size_t size;
    bool chunk;  // else one large block, whose header is at base
};

// The class that is filling a span: where its next fresh block starts and ends.
struct ClassState {
    BlockHeader* freeList = nullptr;
    std::uintptr_t fresh = 0;
    std::uintptr_t freshEnd = 0;
};

std::size_t PageRound(std::size_t size) {
    const std::size_t page = PageSize();
    return (size + page - 1) / page * page;
}

}  // namespace

struct PrivateHeap {
    Lock lock;
    ClassState classes[kClassCount];
    ChunkHeader* filling = nullptr;  // the chunk new spans come from
    // Sorted by base; in a mapping of its own, regrown by doubling.
    Region* regions = nullptr;
    std::size_t regionCount = 0;
    std::size_t regionCapacity = 0;
    // Large mappings that hold no live block, by base.
    std::uintptr_t spareBase[kSpareSlots] = {};
    std::size_t spareSize[kSpareSlots] = {};
    std::size_t spareCount = 0;
    std::size_t spareBytes = 0;

    // A kept mapping of `mapped` to 2 x `mapped` bytes, taken off the spare list; null when
    // none fits.
    BlockHeader* TakeSpare(std::size_t mapped) {
        std::size_t best = spareCount;
        for (std::size_t i = 0; i < spareCount; ++i) {
            if (spareSize[i] >= mapped && spareSize[i] / 2 <= mapped &&
                (best == spareCount || spareSize[i] < spareSize[best])) {
                best = i;
            }
        }
        if (best == spareCount)
            return nullptr;
        auto* header = reinterpret_cast<BlockHeader*>(spareBase[best]);
        spareBytes -= spareSize[best];
        --spareCount;
        spareBase[best] = spareBase[spareCount];
        spareSize[best] = spareSize[spareCount];
        return header;
    }

    // Keeps a released large mapping when there is room for it.
    bool KeepSpare(const Region& region) {
        if (spareCount == kSpareSlots || spareBytes + region.size > kSpareBytes)
            return false;
        spareBase[spareCount] = region.base;
        spareSize[spareCount] = region.size;
        ++spareCount;
        spareBytes += region.size;
        reinterpret_cast<BlockHeader*>(region.base)->mark = 0;
        return true;
    }

    // The region that holds `address`, or null.
    const Region* RegionOf(std::uintptr_t address) const {
        const Region* end = regions + regionCount;
        const Region* after = std::upper_bound(
            static_cast<const Region*>(regions), end, address,
            [](std::uintptr_t value, const Region& region) { return value < region.base; });
        if (after == regions)
            return nullptr;
        const Region* region = after - 1;
        return address - region->base < region->size ? region : nullptr;
    }

    bool AddRegion(Region region) {
        if (regionCount == regionCapacity) {
            const std::size_t capacity =
                regionCapacity == 0 ? PageSize() / sizeof(Region) : 2 * regionCapacity;
            auto* grown = static_cast<Region*>(CommitTableRegion(capacity * sizeof(Region)));
            if (grown == nullptr)
                return false;
            if (regions != nullptr) {
                std::memcpy(grown, regions, regionCount * sizeof(Region));
                ReleaseRegion(regions, regionCapacity * sizeof(Region));
            }
            regions = grown;
            regionCapacity = capacity;
        }
        Region* end = regions + regionCount;
        Region* at = std::upper_bound(
            regions, end, region.base,
            [](std::uintptr_t value, const Region& entry) { return value < entry.base; });
        std::memmove(at + 1, at, static_cast<std::size_t>(end - at) * sizeof(Region));
        *at = region;
        ++regionCount;
        ZINDLE_DCHECK(at == regions || at[-1].base + at[-1].size <= at->base, "private heap",
                      "a new region overlaps the one before it");
        ZINDLE_DCHECK(at + 1 == regions + regionCount || at->base + at->size <= at[1].base,
                      "private heap", "a new region overlaps the one after it");
        return true;
    }

    void RemoveRegion(const Region* region) {
        auto* at = const_cast<Region*>(region);
        std::memmove(at, at + 1,
                     static_cast<std::size_t>(regions + regionCount - at - 1) * sizeof(Region));
        --regionCount;
    }

    // The header of the live block that `block` is the start of, with the region that holds
    // it, or null.
    BlockHeader* LiveHeader(const void* block, const Region** holder) const {
        const auto address = reinterpret_cast<std::uintptr_t>(block);
        const Region* region = RegionOf(address);
        if (region == nullptr || address - region->base < kHeaderSize)
            return nullptr;
        const std::uintptr_t start = address - kHeaderSize;
        if (region->chunk) {
            const std::size_t span = (start - region->base) / kSpanSize;
            const std::uint8_t cls =
                reinterpret_cast<const ChunkHeader*>(region->base)->spanClass[span];
            if (span == 0 || cls == kNoClass)
                return nullptr;
            const std::uintptr_t spanStart = region->base + span * kSpanSize;
            if ((start - spanStart) % kClasses.blockSize[cls] != 0)
                return nullptr;
        } else if (start != region->base) {
            return nullptr;
        }
        auto* header = reinterpret_cast<BlockHeader*>(start);
        if (header->mark != kLiveMark)
            return nullptr;
        *holder = region;
        return header;
    }

    // Whether `address` lies in a live block, header included.
    bool ContainsLive(const void* address) const {
        const auto value = reinterpret_cast<std::uintptr_t>(address);
        const Region* region = RegionOf(value);
        if (region == nullptr)
            return false;
        std::uintptr_t start = region->base;
        if (region->chunk) {
            const std::size_t span = (value - region->base) / kSpanSize;
            const std::uint8_t cls =
                reinterpret_cast<const ChunkHeader*>(region->base)->spanClass[span];
            if (span == 0 || cls == kNoClass)
                return false;
            const std::uintptr_t spanStart = region->base + span * kSpanSize;
            const std::size_t blockSize = kClasses.blockSize[cls];
            start = spanStart + (value - spanStart) / blockSize * blockSize;
            if (start + blockSize > spanStart + kSpanSize)
                return false;  // the span's tail, too short for a block
        }
        return reinterpret_cast<const BlockHeader*>(start)->mark == kLiveMark;
    }

    // A fresh span for class `cls`; false when no chunk can be mapped.
    bool NewSpan(std::size_t cls) {
        if (filling == nullptr || filling->spansUsed == kSpansPerChunk) {
            auto* chunk = static_cast<ChunkHeader*>(CommitAlignedRegion(kChunkSize));
            if (chunk == nullptr)
                return false;
            if (!AddRegion({reinterpret_cast<std::uintptr_t>(chunk), kChunkSize, true})) {
                ReleaseRegion(chunk, kChunkSize);
                return false;
            }
            std::memset(chunk->spanClass, kNoClass, sizeof chunk->spanClass);
            chunk->spansUsed = 1;  // the first span holds this header
            filling = chunk;
        }
        const std::uint32_t span = filling->spansUsed++;
        filling->spanClass[span] = static_cast<std::uint8_t>(cls);
        ClassState& state = classes[cls];
        state.fresh = reinterpret_cast<std::uintptr_t>(filling) + span * kSpanSize;
        state.freshEnd = state.fresh + kSpanSize;
        return true;
    }

    BlockHeader* TakeSmall(std::size_t total) {
        const std::size_t cls = kClasses.classBySteps[(total + kSmallStep - 1) / kSmallStep];
        ClassState& state = classes[cls];
        if (BlockHeader* header = state.freeList) {
            ZINDLE_DCHECK(header->mark != kLiveMark, "private heap",
                          "a block on a free list is marked live");
            state.freeList = header->next;
            return header;
        }
        const std::size_t blockSize = kClasses.blockSize[cls];
        if (state.freshEnd - state.fresh < blockSize && !NewSpan(cls))
            return nullptr;
        auto* header = reinterpret_cast<BlockHeader*>(state.fresh);
        state.fresh += blockSize;
        return header;
    }

    // Puts a small block back on its class's list; the chunk region is known to hold it.
    void GiveSmall(BlockHeader* header, const Region& region) {
        const auto start = reinterpret_cast<std::uintptr_t>(header);
        const std::size_t span = (start - region.base) / kSpanSize;
        const std::uint8_t cls = reinterpret_cast<const ChunkHeader*>(region.base)->spanClass[span];
        ZINDLE_DCHECK(span != 0 && cls != kNoClass, "private heap",
                      "a released block lies in no span of a class");
        header->mark = 0;
        header->next = classes[cls].freeList;
        classes[cls].freeList = header;
    }
};

namespace native {

PrivateHeap* CreatePrivateHeap() {
    void* storage = CommitTableRegion(PageRound(sizeof(PrivateHeap)));
    return storage == nullptr ? nullptr : new (storage) PrivateHeap;
}

}  // namespace native

void DestroyPrivateHeap(PrivateHeap* heap) {
    if (heap == nullptr)
        return;
    for (std::size_t i = 0; i < heap->regionCount; ++i)
        ReleaseRegion(reinterpret_cast<void*>(heap->regions[i].base), heap->regions[i].size);
    if (heap->regions != nullptr)
        ReleaseRegion(heap->regions, heap->regionCapacity * sizeof(Region));
    heap->~PrivateHeap();
    ReleaseRegion(heap, PageRound(sizeof(PrivateHeap)));
}

void* PrivateHeapAllocate(PrivateHeap* heap, std::size_t size) {
    // Like HeapAlloc, a zero-byte request still yields a distinct block.
    if (size > kInvalidSize / 2)
        return nullptr;
    const std::size_t total = size + kHeaderSize;
    BlockHeader* header = nullptr;
    if (total <= kLargestClassBlock) {
        ScopedLock guard(heap->lock);
        header = heap->TakeSmall(total);
        if (header != nullptr) {
            header->size = size;
            header->mark = kLiveMark;
        }
    } else {
        const std::size_t mapped = PageRound(total);
        {
            ScopedLock guard(heap->lock);
            header = heap->TakeSpare(mapped);
            if (header != nullptr) {
                header->size = size;
                header->mark = kLiveMark;
                return reinterpret_cast<unsigned char*>(header) + kHeaderSize;
            }
        }
        // Mapped with the lock let go: the system call holds up no other caller.
        header = static_cast<BlockHeader*>(CommitTableRegion(mapped));
        if (header == nullptr)
            return nullptr;
        header->size = size;
        header->mark = kLiveMark;
        bool recorded = false;
        {
            ScopedLock guard(heap->lock);
            recorded = heap->AddRegion({reinterpret_cast<std::uintptr_t>(header), mapped, false});
        }
        if (!recorded) {
            ReleaseRegion(header, mapped);
            return nullptr;
        }
    }
    return header == nullptr ? nullptr : reinterpret_cast<unsigned char*>(header) + kHeaderSize;
}

bool PrivateHeapFree(PrivateHeap* heap, void* block) {
    void* unmap = nullptr;
    std::size_t unmapSize = 0;
    {
        ScopedLock guard(heap->lock);
        const Region* region = nullptr;
        BlockHeader* header = heap->LiveHeader(block, &region);
        if (header == nullptr)
            return false;
        if (region->chunk) {
            heap->GiveSmall(header, *region);
            return true;
        }
        if (heap->KeepSpare(*region))
            return true;
        unmap = header;
        unmapSize = region->size;
        heap->RemoveRegion(region);
    }
    ReleaseRegion(unmap, unmapSize);
    return true;
}

std::size_t PrivateHeapSize(PrivateHeap* heap, const void* block) {
    ScopedLock guard(heap->lock);
    const Region* region = nullptr;
    const BlockHeader* header = heap->LiveHeader(block, &region);
    return header == nullptr ? kInvalidSize : header->size;
}

void PrivateHeapLockAll(PrivateHeap* heap) ZINDLE_NO_THREAD_SAFETY_ANALYSIS {
    heap->lock.Enter();
}

void PrivateHeapUnlockAll(PrivateHeap* heap) ZINDLE_NO_THREAD_SAFETY_ANALYSIS {
    heap->lock.Leave();
}

bool PrivateHeapContains(PrivateHeap* heap, const void* address) {
    ScopedLock guard(heap->lock);
    return heap->ContainsLive(address);
}

}  // namespace zindle::platform
