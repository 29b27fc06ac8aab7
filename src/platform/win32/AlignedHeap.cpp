// The C run-time aligned heap. The run-time this target links against (msvcrt.dll) has no
// _aligned_msize, so each block carries its requested size in a header placed by
// _aligned_offset_malloc: the header sits just before the aligned block and carries a tag as
// well (see platform/AlignedHeapTag.h).
#include <malloc.h>

#include "platform/AlignedHeapTag.h"
#include "platform/platform.h"

namespace zindle::platform {
namespace {

using namespace aligned_tag;

constexpr std::size_t kHeaderSize = sizeof(Header);

unsigned char* Place(std::size_t size, std::size_t alignment, std::size_t offset) {
    return static_cast<unsigned char*>(_aligned_offset_malloc(size + offset, alignment, offset));
}

}  // namespace

void* AlignedAllocate(std::size_t size, std::size_t alignment) {
    if (alignment == 0 || size > kInvalidSize - 2 * kHeaderSize)
        return nullptr;
    unsigned char* base = Place(size, alignment, kHeaderSize);
    unsigned char* block = base != nullptr ? base + kHeaderSize : nullptr;
    bool moved = false;
    if (block != nullptr && !MayBeBlock<kHeaderSize>(block, alignment)) {
        // At the start of a page: one header size more room, and the block placed where it
        // is off the page's start and still aligned.
        _aligned_free(base);
        base = Place(size, alignment, 2 * kHeaderSize);
        block = base != nullptr ? base + 2 * kHeaderSize : nullptr;
        moved = true;
        if (block != nullptr && !MayBeBlock<kHeaderSize>(block, alignment)) {
            block -= kHeaderSize;
            moved = false;
            if (!MayBeBlock<kHeaderSize>(block, alignment)) {
                _aligned_free(base);
                block = nullptr;
            }
        }
    }
    if (block == nullptr)
        return nullptr;
    Stamp<kHeaderSize>(block, size, moved);
    return block;
}

bool AlignedFree(void* block, std::size_t alignment) {
    Header* header = LiveHeader<kHeaderSize>(block, alignment);
    if (header == nullptr)
        return false;
    _aligned_free(Unstamp<kHeaderSize>(header));
    return true;
}

std::size_t AlignedSize(void* block, std::size_t alignment) {
    const Header* header = LiveHeader<kHeaderSize>(block, alignment);
    return header != nullptr ? header->size : kInvalidSize;
}

}  // namespace zindle::platform
