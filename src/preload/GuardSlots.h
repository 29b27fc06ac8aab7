// The bookkeeping of guarded blocks (see GuardedBlocks.h), apart from the system calls that
// act on it: where each slot of the guarded region lies, where a block goes in its slot, the
// order in which slots serve again, and each slot's record of the block it holds or held.
//
// The region is a few tiers of slots one after the other, each tier of one slot size (16 KB
// of data pages, 256 KB, 4 MB), so that large blocks are guarded too and one range check
// still tells a guarded block. A slot is a run of data pages followed by one guard page that
// is never made accessible:
//
//   [ data page | ... | data page ][ guard page ][ data page | ...
//                 [header][caller's bytes][slack]^
//
// A block guarded at its end is placed as late in its data pages as its alignment lets it,
// so that a read or write past its end runs into the guard page (the few bytes of slack an
// alignment leaves carry the preload's slack pattern, checked on release), and only the
// pages from its header on are opened. A block guarded at its start begins its slot's second
// page, its header at the end of the first, which is read-only once the header is written: a
// write before the block (an underrun) faults there, and the pages after the block's last
// are left closed. Released, the whole slot is closed again and goes to the back of its
// tier's queue of free slots: the slot that serves next is the one released longest ago, so
// a stale pointer keeps faulting for as long as the other slots last.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "preload/BlockHeader.h"

namespace zindle::preload {

// The tiers, smallest first: data pages per slot (of 4 KB pages) and slots.
struct GuardTierShape {
    std::uint32_t dataPages;
    std::uint32_t slots;
};
inline constexpr std::uint32_t kGuardTiers = 3;
inline constexpr GuardTierShape kGuardTierShapes[kGuardTiers] = {{4, 4096}, {64, 512}, {1024, 16}};
inline constexpr std::uint32_t kGuardRecords = 4096 + 512 + 16;
static_assert(kGuardTierShapes[0].slots + kGuardTierShapes[1].slots + kGuardTierShapes[2].slots ==
                  kGuardRecords,
              "one record per slot");
// The small tier's, which the tests of one tier use.
inline constexpr std::uint32_t kGuardSlots = kGuardTierShapes[0].slots;
inline constexpr std::uint32_t kGuardDataPages = kGuardTierShapes[0].dataPages;
inline constexpr std::uint32_t kNoGuardSlot = 0xFFFFFFFFu;

// Which end of a block its slot guards: the end (a guard page right after it) or the start
// (a read-only page holding its header right before it).
enum class GuardSide : std::uint8_t { End, Start };

struct GuardLayout {
    std::uintptr_t base = 0;
    std::size_t page = 0;
    std::uint32_t dataPages = 0;
    std::uint32_t slots = 0;

    std::size_t SlotBytes() const { return (dataPages + std::size_t{1}) * page; }
    std::size_t TotalBytes() const { return SlotBytes() * slots; }
    std::uintptr_t SlotStart(std::uint32_t slot) const { return base + SlotBytes() * slot; }
    // Where the slot's guard page starts.
    std::uintptr_t DataEnd(std::uint32_t slot) const {
        return SlotStart(slot) + std::size_t{dataPages} * page;
    }
    bool Contains(std::uintptr_t address) const {
        return address - base < TotalBytes() && address >= base;
    }
    // kNoGuardSlot outside the region.
    std::uint32_t SlotOf(std::uintptr_t address) const {
        return Contains(address) ? static_cast<std::uint32_t>((address - base) / SlotBytes())
                                 : kNoGuardSlot;
    }
    // The largest block a slot takes at the minimum alignment, guarded at `side`.
    std::size_t LargestBlock(GuardSide side = GuardSide::End) const {
        return side == GuardSide::End ? std::size_t{dataPages} * page - kHeaderSize
                                      : (std::size_t{dataPages} - 1) * page;
    }
};

struct GuardPlacement {
    std::uintptr_t user = 0;      // the caller's first byte
    std::uintptr_t openFrom = 0;  // the first page to open: the one the header starts in
    std::size_t openBytes = 0;    // from there to the end of the block's last page
    std::uintptr_t end = 0;       // where the block's room ends: a closed page starts there
};

// Where a block of `size` bytes aligned to `alignment` (a power of two) goes in `slot`,
// guarded at `side`; false when it does not fit.
bool PlaceGuarded(const GuardLayout& layout, std::uint32_t slot, std::size_t size,
                  std::size_t alignment, GuardSide side, GuardPlacement* placement);

// The tiers laid out one after the other from `base`: which slot of which tier an address is
// in, each slot's record number (the tiers' slots counted on from the previous tier's), and
// the smallest tier a block fits.
struct GuardRegion {
    GuardLayout tiers[kGuardTiers];
    std::uint32_t firstRecord[kGuardTiers] = {};

    void Lay(std::uintptr_t base, std::size_t page);
    // The same tiers from another base: only their bases change.
    void MoveTo(std::uintptr_t base);
    std::uintptr_t Base() const { return tiers[0].base; }
    std::size_t TotalBytes() const {
        return tiers[kGuardTiers - 1].base + tiers[kGuardTiers - 1].TotalBytes() - tiers[0].base;
    }
    // kNoGuardSlot outside the region; else the record's number, and in `*tier` its tier.
    std::uint32_t RecordOf(std::uintptr_t address, std::uint32_t* tier) const;
    // The smallest tier whose slot takes the block, or kGuardTiers for none.
    std::uint32_t TierFor(std::size_t size, std::size_t alignment, GuardSide side) const;
};

// The free slots, the one released longest ago first. Not thread safe: its owner holds a lock
// around each call. Nothing here allocates: the ring is the caller's.
class GuardSlotQueue {
  public:
    // Every slot free, in their order in the region.
    void Reset(std::uint32_t* ring, std::uint32_t slots);
    // The slot that serves next, out of the queue; kNoGuardSlot when every slot is in use.
    std::uint32_t Take();
    // A slot released, to the back of the queue.
    void Put(std::uint32_t slot);
    std::uint32_t FreeCount() const { return count_; }

  private:
    std::uint32_t* ring_ = nullptr;
    std::uint32_t slots_ = 0;
    std::uint32_t first_ = 0;
    std::uint32_t count_ = 0;
};

enum GuardSlotState : std::uint8_t { kSlotUnused, kSlotLive, kSlotReleased };

// What a slot holds, kept outside the guarded pages so that a lookup never touches them. The
// caller's address and the state are read without a lock (written user first, state last);
// the header is a released block's, copied as it was when the block left.
struct GuardRecord {
    std::atomic<std::uintptr_t> user{0};
    std::atomic<std::uint8_t> state{kSlotUnused};
    // Written before the state says live, for as long as the block lives: which side is
    // guarded, and where its room ends.
    GuardSide side = GuardSide::End;
    std::uintptr_t end = 0;
    // What its allocation was counted as, to count its release the same: under the slot's
    // lock-free owner, the thread that holds the block.
    std::uint32_t context = 0;
    std::uint32_t counted = 0;
    BlockHeader released{};
};

// What `pointer` is to the slot whose record this is: its live block, its released one, or
// neither (no block's start, or a block the slot held before).
enum class GuardedUse { None, Live, Released };
inline GuardedUse UseOf(const GuardRecord& record, std::uintptr_t pointer) {
    const std::uint8_t state = record.state.load(std::memory_order_acquire);
    if (state == kSlotUnused || record.user.load(std::memory_order_relaxed) != pointer)
        return GuardedUse::None;
    return state == kSlotLive ? GuardedUse::Live : GuardedUse::Released;
}

// The countdown that picks about one allocation in `rate`, one per thread: the allocations
// before the next pick are drawn at random from rate / 2 + 1 to rate / 2 + rate, so that a
// program whose allocations repeat in a cycle is not sampled at one point of it only, and no
// thread's pick comes before its first rate / 2 allocations (a short program runs as it would
// unsampled).
struct SampleCountdown {
    std::int32_t remaining = 0;
    std::uint64_t state = 0;  // the random draw's; 0 until seeded
    bool warm = false;        // the first countdown has run down

    // Called once `remaining` has run down. `rate` 1 picks every call.
    std::int32_t Next(std::uint32_t rate) {
        if (rate <= 1)
            return 1;
        // xorshift64*: cheap and good enough to spread picks.
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        const std::uint64_t draw = (state * 0x2545F4914F6CDD1Du) >> 33;
        return static_cast<std::int32_t>(1 + rate / 2 + draw % rate);
    }
};

}  // namespace zindle::preload
