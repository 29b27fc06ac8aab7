// How a block is shown in the log and counted on release when the layer above the manager
// keeps a header of its own in front of its caller's bytes (the preload): the log names the
// caller's address and size, as that layer's messages do, rather than the block's.
#pragma once

#include <cstdint>

namespace zindle {

struct ClientView {
    // The caller's bytes start at the first multiple of `alignment` at least `prefix` bytes
    // past the block's start.
    std::uint32_t prefix = 0;
    std::uint32_t alignment = 1;
    // The caller's size: asked for, released, or a resize's new size.
    std::uint32_t size = 0;
    // A resize's size before.
    std::uint32_t oldSize = 0;
    // A release's bytes as its allocation counted them, for the methods whose heap cannot
    // tell (every release counted exactly).
    std::uint32_t counted = 0;
    // The call stack the block was allocated from, as numbered on the log's stack lines;
    // named on the ALLOCATE line when not 0.
    std::uint32_t stack = 0;

    std::uintptr_t AddressIn(const void* block) const {
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block) + prefix;
        return (start + alignment - 1) & ~(static_cast<std::uintptr_t>(alignment) - 1);
    }
};

}  // namespace zindle
