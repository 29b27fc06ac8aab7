// The record the preload keeps in front of every block it hands out.
//
// The core hands out blocks at the alignment it has; the caller gets the first address past
// this header at the alignment it needs, inside a block asked for large enough to hold both. The
// header sits right before the caller's bytes, so free() finds it from the pointer alone, and
// within reach of the caller's bytes: an underrun writes into it from its end, an overrun of the
// memory before the block from its start. Nothing in it is trusted unchecked:
//
//   [ tag | far identity ] [ size | capacity | site | near identity | check ] [ front guard ]
//     8 bytes                20 bytes                                          4 bytes
//
// Each end carries the block's identity (offset, context) under a keyed hash of its own that
// covers the caller's address, so either end alone, intact, says whose the block is and
// where the pool's block starts; the far end also tells whether it is live, and the check
// covers the sizes the resize path and the slack pattern rely on. A system block's bytes before the
// pointer match a hash only by a 1 in 2^32 chance. The front guard, a known word, is what a short
// underrun hits first.
//
// Between the caller's last byte and the end of the block there may be slack (alignment, or
// room left for realloc to grow into); its first bytes carry a known pattern, checked on
// release, so an overrun is caught there as the pools' own rear guard catches it when the
// block ends with the caller's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zindle::preload {

enum BlockState : std::uint8_t { kLive = 0xA5, kReleased = 0x5A };

struct BlockIdentity {
    std::uint16_t offset;  // from the start of the pool's block to the caller's bytes
    std::uint8_t context;  // the context the block was counted under
    std::uint8_t state;
};

struct BlockHeader {
    std::uint32_t tag;  // keyed hash of the caller's address and `far`
    BlockIdentity far;
    std::uint32_t size;      // what the caller asked for
    std::uint32_t capacity;  // bytes from the caller's start to the end of the pool's block
    std::uint32_t site;      // the allocation site's number; 0 = none
    BlockIdentity near;
    std::uint32_t check;  // keyed hash of the caller's address and everything from `size`
    std::uint32_t frontGuard;
};
static_assert(sizeof(BlockHeader) == 32, "a whole number of the caller's alignment units");
static_assert(offsetof(BlockHeader, frontGuard) == sizeof(BlockHeader) - 4,
              "the guard is what an underrun reaches first");

inline constexpr std::size_t kHeaderSize = sizeof(BlockHeader);
// What every block handed out is aligned to, as glibc aligns them on 64-bit targets.
inline constexpr std::size_t kMinAlignment = 16;
// What the core guarantees of every block it hands out, in every method: no room is asked
// for it, and the rest of any larger alignment is made up here.
inline constexpr std::size_t kCoreAlignment = 16;
// The step at which the scans for a block's header (fault reports, the listing of inherited
// blocks) try the places a caller's bytes may start: finer than any of them.
inline constexpr std::size_t kPoolAlignment = 8;
// The largest alignment made here; anything above goes to the system allocator.
inline constexpr std::size_t kMaxAlignment = 32768;
inline constexpr std::size_t kSlackPatternLength = 8;
inline constexpr unsigned char kSlackPattern = 0xDB;
inline constexpr std::uint32_t kFrontGuard = 0xFDFDFDFDu;

inline BlockHeader* HeaderOf(void* user) {
    return static_cast<BlockHeader*>(user) - 1;
}

namespace detail {

inline std::uint64_t IdentityBits(const BlockIdentity& identity, bool withState) {
    return identity.offset | static_cast<std::uint64_t>(identity.context) << 16 |
           static_cast<std::uint64_t>(withState ? identity.state : 0) << 24;
}

// Multiply-and-take-the-high-half: every input bit reaches the top 32 bits, which is all an
// accidental match has to beat (the key keeps a program's bytes from matching on purpose).
inline std::uint64_t AddressSeed(const void* user, std::uint64_t key) {
    return (reinterpret_cast<std::uintptr_t>(user) ^ key) * 0x9E3779B97F4A7C15u;
}

}  // namespace detail

inline std::uint32_t TagFor(const void* user, std::uint64_t key, const BlockIdentity& far) {
    const std::uint64_t value =
        (detail::AddressSeed(user, key) ^ detail::IdentityBits(far, true)) * 0xBF58476D1CE4E5B9u;
    return static_cast<std::uint32_t>(value >> 32);
}

// The near end's state is not covered: a release changes only the far end, whose tag then
// says so; a near end alone tells a block the core is asked about.
inline std::uint32_t CheckFor(const void* user, std::uint64_t key, const BlockHeader& header) {
    std::uint64_t value = (detail::AddressSeed(user, key) ^ header.size ^
                           static_cast<std::uint64_t>(header.capacity) << 32) *
                          0xBF58476D1CE4E5B9u;
    value = (value ^ (value >> 31) ^ header.site ^ detail::IdentityBits(header.near, false) << 32) *
            0x94D049BB133111EBu;
    return static_cast<std::uint32_t>(value >> 32);
}

inline bool FarIntact(const void* user, std::uint64_t key, const BlockHeader& header) {
    return header.tag == TagFor(user, key, header.far);
}

inline bool NearIntact(const void* user, std::uint64_t key, const BlockHeader& header) {
    return header.check == CheckFor(user, key, header) && header.size <= header.capacity;
}

// Makes both ends and the guard agree with `far`, `size`, `capacity` and `site`: after every
// change of a field, so that the next check of the header holds.
inline void SealHeader(void* user, std::uint64_t key, BlockHeader& header) {
    header.near = header.far;
    header.tag = TagFor(user, key, header.far);
    header.check = CheckFor(user, key, header);
    header.frontGuard = kFrontGuard;
}

// A change of the far end's state alone.
inline void SealState(void* user, std::uint64_t key, BlockHeader& header, BlockState state) {
    header.far.state = state;
    header.tag = TagFor(user, key, header.far);
}

// A block back in the core keeps the site of the stack that released it in its front guard,
// which nothing checks on a released block: a fault on its memory later, once its pool was
// given back, names both places.
inline void MarkReleaseSite(BlockHeader& header, std::uint32_t site) {
    header.frontGuard = site;
}
// kFrontGuard, no site, where none was marked.
inline std::uint32_t ReleaseSiteOf(const BlockHeader& header) {
    return header.frontGuard;
}

inline std::size_t SlackPatternBytes(const BlockHeader& header) {
    const std::size_t slack = header.capacity - header.size;
    return slack < kSlackPatternLength ? slack : kSlackPatternLength;
}

inline void WriteSlackPattern(void* user, const BlockHeader& header) {
    std::memset(static_cast<unsigned char*>(user) + header.size, kSlackPattern,
                SlackPatternBytes(header));
}

// False when a byte of the pattern after the caller's bytes was overwritten.
inline bool SlackPatternIntact(const void* user, const BlockHeader& header) {
    const unsigned char* after = static_cast<const unsigned char*>(user) + header.size;
    const std::size_t count = SlackPatternBytes(header);
    for (std::size_t i = 0; i < count; ++i) {
        if (after[i] != kSlackPattern)
            return false;
    }
    return true;
}

}  // namespace zindle::preload
