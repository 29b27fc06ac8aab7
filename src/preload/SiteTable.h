// The call stacks that blocks were allocated from, each kept once under a number, its site,
// with the allocator family they called (malloc or new or new[]),
// so that a block carries four bytes where a stack takes up to kMaxStackDepth words, and the
// blocks still live at exit can be counted by where they came from.
//
// Filled from inside malloc: a fixed number of slots in memory given once, found by a hash of
// the frames with linear probing, claimed with one compare-and-swap; nothing allocates and
// nothing waits for long (a slot being written by another thread is waited on, bounded, then
// passed over, at worst keeping a stack twice). Each site counts its live blocks and bytes in
// one of a few stripes (each an array of its own), and the site's figures are the stripes'
// sums. A thread owns a stripe of its own while there is one free, and counts there with
// plain loads and stores: no locked instruction, which would wait for the stores of the
// block's header before it. The threads beyond share the other stripes, taken in turn, with
// relaxed atomic adds. A thread's end gives its stripe to the next thread that needs one.
// When the table is full a stack gets no site (0).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zindle::preload {

inline constexpr std::uint32_t kNoSite = 0;

struct SiteCounts {
    std::uint64_t blocks = 0;
    std::uint64_t bytes = 0;
};

class SiteTable {
  public:
    // The bytes a table of `capacity` sites of up to `depth` frames needs.
    static std::size_t StorageSize(std::uint32_t capacity, std::uint32_t depth);

    // A table over `storage` (StorageSize bytes, zero-filled, aligned to 8), which it uses
    // and never frees.
    SiteTable(void* storage, std::uint32_t capacity, std::uint32_t depth);
    SiteTable(const SiteTable&) = delete;
    SiteTable& operator=(const SiteTable&) = delete;

    // The site of `count` frames (1 to depth) called into the allocator of `family` (a
    // small number the caller gives meaning to: the same stack into another allocator is
    // another site), made when new; kNoSite when the table is full.
    std::uint32_t Intern(const void* const* frames, std::uint32_t count, std::uint8_t family = 0);

    // Counts a block of `bytes` as live at `site` (kNoSite is ignored), or no longer live.
    void AddBlock(std::uint32_t site, std::uint64_t bytes);
    void RemoveBlock(std::uint32_t site, std::uint64_t bytes);
    // A live block's size changed in place.
    void ResizeBlock(std::uint32_t site, std::uint64_t oldBytes, std::uint64_t newBytes);

    // The frames of `site` (null for kNoSite or a site never made), their count in `*count`.
    const void* const* Frames(std::uint32_t site, std::uint32_t* count) const;
    // The family `site` was made with; 0 for kNoSite.
    std::uint8_t FamilyOf(std::uint32_t site) const;
    SiteCounts Live(std::uint32_t site) const;
    // The sites made so far, in the order they were made: SiteMadeAt(0) to
    // SiteMadeAt(SitesMade() - 1), kNoSite for one still being made.
    std::uint32_t SitesMade() const;
    std::uint32_t SiteMadeAt(std::uint32_t index) const;
    // Stacks that found no room.
    std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

    // Stripes owned by one thread each, and stripes that the threads beyond share.
    static constexpr std::uint32_t kOwnedStripes = 12;
    static constexpr std::uint32_t kSharedStripes = 4;
    static constexpr std::uint32_t kCountStripes = kOwnedStripes + kSharedStripes;

  private:
    struct Slot;
    struct Counts;
    Slot* SlotAt(std::uint32_t index) const;
    // Adds to the calling thread's stripe of `site`'s counts.
    void Count(std::uint32_t site, std::uint64_t blocks, std::uint64_t bytes);

    unsigned char* storage_;
    std::uint32_t capacity_;  // a power of two
    std::uint32_t depth_;
    std::size_t slotSize_;
    // Site numbers in the order made, after the slots: what is listed at exit is read
    // without touching the pages of slots never used.
    std::atomic<std::uint32_t>* made_;
    // kCountStripes arrays of capacity_ counts, after the order of making.
    Counts* counts_;
    std::atomic<std::uint32_t> madeCount_{0};
    std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace zindle::preload
