// Where the process's blocks come from: its one table of sites, made at start-up with the
// depth the launcher asks for (ZINDLE_STACK_DEPTH, default kDefaultStackDepth, 1 for the
// caller alone), and the site of each allocation's call stack.
#pragma once

#include <cstdint>

#include "preload/SiteTable.h"

namespace zindle::preload {

// How a block was asked for; it must be released the same way.
enum class Family : std::uint8_t { Unknown, Malloc, New, NewArray };

}  // namespace zindle::preload

namespace zindle::preload {

// Reads the depth and maps the table; without memory for it every block has kNoSite.
void PrepareAllocationSites();
// The table, or null when there is none.
SiteTable* AllocationSites();
std::uint32_t StackDepth();
// The site of the stack of the allocation `caller` (the allocator's return address) made
// through `family`.
std::uint32_t SiteOfAllocation(const void* caller, Family family);
// The site of the stack of another call into the allocator (a release), of no family.
inline std::uint32_t SiteOfCall(const void* caller) {
    return SiteOfAllocation(caller, Family::Unknown);
}
// The family of a site; kUnknownFamily for kNoSite.
Family FamilyOfSite(std::uint32_t site);
// The same stack as `site`'s, through another family (kNoSite when the table is full).
std::uint32_t SiteWithFamily(std::uint32_t site, Family family);

}  // namespace zindle::preload
