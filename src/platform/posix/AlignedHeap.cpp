// The C run-time aligned heap: the system allocator with a small header in front of each
// block that remembers the requested size (the size query's answer) and carries a tag.
//
// The tag is the block's address mixed with a key: a release or size query of a pointer
// that was not handed out here, or was released already, finds no live tag and is refused.
// Before it reads the header it checks what it can without touching memory: the alignment
// asked for, an address above the never-mapped low 64 KiB, and a header on the block's own
// page. Blocks are never handed out at the start of a page, so a header never needs the page
// before a pointer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace zindle::platform {
namespace {

struct Header {
    std::size_t size;
    std::uintptr_t tag;  // just in front of the block
};
// The header keeps the block 16-byte aligned, which covers every alignment the library asks.
constexpr std::size_t kHeaderSize = 16;
static_assert(sizeof(Header) <= kHeaderSize);

constexpr std::uintptr_t kNeverMapped = 0x10000;
constexpr std::uintptr_t kPageBytes = 4096;
constexpr std::uintptr_t kTagKey = static_cast<std::uintptr_t>(0x5A17D1E6C0DEB10Cull);

// The tag's lowest bit tells where the system's block starts: just before the header, or one
// header size earlier when the block was moved off the start of a page. The address and the
// key both have it clear.
constexpr std::uintptr_t kMoved = 1;
static_assert((kTagKey & kMoved) == 0);

std::uintptr_t TagOf(const void* block) {
    return reinterpret_cast<std::uintptr_t>(block) ^ kTagKey;
}

Header* HeaderOf(void* block) {
    return reinterpret_cast<Header*>(static_cast<unsigned char*>(block) - kHeaderSize);
}

// Could this be one of ours, judged without reading memory?
bool MayBeBlock(const void* block, std::size_t alignment) {
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    return address >= kNeverMapped && address % alignment == 0 &&
           address % kPageBytes >= kHeaderSize;
}

// The tag word in front of what may be a block. For a foreign pointer it is someone else's
// memory, read on purpose (it is mapped: see MayBeBlock), so the address sanitizer is told
// not to count it as an overflow.
__attribute__((no_sanitize_address)) std::uintptr_t TagInFront(void* block) {
    return HeaderOf(block)->tag;
}

// The header of a block with a live tag, or null.
Header* LiveHeader(void* block, std::size_t alignment) {
    if (alignment > kHeaderSize || !MayBeBlock(block, alignment))
        return nullptr;
    return (TagInFront(block) & ~kMoved) == TagOf(block) ? HeaderOf(block) : nullptr;
}

}  // namespace

void* AlignedAllocate(std::size_t size, std::size_t alignment) {
    if (alignment > kHeaderSize || size > kInvalidSize - 2 * kHeaderSize)
        return nullptr;
    auto* base = static_cast<unsigned char*>(std::malloc(size + kHeaderSize));
    std::uintptr_t moved = 0;
    if (base != nullptr && !MayBeBlock(base + kHeaderSize, alignment)) {
        // At the start of a page: one header size more room, and the block one header size
        // further on, which is off the page's start.
        std::free(base);
        base = static_cast<unsigned char*>(std::malloc(size + 2 * kHeaderSize));
        if (base != nullptr && !MayBeBlock(base + kHeaderSize, alignment)) {
            base += kHeaderSize;
            moved = kMoved;
        }
    }
    if (base == nullptr)
        return nullptr;
    void* block = base + kHeaderSize;
    Header* header = HeaderOf(block);
    header->size = size;
    header->tag = TagOf(block) | moved;
    return block;
}

bool AlignedFree(void* block, std::size_t alignment) {
    Header* header = LiveHeader(block, alignment);
    if (header == nullptr)
        return false;
    const bool moved = (header->tag & kMoved) != 0;
    header->tag = 0;  // a second release finds no tag
    std::free(reinterpret_cast<unsigned char*>(header) - (moved ? kHeaderSize : 0));
    return true;
}

std::size_t AlignedSize(void* block, std::size_t alignment) {
    const Header* header = LiveHeader(block, alignment);
    return header != nullptr ? header->size : kInvalidSize;
}

}  // namespace zindle::platform
