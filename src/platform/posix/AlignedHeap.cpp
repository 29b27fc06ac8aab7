// The C run-time aligned heap: the system allocator with a small header in front of each
// block that remembers the requested size (the size query's answer) and carries a tag (see
// platform/AlignedHeapTag.h).
#include <cstdlib>

#include "platform/AlignedHeapTag.h"
#include "platform/platform.h"

namespace zindle::platform {
namespace {

using namespace aligned_tag;

// The header keeps the block 16-byte aligned, which covers every alignment the library asks.
constexpr std::size_t kHeaderSize = 16;
static_assert(sizeof(Header) <= kHeaderSize);

}  // namespace

void* AlignedAllocate(std::size_t size, std::size_t alignment) {
    if (alignment > kHeaderSize || size > kInvalidSize - 2 * kHeaderSize)
        return nullptr;
    auto* base = static_cast<unsigned char*>(std::malloc(size + kHeaderSize));
    bool moved = false;
    if (base != nullptr && !MayBeBlock<kHeaderSize>(base + kHeaderSize, alignment)) {
        // At the start of a page: one header size more room, and the block one header size
        // further on, which is off the page's start.
        std::free(base);
        base = static_cast<unsigned char*>(std::malloc(size + 2 * kHeaderSize));
        if (base != nullptr && !MayBeBlock<kHeaderSize>(base + kHeaderSize, alignment)) {
            base += kHeaderSize;
            moved = true;
        }
    }
    if (base == nullptr)
        return nullptr;
    void* block = base + kHeaderSize;
    Stamp<kHeaderSize>(block, size, moved);
    return block;
}

bool AlignedFree(void* block, std::size_t alignment) {
    Header* header = alignment <= kHeaderSize ? LiveHeader<kHeaderSize>(block, alignment) : nullptr;
    if (header == nullptr)
        return false;
    std::free(Unstamp<kHeaderSize>(header));
    return true;
}

std::size_t AlignedSize(void* block, std::size_t alignment) {
    const Header* header =
        alignment <= kHeaderSize ? LiveHeader<kHeaderSize>(block, alignment) : nullptr;
    return header != nullptr ? header->size : kInvalidSize;
}

}  // namespace zindle::platform
