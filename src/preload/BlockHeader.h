// The record the preload keeps in front of every block it hands out.
//
// The pools hand out blocks at the alignment they have; the caller gets the first address
// past this header at the alignment it needs, inside a block asked for large enough to hold
// both. The header sits right before the caller's bytes, so free() finds it from the pointer
// alone, and its tag (a keyed hash of the caller's address) tells Zindle's blocks from the
// system's: a system block's 16 bytes before the pointer are its own chunk header, which
// matches the tag only by a 1 in 2^32 chance, with the other fields as further checks.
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

struct BlockHeader {
    std::uint32_t site;  // where it was allocated (kNoSite: not recorded)
    std::uint8_t unused[12];
    std::uint32_t tag;
    std::uint16_t offset;  // from the start of the pool's block to the caller's bytes
    std::uint8_t context;  // the context the block was counted under
    std::uint8_t state;
    std::uint32_t size;      // what the caller asked for
    std::uint32_t capacity;  // bytes from the caller's start to the end of the pool's block
};
static_assert(sizeof(BlockHeader) == 32, "the header is a whole number of alignment units");

inline constexpr std::size_t kHeaderSize = sizeof(BlockHeader);
// What every block handed out is aligned to, as glibc aligns them on 64-bit targets.
inline constexpr std::size_t kMinAlignment = 16;
// What the pools guarantee of their own blocks; the rest of any alignment is made up here.
inline constexpr std::size_t kPoolAlignment = 8;
// The largest alignment made here; anything above goes to the system allocator.
inline constexpr std::size_t kMaxAlignment = 32768;
inline constexpr std::size_t kSlackPatternLength = 8;
inline constexpr unsigned char kSlackPattern = 0xDB;

enum BlockState : std::uint8_t { kLive = 0xA5, kReleased = 0x5A };

inline BlockHeader* HeaderOf(void* user) {
    return static_cast<BlockHeader*>(user) - 1;
}

// The tag for a caller's address under this process's key.
inline std::uint32_t TagFor(const void* user, std::uint64_t key) {
    const std::uint64_t mixed =
        (reinterpret_cast<std::uintptr_t>(user) ^ key) * 0x9E3779B97F4A7C15u;
    return static_cast<std::uint32_t>(mixed >> 32);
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
