// The common base of the three pool kinds: the guard words that frame every pooled block,
// the counters the memory report prints, and the operations the pool manager drives.
//
// A pool takes no lock and writes no message; the pool manager makes one thread at a time its
// writer (the pool's owner) and turns results into log lines. Other threads may read the
// words they need to release or query a block, and the counts, while the owner writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/target.h"
#include "support/Inline.h"
#include "support/RelaxedWord.h"

namespace zindle {

// The answer of a pool's Release and QuerySize. The numbers are part of the contract.
enum class PoolResult : std::uint32_t {
    Intact = 0,     // a live block of this pool with both guards whole
    Corrupt = 1,    // inside this pool's region but not a sound live block
    NotInPool = 2,  // not this pool's; ask the next one
};

// Which guard of a block a check found damaged.
enum class GuardDamage : std::uint32_t {
    None = 0,
    Head = 1,
    Tail = 2,
    Both = Head | Tail,
};

// Pool objects are aligned to this, so that an index can keep a few bits of its own beside a
// pool's address, and so that no two pools (of different threads' owners) share a cache line.
inline constexpr std::size_t kPoolObjectAlignment = 64;

class alignas(kPoolObjectAlignment) MemoryPool {
  public:
    static constexpr std::uint32_t kHeadGuardWord = 0xCECECECEu;
    static constexpr std::uint32_t kTailGuardWord = 0xDEDEDEDEu;
    // Bytes of each guard; a block costs its size plus two of them.
    static constexpr std::uint32_t kGuardSize = 8;
    static constexpr std::uint32_t kGuardOverhead = 2 * kGuardSize;
    // Slots begin this far into a pool's mapping, so that the caller's bytes, one guard past
    // a slot start, fall on the block alignment (every slot size is a multiple of it).
    // Offsets from the region start (the first slot) are those of a slot-aligned region.
    static constexpr std::uint32_t kSlotBaseOffset = static_cast<std::uint32_t>(
        (platform::kBlockAlignment - kGuardSize % platform::kBlockAlignment) %
        platform::kBlockAlignment);

    MemoryPool();
    virtual ~MemoryPool();
    // Pools are allocated at kPoolObjectAlignment whatever the run-time's plain allocator
    // gives: on 32-bit Windows it gives 8 bytes where the compiler assumes 16.
    static void* operator new(std::size_t size);
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
    static void operator delete(void* pointer) noexcept;
    MemoryPool(const MemoryPool&) = delete;
    MemoryPool& operator=(const MemoryPool&) = delete;

    // A pointer to `size` usable bytes, or null.
    virtual void* Allocate(std::uint32_t size) = 0;
    // Takes a block back; `size` receives its requested size where the kind says so.
    virtual PoolResult Release(void* pointer, std::uint32_t* size) = 0;

    std::uint32_t RegionSize() const { return regionSize; }
    std::uint32_t SlotsUsed() const { return LoadRelaxed(slotsUsed); }
    std::uint32_t SlotSize() const { return slotSize; }
    std::uint32_t BytesUsed() const { return LoadRelaxed(bytesUsed); }
    // The first slot of a fixed-size or variable-size pool's region.
    const unsigned char* RegionStart() const { return regionStart; }

  protected:
    friend void DestroyRegionPool(MemoryPool* pool);

    // The owner changes the counts; the statistics read them from any thread.
    ZINDLE_ALWAYS_INLINE void SetUsage(std::uint32_t slots, std::uint32_t bytes) {
        StoreRelaxed(slotsUsed, slots);
        StoreRelaxed(bytesUsed, bytes);
    }
    // A size query of a kind whose LocateBlock finds a live block, its requested size and
    // whether both its guards are whole.
    template <typename Pool>
    static PoolResult QueryBlock(const Pool& pool, const void* pointer, std::uint32_t* size) {
        std::uint32_t slot = 0;
        bool whole = false;
        const PoolResult located = pool.LocateBlock(pointer, &slot, size, &whole);
        if (located != PoolResult::Intact)
            return located;
        return whole ? PoolResult::Intact : PoolResult::Corrupt;
    }
    // The first slot of a fresh mapping that holds `regionSize` bytes of slots from
    // kSlotBaseOffset on, or null.
    static unsigned char* CommitSlotRegion(std::uint32_t regionSize);
    // Returns the mapping of a region from CommitSlotRegion whole.
    static void ReleaseSlotRegion(unsigned char* regionStart, std::uint32_t regionSize);
    ZINDLE_ALWAYS_INLINE static std::uint64_t GuardWord(const void* guard) {
        static_assert(kGuardSize == sizeof(std::uint64_t), "a guard is one 64-bit word");
        std::uint64_t word;
        std::memcpy(&word, guard, sizeof word);
        return word;
    }
    // Writes the head guard at `blockStart` and the tail guard right after `size` caller bytes.
    // Inline, as every pooled request writes and checks them: each is one word's move.
    ZINDLE_ALWAYS_INLINE void WriteGuards(unsigned char* blockStart, std::uint32_t size) const {
        std::memcpy(blockStart, headGuard, kGuardSize);
        std::memcpy(blockStart + kGuardSize + size, tailGuard, kGuardSize);
    }
    // Moves the tail guard of a block resized to `size` caller bytes.
    void WriteTailGuard(unsigned char* blockStart, std::uint32_t size) const {
        std::memcpy(blockStart + kGuardSize + size, tailGuard, kGuardSize);
    }
    // Whether both guards of the block whose caller bytes are `size` long are whole: one
    // test of both words, for the paths that only ask whether.
    ZINDLE_ALWAYS_INLINE bool BothGuardsWhole(const unsigned char* blockStart,
                                              std::uint32_t size) const {
        return ((GuardWord(blockStart) ^ GuardWord(headGuard)) |
                (GuardWord(blockStart + kGuardSize + size) ^ GuardWord(tailGuard))) == 0;
    }
    // Checks both guards of the block whose caller bytes are `size` long, each as one word.
    ZINDLE_ALWAYS_INLINE GuardDamage CheckGuards(const unsigned char* blockStart,
                                                 std::uint32_t size) const {
        std::uint32_t damage = 0;
        if (GuardWord(blockStart) != GuardWord(headGuard))
            damage |= static_cast<std::uint32_t>(GuardDamage::Head);
        if (GuardWord(blockStart + kGuardSize + size) != GuardWord(tailGuard))
            damage |= static_cast<std::uint32_t>(GuardDamage::Tail);
        return static_cast<GuardDamage>(damage);
    }

    unsigned char* regionStart = nullptr;
    std::uint32_t headGuard[2];
    std::uint32_t tailGuard[2];
    std::uint32_t regionSize;
    std::uint32_t slotsUsed;
    std::uint32_t slotSize;
    std::uint32_t bytesUsed;
};

// Returns a fixed-size or variable-size pool's region to the system, then deletes the pool.
void DestroyRegionPool(MemoryPool* pool);

static_assert((MemoryPool::kSlotBaseOffset + MemoryPool::kGuardSize) % platform::kBlockAlignment ==
                  0,
              "a block starts one guard past a slot start");

}  // namespace zindle
