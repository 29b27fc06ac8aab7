/*
 * Keeps address ranges in one array sorted by start, so a binary search finds the range that holds
 * an address.
 */
#include "pools/RegionIndex.h"

#include <algorithm>
#include <new>

namespace zindle {
namespace {

bool StartsBefore(std::uintptr_t address, const RegionIndex::Entry& entry) {
    return address < entry.start;
}

}  // namespace

bool RegionIndex::Insert(const void* start, std::size_t size, MemoryPool* pool, PoolKind kind) {
    const auto first = reinterpret_cast<std::uintptr_t>(start);
    // The first entry that starts past the new one; inserting there keeps the order every search
    // relies on.
    const auto place = std::upper_bound(entries.begin(), entries.end(), first, StartsBefore);
    try {
        entries.insert(place, Entry{first, first + size, pool, kind});
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void RegionIndex::Remove(const void* start) {
    const auto first = reinterpret_cast<std::uintptr_t>(start);
    auto place = std::upper_bound(entries.begin(), entries.end(), first, StartsBefore);
    if (place == entries.begin())
        return;
    --place;
    // An address inside a range, but not at its start, removes nothing.
    if (place->start == first)
        entries.erase(place);
}

// The result points into the array, so a later Insert or Remove can invalidate it.
const RegionIndex::Entry* RegionIndex::Find(const void* address) const {
    const auto value = reinterpret_cast<std::uintptr_t>(address);
    auto place = std::upper_bound(entries.begin(), entries.end(), value, StartsBefore);
    if (place == entries.begin())
        return nullptr;
    --place;
    // The end is exclusive: 0x1000 to 0x3000 holds 0x2fff but not 0x3000.
    return value < place->end ? &*place : nullptr;
}

}  // namespace zindle
