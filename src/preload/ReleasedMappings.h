// The run-time heap's method keeps no record of its blocks, and the system gives a large
// block's mapping back with its release: a second release of that block would read a header
// in pages no longer mapped. Such blocks are noted here as they are released, by the caller's
// pointer, so that a later release of the same pointer is told without reading it, and
// forgotten when a block is handed out at that pointer again.
//
// A fixed table: past its bound a new note takes an older one's place, and a second release
// of the block forgotten so reads its header as before. Lock-free, and it allocates nothing.
#pragma once

#include <cstdint>

namespace zindle::preload {

inline constexpr std::uint32_t kReleasedMappingSlots = 1024;

// `pointer`'s block is about to be released, its pages with it.
void NoteMappingReleased(const void* pointer);
// A block was handed out at `pointer`: no release of it has happened.
void ForgetReleasedMapping(const void* pointer);
// Whether `pointer` was released with its mapping and not handed out since.
bool MappingReleased(const void* pointer);

}  // namespace zindle::preload
