// The C run-time aligned heap. The run-time this target links against (msvcrt.dll) has no
// _aligned_msize, so each block carries its requested size in a header placed by
// _aligned_offset_malloc: the header sits just before the aligned block, and holds a tag as
// well.
//
// The tag is the block's address mixed with a key: a release or size query of a pointer
// that was not handed out here, or was released already, finds no live tag and is refused.
// Before it reads the header it checks what it can without touching memory: the alignment
// asked for, an address above the never-mapped low 64 KiB, and a header on the block's own
// page. Blocks are never handed out at the start of a page (unless the alignment asked for
// is a page or more), so a header never needs the page before a pointer.
#include <malloc.h>

#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace zindle::platform {
namespace {

struct Header {
    std::size_t size;
    std::uintptr_t tag;  // just in front of the block
};
constexpr std::size_t kHeaderSize = sizeof(Header);

constexpr std::uintptr_t kNeverMapped = 0x10000;
constexpr std::uintptr_t kPageBytes = 4096;
constexpr std::uintptr_t kTagKey = static_cast<std::uintptr_t>(0x5A17D1E6C0DEB10Cull);

// The tag's lowest bit tells where the run-time's block starts: just before the header, or
// one header size earlier when the block was moved off the start of a page. The address and
// the key both have it clear.
constexpr std::uintptr_t kMoved = 1;
static_assert((kTagKey & kMoved) == 0);

std::uintptr_t TagOf(const void* block) {
    return reinterpret_cast<std::uintptr_t>(block) ^ kTagKey;
}

Header* HeaderOf(void* block) {
    return reinterpret_cast<Header*>(static_cast<unsigned char*>(block) - kHeaderSize);
}

bool MayBeBlock(const void* block, std::size_t alignment) {
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    return address >= kNeverMapped && address % alignment == 0 &&
           (alignment >= kPageBytes || address % kPageBytes >= kHeaderSize);
}

Header* LiveHeader(void* block, std::size_t alignment) {
    if (alignment == 0 || !MayBeBlock(block, alignment))
        return nullptr;
    Header* header = HeaderOf(block);
    return (header->tag & ~kMoved) == TagOf(block) ? header : nullptr;
}

}  // namespace

void* AlignedAllocate(std::size_t size, std::size_t alignment) {
    if (alignment == 0 || size > kInvalidSize - 2 * kHeaderSize)
        return nullptr;
    auto* base = static_cast<unsigned char*>(
        _aligned_offset_malloc(size + kHeaderSize, alignment, kHeaderSize));
    unsigned char* block = base != nullptr ? base + kHeaderSize : nullptr;
    std::uintptr_t moved = 0;
    if (block != nullptr && !MayBeBlock(block, alignment)) {
        // At the start of a page: one header size more room, and the block placed where it
        // is off the page's start and still aligned.
        _aligned_free(base);
        base = static_cast<unsigned char*>(
            _aligned_offset_malloc(size + 2 * kHeaderSize, alignment, 2 * kHeaderSize));
        block = base != nullptr ? base + 2 * kHeaderSize : nullptr;
        moved = kMoved;
        if (block != nullptr && !MayBeBlock(block, alignment)) {
            block -= kHeaderSize;
            moved = 0;
            if (!MayBeBlock(block, alignment)) {
                _aligned_free(base);
                block = nullptr;
            }
        }
    }
    if (block == nullptr)
        return nullptr;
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
    _aligned_free(reinterpret_cast<unsigned char*>(header) - (moved ? kHeaderSize : 0));
    return true;
}

std::size_t AlignedSize(void* block, std::size_t alignment) {
    const Header* header = LiveHeader(block, alignment);
    return header != nullptr ? header->size : kInvalidSize;
}

}  // namespace zindle::platform
