/*
 * Gives each large block a region of its own and finds its record by address. Records sit in an
 * array of nodes, linked by index in order of adoption, while an open-addressed table leads from a
 * region's start to its node. Allocate reserves room for both, obtains a kept or freshly committed
 * region and passes it to Adopt; Release withdraws the record first, then keeps or retires the
 * region. The size totals must move with the records, in Adopt, WithdrawNode and Resize alike.
 */
#include "pools/XLSizePool.h"

#include <cstddef>
#include <new>
#include <type_traits>
#include <vector>

#include "platform/platform.h"

namespace zindle {
namespace {

// A power of two, and doubling keeps it one, so that size - 1 works as the probe mask.
constexpr std::size_t kFirstTableSize = 16;

}  // namespace

XLSizePool* XLSizePool::Create() {
    return new (std::nothrow) XLSizePool();
}

XLSizePool::~XLSizePool() = default;

std::size_t XLSizePool::HashAddress(const void* address) {
    // Items start on page boundaries, so the low bits carry nothing.
    const auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address));
    // The low bits of a product depend only on the low bits of its factors, so the shift lets the
    // mask pick from better mixed ones.
    return static_cast<std::size_t>(((value >> 12) * 0x9E3779B97F4A7C15ull) >> 20);
}

// The probe ends because Reserve keeps the table at most half full, so an empty place is always
// met.
std::uint32_t XLSizePool::FindNode(const void* address) const {
    if (addressTable.empty())
        return kNone;
    const std::size_t mask = addressTable.size() - 1;
    for (std::size_t place = HashAddress(address) & mask;; place = (place + 1) & mask) {
        const std::uint32_t node = addressTable[place];
        if (node == kNone)
            return kNone;
        if (nodes[node].item.address == address)
            return node;
    }
}

void XLSizePool::InsertAddress(const void* address, std::uint32_t node) {
    const std::size_t mask = addressTable.size() - 1;
    std::size_t place = HashAddress(address) & mask;
    while (addressTable[place] != kNone)
        place = (place + 1) & mask;
    addressTable[place] = node;
}

// Linear probing without tombstones: later members of the probe run move back into the gap.
void XLSizePool::EraseAddress(const void* address) {
    // The address must be in the table and its node must still hold it, since the probe compares
    // through the nodes.
    const std::size_t mask = addressTable.size() - 1;
    std::size_t gap = HashAddress(address) & mask;
    while (nodes[addressTable[gap]].item.address != address)
        gap = (gap + 1) & mask;
    addressTable[gap] = kNone;
    for (std::size_t place = (gap + 1) & mask; addressTable[place] != kNone;
         place = (place + 1) & mask) {
        const std::uint32_t node = addressTable[place];
        // A lookup stops at the first empty place, so a gap must not cut a member off from its
        // home. With the gap at 5, a member at 6 with home 4 moves to 5 and the gap becomes 6; a
        // member at 7 with home 7 then stays.
        const std::size_t home = HashAddress(nodes[node].item.address) & mask;
        // The member may fill the gap unless its home lies cyclically in (gap, place].
        const bool homeAfterGap =
            gap <= place ? (home > gap && home <= place) : (home > gap || home <= place);
        if (!homeAfterGap) {
            addressTable[gap] = node;
            addressTable[place] = kNone;
            gap = place;
        }
    }
}

// Makes room for one more node and for `items` addresses. The table holds at least two places an
// item: 8 items fit in 16 places, the ninth doubles it to 32.
bool XLSizePool::Reserve(std::uint32_t items) {
    if (freeNode == kNone && nodes.size() == nodes.Capacity() &&
        !nodes.Reserve(nodes.empty() ? 16 : nodes.size() * 2)) {
        return false;
    }
    if (static_cast<std::size_t>(items) * 2 > addressTable.size()) {
        std::size_t size = addressTable.empty() ? kFirstTableSize : addressTable.size();
        while (static_cast<std::size_t>(items) * 2 > size)
            size *= 2;
        if (!addressTable.Assign(size, kNone))
            return false;
        // Assign wiped every place, so the table is rebuilt from the list of live nodes.
        for (std::uint32_t node = firstNode; node != kNone; node = nodes[node].next) {
            InsertAddress(nodes[node].item.address, node);
        }
    }
    return true;
}

void* XLSizePool::Allocate(std::uint32_t size) {
    if (!IsXLSize(size))
        return nullptr;
    // Room first, so that a failure leaves nothing committed and nothing changed.
    if (!Reserve(itemCount + 1))
        return nullptr;
    void* address = nullptr;
    // When the kept region cannot be fitted, the null falls through to a fresh commit.
    if (const KeptRegion reusable = kept.Take(size); reusable.address != nullptr)
        address = KeptRegions::FitToRequest(reusable, size);
    if (address == nullptr)
        address = platform::CommitRegion(size);
    if (address == nullptr) {
        // Memory is short: what is kept goes back before the request fails.
        ReturningRegions returning;
        if (!ReturnKeptRegions(returning))
            return nullptr;
        returning.ReturnAll();
        address = platform::CommitRegion(size);
        if (address == nullptr)
            return nullptr;
    }
    Adopt(address, size);  // room was reserved
    return address;
}

// On false no total or record has changed and the region is still the caller's.
bool XLSizePool::Adopt(void* region, std::uint32_t size) {
    if (!Reserve(itemCount + 1))
        return false;
    const std::uint64_t committed = platform::CommittedRegionSize(region, size);
    totalRegionSize += committed;
    totalBytesUsed += size;
    regionSize += static_cast<std::uint32_t>(committed);
    bytesUsed += size;

    std::uint32_t node = freeNode;
    if (node != kNone) {
        freeNode = nodes[node].next;
    } else {
        node = static_cast<std::uint32_t>(nodes.size());
        nodes.PushBack(Node{});  // capacity was reserved
    }
    nodes[node] = Node{{region, size, committed}, lastNode, kNone};
    if (lastNode != kNone) {
        nodes[lastNode].next = node;
    } else {
        firstNode = node;
    }
    lastNode = node;
    ++itemCount;
    InsertAddress(region, node);
    return true;
}

PoolResult XLSizePool::Release(void* pointer, std::uint32_t* size) {
    XLItem withdrawn{};
    const PoolResult result = Withdraw(pointer, size, &withdrawn);
    if (result != PoolResult::Intact)
        return result;
    if (kept.On()) {
        ReturningRegions returning;
        kept.KeepOrReturn(withdrawn.address, KeptRegions::PagesFor(withdrawn.size), nullptr,
                          returning);
    } else {
        platform::RetireRegion(withdrawn.address, withdrawn.size);
    }
    return result;
}

// Drops the record alone; the region stays committed and passes to the caller through `withdrawn`.
PoolResult XLSizePool::Withdraw(void* pointer, std::uint32_t* size, XLItem* withdrawn) {
    return WithdrawNode(FindNode(pointer), size, withdrawn);
}

// Gets the node's index by pointer arithmetic, so `item` must point into this pool's nodes, as
// ItemHolding's result does.
PoolResult XLSizePool::WithdrawItem(const XLItem* item, std::uint32_t* size, XLItem* withdrawn) {
    static_assert(std::is_standard_layout_v<Node> && offsetof(Node, item) == 0,
                  "an item's record is its node's");
    const auto* node = reinterpret_cast<const Node*>(item);
    return WithdrawNode(static_cast<std::uint32_t>(node - &nodes[0]), size, withdrawn);
}

PoolResult XLSizePool::WithdrawNode(std::uint32_t node, std::uint32_t* size, XLItem* withdrawn) {
    if (node == kNone)
        return PoolResult::NotInPool;
    const XLItem item = nodes[node].item;
    *size = item.size;
    *withdrawn = item;
    totalBytesUsed -= item.size;
    totalRegionSize -= item.committedSize;
    bytesUsed -= item.size;
    regionSize -= static_cast<std::uint32_t>(item.committedSize);

    // Must come before the node is cleared, as the erasing probe looks for the address in it.
    EraseAddress(item.address);
    const std::uint32_t previous = nodes[node].previous;
    const std::uint32_t next = nodes[node].next;
    if (previous != kNone) {
        nodes[previous].next = next;
    } else {
        firstNode = next;
    }
    if (next != kNone) {
        nodes[next].previous = previous;
    } else {
        lastNode = previous;
    }
    // Free nodes are chained through `next`, the last one freed being reused first.
    nodes[node] = Node{{nullptr, 0, 0}, kNone, freeNode};
    freeNode = node;
    --itemCount;
    return PoolResult::Intact;
}

PoolResult XLSizePool::QuerySize(const void* pointer, std::uint32_t* size) const {
    const std::uint32_t node = FindNode(pointer);
    if (node == kNone)
        return PoolResult::NotInPool;
    *size = nodes[node].item.size;
    return PoolResult::Intact;
}

// The block may move, so the caller must go on with the returned address; null leaves the records
// as they were. With 4096-byte pages, an item of 8192 committed bytes resized to 5000 stays in
// place without a remap.
void* XLSizePool::Resize(void* pointer, std::uint32_t size, std::uint32_t* oldSize) {
    const std::uint32_t node = FindNode(pointer);
    if (node == kNone || size == 0)
        return nullptr;
    XLItem& item = nodes[node].item;
    const std::size_t page = platform::PageSize();
    const std::uint64_t pages = (std::uint64_t{size} + page - 1) / page * page;
    void* address = pointer;
    std::uint64_t committed = item.committedSize;
    if (pages != item.committedSize) {
        address = platform::RemapRegion(pointer, item.size, size);
        if (address == nullptr)
            return nullptr;
        committed = platform::CommittedRegionSize(address, size);
    }
    *oldSize = item.size;
    totalBytesUsed = totalBytesUsed - item.size + size;
    bytesUsed = bytesUsed - item.size + size;
    totalRegionSize = totalRegionSize - item.committedSize + committed;
    regionSize = static_cast<std::uint32_t>(regionSize - item.committedSize + committed);
    if (address != pointer) {
        // Erased while the item still holds the old address. The item count is unchanged, so the
        // table needs no new room.
        EraseAddress(pointer);
        item.address = address;
        InsertAddress(address, node);
    }
    item.size = size;
    item.committedSize = committed;
    return address;
}

// Steps back page by page to the nearest item start, which alone can hold the address as regions
// do not overlap. With 4096-byte pages, 0x5010 tries 0x5000, then 0x4000; an item there with 8192
// committed bytes holds it, at offset 4112.
const XLItem* XLSizePool::ItemHolding(const void* address) const {
    const auto value = reinterpret_cast<std::uintptr_t>(address);
    const std::uintptr_t page = platform::PageSize();
    std::uintptr_t start = value / page * page;
    for (std::uintptr_t back = 0; back < kLookBackBytes && start >= page; back += page) {
        const std::uint32_t node = FindNode(reinterpret_cast<const void*>(start));
        if (node != kNone)
            return value - start < nodes[node].item.committedSize ? &nodes[node].item : nullptr;
        start -= page;
    }
    return nullptr;
}

// Follows the list, so items come in order of adoption; a resized item keeps its place.
std::vector<XLItem> XLSizePool::ItemsForTesting() const {
    std::vector<XLItem> items;
    for (std::uint32_t node = firstNode; node != kNone; node = nodes[node].next) {
        items.push_back(nodes[node].item);
    }
    return items;
}

}  // namespace zindle
