// A release asked for an address that may not be a block of the allocator's at all (a host's
// free, which also sees the system's pointers): the allocator looks the address up once,
// shows the caller the live block that holds it, and releases the block the caller approves
// without looking it up again.
#pragma once

#include <cstdint>

namespace zindle {

// What such a release came to.
enum class OwnedRelease : std::uint8_t {
    Foreign,      // no memory of the allocator's holds the address, as far as it keeps records
    NoLiveBlock,  // one of its pools' regions holds it, but no live block does
    Declined,     // a live block holds it, and the caller kept it as it is
    Released,     // the approved block was released
    Refused,      // the approved block was not released (a damaged guard, or no such block)
};

// The caller's look at the live block that holds the address: `block` is its start where the
// allocator tells it, else null. Answers the block to release (its start), or null to keep
// it as it is, with `*counter` and `*length` set as the allocator's Release takes them. Runs
// while the allocator holds what it found (for some blocks a lock): it may not call the
// allocator.
struct BlockApproval {
    void* (*approve)(void* argument, void* block, std::uint32_t* counter, std::uint32_t* length);
    void* argument;

    void* operator()(void* block, std::uint32_t* counter, std::uint32_t* length) const {
        return approve(argument, block, counter, length);
    }
};

}  // namespace zindle
