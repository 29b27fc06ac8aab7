#include "support/AddressMap.h"

#include <new>

#include "platform/platform.h"

namespace zindle {
namespace {

struct UnitRange {
    std::uintptr_t first;
    std::uintptr_t last;  // inclusive
};

UnitRange UnitsOf(const void* start, std::size_t size, unsigned unitShift) {
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    return {address >> unitShift, (address + size - 1) >> unitShift};
}

// Nodes are tables of 16 or 32 KB: each is a region of its own, zeroed by the system.
template <typename Node>
Node* MakeNode() {
    void* region = platform::CommitTableRegion(sizeof(Node));
    return region == nullptr ? nullptr : new (region) Node();
}

template <typename Node>
void DestroyNode(Node* node) {
    if (node == nullptr)
        return;
    node->~Node();
    platform::ReleaseRegion(node, sizeof(Node));
}

// The node a slot points to, made zeroed when there is none yet; null when it cannot be made.
// Only the map's writer makes nodes.
template <typename Node>
Node* NodeIn(std::atomic<Node*>& slot) {
    Node* node = slot.load(std::memory_order_relaxed);
    if (node == nullptr) {
        node = MakeNode<Node>();
        if (node == nullptr)
            return nullptr;
        // Published whole: a reader that sees the pointer sees the zeroed node.
        slot.store(node, std::memory_order_release);
    }
    return node;
}

}  // namespace

AddressMap::~AddressMap() {
    for (std::atomic<Middle*>& slot : root) {
        Middle* middle = slot.load(std::memory_order_relaxed);
        if (middle == nullptr)
            continue;
        for (std::atomic<Leaf*>& leaf : middle->leaves)
            DestroyNode(leaf.load(std::memory_order_relaxed));
        DestroyNode(middle);
    }
}

std::atomic<std::uintptr_t>* AddressMap::SlotOf(std::uintptr_t unit) {
    Middle* middle = NodeIn(root[RootIndex(unit)]);
    if (middle == nullptr)
        return nullptr;
    Leaf* leaf = NodeIn(middle->leaves[MiddleIndex(unit)]);
    if (leaf == nullptr)
        return nullptr;
    return &leaf->values[LeafIndex(unit)];
}

bool AddressMap::Insert(const void* start, std::size_t size, std::uintptr_t value) {
    if (size == 0 || value == 0)
        return false;
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    if (address + size - 1 < address)
        return false;
    const UnitRange units = UnitsOf(start, size, kUnitShift);
    if (units.last >> kKeyBits != 0)
        return false;
    // Every node is made and every unit found free before any unit is written.
    for (std::uintptr_t unit = units.first; unit <= units.last; ++unit) {
        const std::atomic<std::uintptr_t>* slot = SlotOf(unit);
        if (slot == nullptr || slot->load(std::memory_order_relaxed) != 0)
            return false;
    }
    for (std::uintptr_t unit = units.first; unit <= units.last; ++unit)
        SlotOf(unit)->store(value, std::memory_order_release);
    return true;
}

void AddressMap::Remove(const void* start, std::size_t size) {
    if (size == 0)
        return;
    const UnitRange units = UnitsOf(start, size, kUnitShift);
    for (std::uintptr_t unit = units.first; unit <= units.last; ++unit) {
        if (unit >> kKeyBits != 0)
            return;
        const Middle* middle = root[RootIndex(unit)].load(std::memory_order_relaxed);
        Leaf* leaf = middle == nullptr
                         ? nullptr
                         : middle->leaves[MiddleIndex(unit)].load(std::memory_order_relaxed);
        if (leaf != nullptr)
            leaf->values[LeafIndex(unit)].store(0, std::memory_order_release);
    }
}

}  // namespace zindle
