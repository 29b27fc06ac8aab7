// The extra-large pool: every item gets a region of its own, committed for it alone and
// returned when it is released. Items carry no guards.
//
// Items are kept in their order of allocation (a list threaded through the item records)
// and found by address through an open-addressing table, so release and size queries do not
// search the items.
//
// A host may have the regions of released items kept for reuse (KeptRegions.h); a reused
// region serves as a fresh one would, with the same figures, while the library's own
// clients, with keeping off, see every region returned at its release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pools/KeptRegions.h"
#include "pools/MemoryPool.h"
#include "support/NoThrowArray.h"

namespace zindle {

struct XLItem {
    void* address;       // the region's start, which is also the pointer handed out
    std::uint32_t size;  // the requested size
    // The region as the system reports it (the request rounded up to whole pages; 0 when the
    // system cannot tell). 64-bit: a request near 4 GB rounds up past 32 bits.
    std::uint64_t committedSize;
};

class XLSizePool final : public MemoryPool {
  public:
    // Whether a request belongs to the extra-large pool, by its size in whole KB.
    static constexpr bool IsXLSize(std::uint32_t size) {
        const std::uint32_t k = size / 1024;
        if (k < 48)
            return false;
        return k >= 256 || size == 65536 || size == 131072 || size == 196608 ||
               (k >= 48 && k <= 63) || (k >= 104 && k <= 127) || (k >= 160 && k <= 191);
    }

    // An empty pool, or null when the pool object cannot be had. Commits nothing.
    static XLSizePool* Create();

    // Discards the item table; regions of items still live are not returned, the kept ones
    // are.
    ~XLSizePool() override;

    void* Allocate(std::uint32_t size) override;
    PoolResult Release(void* pointer, std::uint32_t* size) override;
    PoolResult QuerySize(const void* pointer, std::uint32_t* size) const;

    // The two halves of Allocate and Release for a caller that makes the system calls
    // outside its lock: Adopt records a region the caller committed for a request of `size`
    // bytes (false, with nothing changed, when the table cannot grow: the caller returns the
    // region); Withdraw forgets the item at `pointer` and hands its region to the caller to
    // return. Withdraw answers like Release.
    bool Adopt(void* region, std::uint32_t size);
    PoolResult Withdraw(void* pointer, std::uint32_t* size, XLItem* withdrawn);

    // Whether released regions are kept for reuse (`sealed`: with no access while they are
    // kept, see KeptRegions.h); turning it off hands the kept ones to `returning`. Allocate and
    // Release follow it themselves; a caller of the halves above takes a kept region (then
    // KeptRegions::FitToRequest) before it commits one, and hands a withdrawn item's region to the
    // kept regions. The kept regions take no lock: the caller need not hold its own for them.
    void SetKeepsReleasedRegions(bool keep, ReturningRegions& returning, bool sealed = false) {
        kept.Switch(keep, returning, sealed);
    }
    bool KeepsReleasedRegions() const { return kept.On(); }
    KeptRegions& Kept() { return kept; }
    // Every kept region handed to `returning`; false when none was kept.
    bool ReturnKeptRegions(ReturningRegions& returning) { return kept.ReturnAll(returning); }
    const KeptRegions& KeptRegionsForTesting() const { return kept; }

    // The item at `pointer` given room for `size` bytes: in place while its committed pages
    // are the ones the size needs, else through the system's remap call, which may move it.
    // The item's new address, or null (nothing changed) when it is no item or the system
    // cannot remap. `*oldSize` receives the size it had.
    void* Resize(void* pointer, std::uint32_t size, std::uint32_t* oldSize);
    // Whether `address` lies in a live item within kLookBackBytes of its start (items are
    // found by their start; the rest of a large item is not searched).
    static constexpr std::uint32_t kLookBackBytes = 64 * 1024;
    bool HoldsLiveAddress(const void* address) const { return ItemHolding(address) != nullptr; }
    // The live item that holds `address` as HoldsLiveAddress finds it, or null; it stays the
    // pool's until the pool next changes.
    const XLItem* ItemHolding(const void* address) const;
    // Withdraw of the item ItemHolding found, without looking it up again.
    PoolResult WithdrawItem(const XLItem* item, std::uint32_t* size, XLItem* withdrawn);

    std::uint32_t ItemCount() const { return itemCount; }
    // The sums over the live items, wide enough not to wrap.
    std::uint64_t TotalRegionSize() const { return totalRegionSize; }
    std::uint64_t TotalBytesUsed() const { return totalBytesUsed; }

    // The live items in their order of allocation.
    std::vector<XLItem> ItemsForTesting() const;
    // Calls `visit(item)` for each live item, in their order of allocation.
    template <typename Visit>
    void ForEachItem(Visit&& visit) const {
        for (std::uint32_t node = firstNode; node != kNone; node = nodes[node].next)
            visit(nodes[node].item);
    }

  private:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    struct Node {
        XLItem item;
        std::uint32_t previous;
        std::uint32_t next;  // also links free nodes
    };

    XLSizePool() = default;
    // The node of the live item at exactly `address`, or kNone.
    std::uint32_t FindNode(const void* address) const;
    PoolResult WithdrawNode(std::uint32_t node, std::uint32_t* size, XLItem* withdrawn);
    bool Reserve(std::uint32_t items);
    void InsertAddress(const void* address, std::uint32_t node);
    void EraseAddress(const void* address);
    static std::size_t HashAddress(const void* address);

    NoThrowArray<Node> nodes;
    std::uint32_t firstNode = kNone;
    std::uint32_t lastNode = kNone;
    std::uint32_t freeNode = kNone;
    std::uint32_t itemCount = 0;
    // Open addressing with linear probing; kNone marks an empty place. Its size is a power of
    // two, at least twice the live items.
    NoThrowArray<std::uint32_t> addressTable;
    std::uint64_t totalRegionSize = 0;
    std::uint64_t totalBytesUsed = 0;
    KeptRegions kept;
};

}  // namespace zindle
