// Sampled guarded blocks: one allocation in N (ZINDLE_GUARD_SAMPLE, the launcher's
// --guard-sample; 1 guards every block that fits a slot, 0 none) of up to 16 KB, and one in
// N / 2 of the larger ones up to 4 MB (counted apart, as they are fewer), is
// served from a slot of pages of its own in a region reserved for them (see GuardSlots.h),
// with a guard page right after it, or (every other one, or as ZINDLE_GUARD_SIDE says) a
// read-only page holding its header right before it. On release the slot's pages are made
// inaccessible and stay so until every other free slot of its size has served: a read or
// write of the block after its release, past its end, or a write before its start, faults at
// once, and the fault handler names the block, its module and its sites (FaultReport.h).
//
// A guarded block carries the preload's header like any other and follows its rules (its
// checks, sites, family, resize and size query); only its memory is not the core's, so it is
// counted here (the core adds these counters to its statistics) and logged by the block
// layer. Picking costs a thread-local countdown per allocation; the
// rare pick takes a short lock, only inside the core (a fork never finds it held), around
// the slot queue and a release's closing of the slot. Nothing here allocates.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "pools/UsageCounters.h"
#include "preload/BlockHeader.h"
#include "preload/Blocks.h"
#include "preload/GuardSlots.h"

namespace zindle::preload {

namespace detail {
// The region's start and length, for the range check every release makes; the length is
// written last, when the region is reserved (at the first pick).
extern std::atomic<std::uintptr_t> guardBase;
extern std::atomic<std::size_t> guardBytes;
// Blocks above this size are sampled on a countdown of their own; set once at start-up.
extern std::size_t guardLargeFrom;
extern __attribute__((tls_model("initial-exec"))) __thread SampleCountdown guardCountdown;
extern __attribute__((tls_model("initial-exec"))) __thread bool guardNewSite;
bool PickGuardedNow(std::size_t size, std::size_t alignment);
bool PickFirstOfSiteNow(std::size_t size, std::size_t alignment);
bool PickLargeGuarded(std::size_t size, std::size_t alignment);
}  // namespace detail

// Which side of its blocks a slot guards: both, every other block, or only one side.
enum class GuardSideChoice : std::uint8_t { Both, End, Start };

// Once at start-up: reads the rate; at 0 the blocks are never guarded. The region's addresses
// are reserved at the first pick, so that a program that never has one keeps its address
// space as it was (a region that cannot be reserved leaves every block unguarded).
void PrepareGuardedBlocks();
bool GuardedBlocksOn();
// The guarded blocks' counters, one per context, for the core's statistics.
const UsageCounters* GuardedBlockCounters();

// Whether the allocation about to be made is one to guard.
inline bool PickGuarded(std::size_t size, std::size_t alignment) {
    if (size > detail::guardLargeFrom)
        return detail::PickLargeGuarded(size, alignment);
    if (--detail::guardCountdown.remaining > 0)
        return false;
    return detail::PickGuardedNow(size, alignment);
}

// Where a stack was just made a site of its own: the allocation it is for is its site's first.
inline void NoteNewSite() {
    detail::guardNewSite = true;
}

// Whether an allocation sampling did not pick is guarded as the first of its site (code that
// runs rarely is where a use after release hides longest, and a site is made once): where
// NoteNewSite was just called, once the thread's first sampling countdown has run down, and
// only while at least half of the slots its size takes are free, so that blocks that live
// long never take the slots from the sampled ones.
inline bool PickFirstOfSite(std::size_t size, std::size_t alignment) {
    if (!detail::guardNewSite)
        return false;
    detail::guardNewSite = false;
    return detail::PickFirstOfSiteNow(size, alignment);
}

// Whether `address` lies in the guarded region: a range check, nothing read.
inline bool InGuardedRegion(const void* address) {
    const std::size_t bytes = detail::guardBytes.load(std::memory_order_acquire);
    return reinterpret_cast<std::uintptr_t>(address) -
               detail::guardBase.load(std::memory_order_relaxed) <
           bytes;
}

// Inside the core: a free slot opened for a block of `size` bytes at `alignment`, counted at
// that size under `context` (the caller's size, as the core counts the preload's blocks); answers
// where its header starts, and in `*bytes` how far it is from there to the guard page. Null,
// `*bytes` as it was, when no slot is free or the block does not fit one.
// `sampled` false for a site's first (PickFirstOfSite): only while half its tier is free.
void* TakeGuardedBlock(std::size_t size, std::size_t alignment, std::uint32_t context, bool sampled,
                       std::size_t* bytes);
// Once its header is written: a block guarded at its start has its header's page made
// read-only, so that a write before the block faults.
void FinishGuardedBlock(void* pointer);
// Before the header of the live guarded block at `pointer` is written for its release: its
// page made writable again where it was read-only (the release closes it).
void OpenGuardedHeader(void* pointer);
// Around a change of the header of a block that stays live: its page writable while the
// object lives where it is read-only. Nothing for any other block.
class GuardedHeaderWrite {
  public:
    explicit GuardedHeaderWrite(void* pointer);
    ~GuardedHeaderWrite();
    GuardedHeaderWrite(const GuardedHeaderWrite&) = delete;
    GuardedHeaderWrite& operator=(const GuardedHeaderWrite&) = delete;

  private:
    void* page_;
};
// Inside the core: the live block at `pointer` leaves, its header (as the release left it)
// kept in the slot's record, and its slot is closed and queued to serve again.
void ReleaseGuardedBlock(void* pointer);

// What OwnerOf answers for a pointer in the guarded region, read from the slots' records.
Owner GuardedOwnerOf(const void* pointer);
// A released guarded block's header as it left, or null where `pointer` is no such block.
const BlockHeader* ReleasedGuardedHeader(const void* pointer);
// The size from a live guarded block's start (its header) to its guard page, as the core
// tells the size of a block of its own; false where `block` is no live guarded block's start.
bool GuardedBlockSize(const void* block, std::uint32_t* size);

// Calls `visit` with the caller's address of every live guarded block: in a forked child,
// while no other thread runs in the core.
void ForEachLiveGuardedBlock(void (*visit)(std::uintptr_t user, void* argument), void* argument);

// For the fault handler: what a fault at `address` hit. Found: the slot's block, live (its
// header read from its page) or released (its kept header). Async-signal-safe; false when no
// block was ever in that slot, or the lock stayed taken for long.
struct GuardedHit {
    bool live = false;
    GuardSide side = GuardSide::End;
    std::uintptr_t user = 0;
    BlockHeader header{};
};
bool FindGuardedHit(const void* address, GuardedHit* hit);

}  // namespace zindle::preload
