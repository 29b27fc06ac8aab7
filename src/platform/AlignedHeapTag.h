// The tag of the C run-time method's blocks, shared by both targets' aligned heaps.
//
// Each block has a header in front of it: the size asked for, then the tag, just in front of
// the block. The tag is the block's address mixed with a key: a release or size query of a
// pointer that was not handed out, or was released already, finds no live tag and is
// refused. Before the header is read, what can be told without touching memory is checked:
// the alignment asked for, an address above the never-mapped low 64 KiB, and a header on the
// block's own page. Blocks are never handed out at the start of a page (unless the alignment
// is a page or more), so a header never needs the page before a pointer. The tag's lowest bit
// tells where the system's block starts: just before the header, or one header size earlier
// when the block was moved off the start of a page.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zindle::platform::aligned_tag {

struct Header {
    std::size_t size;
    std::uintptr_t tag;
};

inline constexpr std::uintptr_t kNeverMapped = 0x10000;
inline constexpr std::uintptr_t kPageBytes = 4096;
inline constexpr std::uintptr_t kKey = static_cast<std::uintptr_t>(0x5A17D1E6C0DEB10Cull);
inline constexpr std::uintptr_t kMoved = 1;
static_assert((kKey & kMoved) == 0, "the address and the key both leave the moved bit clear");

inline std::uintptr_t TagOf(const void* block) {
    return reinterpret_cast<std::uintptr_t>(block) ^ kKey;
}

template <std::size_t HeaderSize>
Header* HeaderOf(void* block) {
    return reinterpret_cast<Header*>(static_cast<unsigned char*>(block) - HeaderSize);
}

// Could this be a block, judged without reading memory?
template <std::size_t HeaderSize>
bool MayBeBlock(const void* block, std::size_t alignment) {
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    return alignment != 0 && address >= kNeverMapped && address % alignment == 0 &&
           (alignment >= kPageBytes || address % kPageBytes >= HeaderSize);
}

// The tag word in front of what may be a block. For a foreign pointer it is someone else's
// memory, and for a block released already it is the system's again: read on purpose (it is
// mapped: see MayBeBlock), so the sanitizers are told not to count it as an overflow or a use
// after free.
template <std::size_t HeaderSize>
#if defined(__GNUC__)
__attribute__((no_sanitize_address, no_sanitize_thread))
#endif
std::uintptr_t
TagInFront(void* block) {
    return HeaderOf<HeaderSize>(block)->tag;
}

// The header of a block with a live tag, or null.
template <std::size_t HeaderSize>
Header* LiveHeader(void* block, std::size_t alignment) {
    if (!MayBeBlock<HeaderSize>(block, alignment))
        return nullptr;
    return (TagInFront<HeaderSize>(block) & ~kMoved) == TagOf(block) ? HeaderOf<HeaderSize>(block)
                                                                     : nullptr;
}

// Writes the header of a new block; `moved` when the system's block starts a header earlier.
template <std::size_t HeaderSize>
void Stamp(void* block, std::size_t size, bool moved) {
    Header* header = HeaderOf<HeaderSize>(block);
    header->size = size;
    header->tag = TagOf(block) | (moved ? kMoved : 0);
}

// Clears the tag of a live block's header (a second release finds none) and answers where
// the system's block starts.
template <std::size_t HeaderSize>
void* Unstamp(Header* header) {
    const bool moved = (header->tag & kMoved) != 0;
    header->tag = 0;
    return reinterpret_cast<unsigned char*>(header) - (moved ? HeaderSize : 0);
}

}  // namespace zindle::platform::aligned_tag
