// The allocator family on top of the core: blocks with their header, counted under the
// caller's module, resized in place within their room, and the answer to whose a pointer is.
//
// Every function here is called only while ServingRuntime() is not null; the interposed
// names send everything else to the system allocator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "preload/AllocationSites.h"

namespace zindle::preload {

// Lost: in the custom and private methods, an address in no live block whose header is no
// longer mapped (a second release after its pool or region went back to the system, or a
// wild pointer), which nothing may read; or one inside the core's memory at no block's start.
enum class Owner { System, Live, Released, Lost };

// Once, at start-up: what OwnerOf knows of the system allocator's memory.
void PrepareBlocks();

// The lowest address of everything the core has handed out and the address past the highest;
// `*lowest` is above `*end` while nothing was.
void HandedOutBounds(std::uintptr_t* lowest, std::uintptr_t* end);

// Whose `pointer` is; System for anything Zindle did not hand out. A pointer outside the
// range of everything the core has handed out is the system's without a look; inside it, in
// the custom and private methods, the core is asked first whether the header lies in a live
// block of its own (the pools' map answers without a lock), so a header is read only where
// it is known to be mapped. The system is asked whether a page is mapped only for a pointer
// in neither the core's memory nor the system allocator's heap.
Owner OwnerOf(void* pointer);
// free and delete: whose `pointer` is, as OwnerOf tells, and a live block released as
// ReleaseBlock would, by one call into the core that looks the block up once and releases it
// there. The caller deals with the other answers (the system's pointer, a second release).
Owner ReleaseIfOwned(void* pointer, Family family, const void* caller);

// `size` bytes aligned to `alignment` (a power of two, at least 16, at most kMaxAlignment),
// counted under the module of `caller` and at the site of its call stack, to be released as
// `family` says, with room for `room` bytes (when more than `size`) to grow into. Null when
// the core has no memory for it. `*tooLarge` is set when the core cannot take the request at
// all (beyond its 32-bit sizes).
void* AllocateBlock(std::size_t size, std::size_t alignment, Family family, const void* caller,
                    bool* tooLarge, std::size_t room = 0);
// Live blocks have their header checked first by each of the calls below: damage before
// the caller's start is reported, and the block then dealt with as the core knows it, or
// kept when the core has no such block.
//
// Releases a live block, checking the bytes after its end and that `family`, the way it is
// released, is the way it was allocated; in the custom method it is held in the quarantine
// first (see Quarantine.h).
void ReleaseBlock(void* pointer, Family family, const void* caller);
// Checks and gives back every block the quarantine holds: at exit.
void ReleaseQuarantine();
// realloc of a live block to `size` > 0: in place while its room allows, else in place in
// the core (its slot, run or remapped region), else moved (with room to grow, so that
// growing a buffer step by step stays linear where the core cannot grow it). Null on failure, the
// block then untouched.
void* ResizeBlock(void* pointer, std::size_t size, const void* caller);
// The caller's size of a live block (0 when its header is past repair).
std::size_t BlockSize(void* pointer, const void* caller);
// What was asked of a block that is no longer live.
enum class BlockUse { Release, Resize };
// A second release of a block (Released or Lost), or a resize of one released: reported,
// nothing done, the program goes on.
void ReportDoubleRelease(void* pointer, const void* caller, Owner owner, BlockUse use);

}  // namespace zindle::preload
