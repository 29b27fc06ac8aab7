// Regions of released extra-large items kept for the next item that fits, instead of being
// given back to the system at once: a program that allocates, fills and releases a large
// block over and over then pays neither the mapping nor the first touch of every page each
// time. Off unless the host turns it on (the library's own clients see every region returned
// at its release).
//
// The kept regions are bounded by a count and a byte budget. A region larger than the whole
// budget is never kept; past either bound the oldest kept regions go back first. A request
// takes the smallest kept region that holds its pages, the most recently kept among equals;
// one larger than its pages is cut down to them where the system can cut a region (a reused
// region then commits exactly what a fresh one would, so the item's figures are the same),
// and on a system that cannot, only a region of exactly its pages serves.
//
// Nothing here makes a system call: what must go back is chained into a ReturningRegions,
// which its owner empties once its lock is let go.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zindle {

// Regions on their way back to the system, chained through their own first bytes, so that
// any number of them can leave one lock hold with no table to hold them.
class ReturningRegions {
  public:
    ReturningRegions() = default;
    ReturningRegions(const ReturningRegions&) = delete;
    ReturningRegions& operator=(const ReturningRegions&) = delete;
    ~ReturningRegions() { ReturnAll(); }

    // `region` spans `bytes` (whole pages) and is no one's any more.
    void Add(void* region, std::uint64_t bytes);
    bool Empty() const { return first == nullptr; }
    // Gives every region added back to the system.
    void ReturnAll();

  private:
    struct Link {
        Link* next;
        std::uint64_t bytes;
    };
    Link* first = nullptr;
};

struct KeptRegion {
    void* address = nullptr;
    std::uint64_t bytes = 0;       // whole pages
    const void* keeper = nullptr;  // who released it, as the caller names itself
};

class KeptRegions {
  public:
    static constexpr std::uint32_t kCountLimit = 16;
    static constexpr std::uint64_t kByteBudget = std::uint64_t{32} << 20;

    bool On() const { return on; }
    // Turning it off hands every kept region to `returning`.
    void Switch(bool keep, ReturningRegions& returning);

    // The kept region that serves a request of `size` bytes, taken out of the list; none
    // (a null address) when none fits or keeping is off. It may span more pages than the
    // request needs: FitToRequest cuts it down. Among regions of one size, one that
    // `keeper` released comes first, then the one released last.
    KeptRegion Take(std::uint32_t size, const void* keeper = nullptr);
    // The region of an item just released by `keeper`, `bytes` long: kept when keeping is
    // on and it fits the budget, else handed to `returning`, as are the oldest kept regions
    // it pushes past the count or the budget.
    void KeepOrReturn(void* region, std::uint64_t bytes, const void* keeper,
                      ReturningRegions& returning);
    // Every kept region handed to `returning` (memory is short, or the owner goes).
    void ReturnAll(ReturningRegions& returning);

    // A region taken for a request of `size` bytes, cut down to the request's pages; null,
    // with the region given back, when the system cannot cut it. Makes the system call:
    // run it outside the owner's lock.
    static void* FitToRequest(const KeptRegion& kept, std::uint32_t size);
    // The bytes a region committed for `size` bytes spans.
    static std::uint64_t PagesFor(std::uint64_t size);

    std::uint32_t Count() const { return count; }
    std::uint64_t Bytes() const { return bytes; }
    // The kept regions, oldest first.
    const KeptRegion* begin() const { return regions; }
    const KeptRegion* end() const { return regions + count; }

  private:
    void RemoveAt(std::uint32_t index);

    bool on = false;
    std::uint32_t count = 0;
    std::uint64_t bytes = 0;
    KeptRegion regions[kCountLimit] = {};  // oldest first
};

}  // namespace zindle
