// Released blocks held back before their memory is served again, so that a write after
// release is caught: each is filled with a pattern (see PatternedBytes) when it comes in and
// checked when it leaves, oldest first, once the blocks held pass a byte budget
// (ZINDLE_QUARANTINE_MB, the launcher's --quarantine; 0 turns it off). A block held is still
// live to the core, so its pool stays mapped and a second release of it is always recognised.
//
// Threads spread over a few shards, each with its share of the budget under a short spin lock
// of its own, taken only inside the core (so a fork never finds it held). Within a shard each
// size group (see Quarantine.cpp) has a ring and a part of that share, and its blocks leave
// oldest first as blocks of their own group come in. Nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "preload/ModuleContexts.h"

namespace zindle::preload {

inline constexpr unsigned char kReleasedPattern = 0xFB;

struct HeldBlock {
    void* pointer = nullptr;
    std::uint32_t size = 0;
    std::uint32_t releaseSite = 0;  // the stack that released it
    CallerModule releaser{};        // the call that released it
};

// Reads the budget and maps the ring; without either the quarantine is off.
void PrepareQuarantine(bool poolsInUse);
bool QuarantineOn();
// Whether a block of `size` bytes is held at all (those larger than a quarter of a shard's
// budget go back at once).
bool Quarantines(std::size_t size);

// A block up to this size carries the pattern whole; a larger one (a large buffer, whose
// write after release lands where it was used most, at its start) in its first bytes only,
// so that holding it costs about what holding a small block does.
inline constexpr std::size_t kWholePatternLimit = 64 * 1024;
inline constexpr std::size_t kPatternedHead = 4 * 1024;
constexpr std::size_t PatternedBytes(std::size_t size) {
    return size <= kWholePatternLimit ? size : kPatternedHead;
}

// Fills the block's patterned bytes and holds it; the blocks that must leave to keep within
// the budget, at most `room` of them, are put in `leaving` and their count answered.
std::uint32_t Hold(const HeldBlock& block, HeldBlock* leaving, std::uint32_t room);
// Takes out every block held (at exit), at most `room`; answers their count.
std::uint32_t TakeAll(HeldBlock* leaving, std::uint32_t room);

// The offset of the first of a held block's patterned bytes that no longer has the pattern,
// or `size`.
std::size_t FirstChangedByte(const void* pointer, std::size_t size);

}  // namespace zindle::preload
