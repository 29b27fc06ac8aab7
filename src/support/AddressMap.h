// Which region of the library's own holds an address (a pool's, a private heap chunk's or
// large block's), answered without a lock: a radix tree over 4 KB units of the address space
// whose leaves hold one word per unit.
//
// Every region lies in a mapping of its own made of whole pages (4 KB or coarser on every
// target), so no two regions share a unit. Writers are serialised by the
// caller; a reader may look up at any time, and sees a unit either before or after a
// writer's store to it. Nodes live until the map does, so a reader never follows a pointer
// into freed memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "support/Inline.h"

namespace zindle {

class AddressMap {
  public:
    static constexpr unsigned kUnitShift = 12;

    AddressMap() = default;
    ~AddressMap();
    AddressMap(const AddressMap&) = delete;
    AddressMap& operator=(const AddressMap&) = delete;

    // Maps every unit of [start, start + size) to `value` (nonzero). False, with no unit
    // changed, when a node cannot be allocated, the range lies outside the mapped address
    // space, or a unit already holds a value.
    bool Insert(const void* start, std::size_t size, std::uintptr_t value);
    // Clears every unit of [start, start + size).
    void Remove(const void* start, std::size_t size);
    // The value of the unit holding `address`, or 0.
    ZINDLE_ALWAYS_INLINE std::uintptr_t Find(const void* address) const {
        const std::uintptr_t unit = reinterpret_cast<std::uintptr_t>(address) >> kUnitShift;
        if (unit >> kKeyBits != 0)
            return 0;
        const Middle* middle = root[RootIndex(unit)].load(std::memory_order_acquire);
        if (middle == nullptr)
            return 0;
        const Leaf* leaf = middle->leaves[MiddleIndex(unit)].load(std::memory_order_acquire);
        if (leaf == nullptr)
            return 0;
        return leaf->values[LeafIndex(unit)].load(std::memory_order_acquire);
    }

  private:
    // User addresses fit in 48 bits on the 64-bit targets and in 32 on the others.
    static constexpr unsigned kAddressBits = sizeof(void*) == 8 ? 48 : 32;
    static constexpr unsigned kKeyBits = kAddressBits - kUnitShift;
    static constexpr unsigned kLeafBits = 12;
    static constexpr unsigned kMiddleBits = kKeyBits - kLeafBits < 12 ? kKeyBits - kLeafBits : 12;
    static constexpr unsigned kRootBits = kKeyBits - kLeafBits - kMiddleBits;

    struct Leaf {
        std::atomic<std::uintptr_t> values[std::size_t{1} << kLeafBits] = {};
    };
    struct Middle {
        std::atomic<Leaf*> leaves[std::size_t{1} << kMiddleBits] = {};
    };

    static std::size_t RootIndex(std::uintptr_t unit) {
        return static_cast<std::size_t>(unit >> (kLeafBits + kMiddleBits));
    }
    static std::size_t MiddleIndex(std::uintptr_t unit) {
        return static_cast<std::size_t>(unit >> kLeafBits) & ((std::size_t{1} << kMiddleBits) - 1);
    }
    static std::size_t LeafIndex(std::uintptr_t unit) {
        return static_cast<std::size_t>(unit) & ((std::size_t{1} << kLeafBits) - 1);
    }
    // The unit's slot, with its nodes made on the way; null when a node cannot be made.
    std::atomic<std::uintptr_t>* SlotOf(std::uintptr_t unit);

    std::atomic<Middle*> root[std::size_t{1} << kRootBits] = {};
};

}  // namespace zindle
