/*
 * Creates an allocator by method number through an array of factories built from the method table.
 */
#include "methods/Allocator.h"

namespace zindle {
namespace {

#define ZINDLE_ALLOCATOR_FACTORY(number, identifier, ...) &Create##identifier##Allocator,
constexpr AllocatorFactory kFactories[] = {ZINDLE_ALLOCATION_METHODS(ZINDLE_ALLOCATOR_FACTORY)};
#undef ZINDLE_ALLOCATOR_FACTORY
// Indexing by method also needs the rows numbered from 0 in order.
static_assert(std::size(kFactories) == kMethodCount);

}  // namespace

Allocator* CreateAllocator(AllocationMethod method, const AllocatorSettings& settings, void* room) {
    return FindMethod(method) != nullptr ? kFactories[method](settings, room) : nullptr;
}

}  // namespace zindle
