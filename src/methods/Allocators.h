// Every method's allocator, held in place and called through the rows of the method table:
// the room that holds whichever the manager made, and the one switch that turns a method's
// number into its class.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>

#include "methods/Allocator.h"
#include "methods/CrtHeapAllocator.h"
#include "methods/MethodTable.h"
#include "methods/PoolAllocator.h"
#include "methods/PrivateHeapAllocator.h"

namespace zindle {

#define ZINDLE_ALLOCATOR_CHECK(number, identifier, allocator, ...) \
    static_assert(Allocator<allocator>, #allocator " is an allocation method");
ZINDLE_ALLOCATION_METHODS(ZINDLE_ALLOCATOR_CHECK)
#undef ZINDLE_ALLOCATOR_CHECK

// Room for the allocator of any method.
#define ZINDLE_ALLOCATOR_SIZE(number, identifier, allocator, ...) sizeof(allocator),
#define ZINDLE_ALLOCATOR_ALIGNMENT(number, identifier, allocator, ...) alignof(allocator),
inline constexpr std::size_t kAllocatorRoom =
    std::max({ZINDLE_ALLOCATION_METHODS(ZINDLE_ALLOCATOR_SIZE)});
inline constexpr std::size_t kAllocatorAlignment =
    std::max({ZINDLE_ALLOCATION_METHODS(ZINDLE_ALLOCATOR_ALIGNMENT)});
#undef ZINDLE_ALLOCATOR_SIZE
#undef ZINDLE_ALLOCATOR_ALIGNMENT

// Calls `visit` with the allocator of `method` (a number of the table) that lives in `room`.
template <typename Visit>
decltype(auto) VisitAllocator(AllocationMethod method, void* room, Visit&& visit) {
    switch (method) {
#define ZINDLE_ALLOCATOR_CASE(number, identifier, allocator, ...) \
    case number:                                                  \
        return visit(*std::launder(static_cast<allocator*>(room)));
        ZINDLE_ALLOCATION_METHODS(ZINDLE_ALLOCATOR_CASE)
#undef ZINDLE_ALLOCATOR_CASE
    }
    // The manager only ever holds a method of the table.
    __builtin_unreachable();
}

// Constructs the allocator of `method` in `room` and makes it; false, with the room empty
// again, when it cannot be made.
inline bool MakeAllocator(AllocationMethod method, void* room, const AllocatorSettings& settings) {
    switch (method) {
#define ZINDLE_ALLOCATOR_MAKE(number, identifier, allocator, ...) \
    case number:                                                  \
        new (room) allocator();                                   \
        break;
        ZINDLE_ALLOCATION_METHODS(ZINDLE_ALLOCATOR_MAKE)
#undef ZINDLE_ALLOCATOR_MAKE
        default:
            return false;
    }
    return VisitAllocator(method, room, [&](auto& allocator) {
        if (allocator.Make(settings))
            return true;
        allocator.Destroy();
        std::destroy_at(&allocator);
        return false;
    });
}

// Returns everything the allocator in `room` holds and ends it.
inline void DestroyAllocator(AllocationMethod method, void* room) {
    VisitAllocator(method, room, [](auto& allocator) {
        allocator.Destroy();
        std::destroy_at(&allocator);
    });
}

}  // namespace zindle
