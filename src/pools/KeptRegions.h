// Regions of released extra-large items kept for the next item that fits, instead of being
// given back to the system at once: a program that allocates, fills and releases a large
// block over and over then pays neither the mapping nor the first touch of every page each
// time. Off unless the host turns it on (the library's own clients see every region returned
// at its release).
//
// The kept regions are bounded by a count and a byte budget over every thread. A region
// larger than the whole budget is never kept; past either bound the oldest kept regions go
// back first. A request takes the smallest kept region that holds its pages, among equals
// the one its own caller released, then the most recently kept; one larger than its pages is
// cut down to them where the system can cut a region (a reused region then commits exactly
// what a fresh one would, so the item's figures are the same), and on a system that cannot,
// only a region of exactly its pages serves.
//
// The regions sit in a table of kCountLimit places that threads take from and put into with
// a compare-and-swap, with no lock: threads that release and ask for large blocks at once
// never take turns here. A sealed table makes its regions inaccessible while they are kept
// (but for reading their first page, where a host's block header lies; two system calls as a
// region comes in and one as it goes out, against the mapping, the unmapping and the first
// touch of every page that reuse saves), so that a touch of a released block faults, and
// FindSealed tells a fault handler that the address was one.
//
// What must go back to the system is chained into a ReturningRegions, which its owner empties
// once its own lock, if it holds one, is let go.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zindle {

// Regions on their way back to the system, chained through their own first bytes, so that
// any number of them can leave one lock hold with no table to hold them.
class ReturningRegions {
  public:
    ReturningRegions() = default;
    ReturningRegions(const ReturningRegions&) = delete;
    ReturningRegions& operator=(const ReturningRegions&) = delete;
    ~ReturningRegions() { ReturnAll(); }

    // `region` spans `bytes` (whole pages), is accessible and is no one's any more.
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

// A thread's own kept region, in front of the shared table: the region of its last
// extra-large release, which its next request for the region's pages takes again with no
// atomic operation. Only the thread that holds it touches it (a dedicated owner's thread, or
// the holder of a shared owner's lock). The budget it takes is reserved in the table's count
// when a region of another size comes in, and stays reserved while the region serves as an
// item again, so that the budget holds over every thread with no shared counter on the way.
// Unused while the table seals its regions.
struct KeptCache {
    void* region = nullptr;
    std::uint64_t bytes = 0;     // the region's, while there is one
    std::uint64_t reserved = 0;  // of the table's budget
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

    KeptRegions() = default;
    KeptRegions(const KeptRegions&) = delete;
    KeptRegions& operator=(const KeptRegions&) = delete;
    // What is still kept goes back to the system.
    ~KeptRegions();

    bool On() const { return on.load(std::memory_order_acquire); }
    // Turning it off hands every kept region to `returning`. `sealed`: the regions kept from
    // now on have no access while they are kept.
    void Switch(bool keep, ReturningRegions& returning, bool sealed = false);

    // The kept region that serves a request of `size` bytes, out of `cache` or the table and
    // accessible again; none (a null address) when none fits or keeping is off. It may span
    // more pages than the request needs: FitToRequest cuts it down.
    KeptRegion Take(std::uint32_t size, const void* keeper = nullptr, KeptCache* cache = nullptr);
    // The region of an item just released by `keeper`, `bytes` long: kept (in `cache` when
    // that is empty) when keeping is on and it fits the budget, else handed to `returning`, as
    // are the oldest kept regions it pushes past the count or the budget.
    void KeepOrReturn(void* region, std::uint64_t bytes, const void* keeper,
                      ReturningRegions& returning, KeptCache* cache = nullptr);
    // The region `cache` holds handed to `returning`, and its reservation given up; false when
    // it held none.
    bool Empty(KeptCache& cache, ReturningRegions& returning);
    // Every kept region handed to `returning` (memory is short, or the owner goes); false
    // when none was kept.
    bool ReturnAll(ReturningRegions& returning);

    // A region taken for a request of `size` bytes, cut down to the request's pages; null,
    // with the region given back, when the system cannot cut it.
    static void* FitToRequest(const KeptRegion& kept, std::uint32_t size);
    // The bytes a region committed for `size` bytes spans.
    static std::uint64_t PagesFor(std::uint64_t size);

    // Whether `address` lies in a region that a sealed table keeps now, and which: reads a
    // few words and makes no call, so that a signal handler may ask. A thread may take the
    // region right after.
    static bool FindSealed(const void* address, void** base, std::size_t* bytes);

    // Exact while no thread keeps or takes a region.
    std::uint32_t Count() const;
    std::uint64_t Bytes() const { return keptBytes.load(std::memory_order_acquire); }
    // The kept regions, oldest first.
    std::vector<KeptRegion> OldestFirst() const;
    // Calls `visit(region, bytes)` for each region kept now, allocating nothing; other
    // threads may take and keep regions meanwhile.
    template <typename Visit>
    void ForEachKept(Visit&& visit) const {
        for (const Place& place : places) {
            if (place.state.load(std::memory_order_acquire) != kKept)
                continue;
            void* region = place.region.load(std::memory_order_acquire);
            if (region != nullptr)
                visit(region, place.bytes.load(std::memory_order_relaxed));
        }
    }
    // What is wrong with a kept region (not whole pages, or more than the budget), or null.
    const char* Problem() const;

  private:
    enum : std::uint32_t { kEmpty = 0, kBusy = 1, kKept = 2 };
    // A place of the table. Its state says who may change the rest: only the thread that
    // moved it to kBusy, until it moves it on. `region` is set last as a region comes in
    // and cleared first as it goes, for FindSealed.
    struct Place {
        std::atomic<std::uint32_t> state{kEmpty};
        std::atomic<bool> sealed{false};
        std::atomic<void*> region{nullptr};
        std::atomic<std::uint64_t> bytes{0};
        std::atomic<const void*> keeper{nullptr};
        std::atomic<std::uint64_t> sequence{0};  // when it was kept: higher is newer
    };

    // The kept place that best serves a request of `needed` to `largest` bytes from
    // `keeper`, claimed; or null.
    Place* ClaimBest(std::uint64_t needed, std::uint64_t largest, const void* keeper);
    Place* ClaimEmpty();
    // Claims the oldest kept place and hands its region to `returning`; false when none is
    // kept.
    bool ReturnOldest(ReturningRegions& returning);
    // `bytes` more of the budget counted, the oldest kept regions handed to `returning` to
    // make room; false, with nothing counted, when other threads hold the rest.
    bool Reserve(std::uint64_t bytes, ReturningRegions& returning);
    // Keeps `region` in the empty `cache`; false, with nothing changed, when its budget cannot
    // be had.
    bool Cache(void* region, std::uint64_t bytes, KeptCache& cache, ReturningRegions& returning);
    // The region of a claimed place, out of the table and accessible again, its bytes off
    // the budget; the place is empty afterwards. Null when its access cannot be restored:
    // the region is then released here.
    void* Vacate(Place& place);

    std::atomic<bool> on{false};
    std::atomic<bool> sealing{false};
    // Reserved by each region before it has a place, so that the budget holds over threads.
    std::atomic<std::uint64_t> keptBytes{0};
    std::atomic<std::uint64_t> nextSequence{1};
    Place places[kCountLimit];
};

}  // namespace zindle
