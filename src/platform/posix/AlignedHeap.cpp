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

namespace {

// A block the system put at the start of a page, given back: one header size more room, and
// the block one header size further on, which is off the page's start. Out of line, so that
// the common case stays small enough to be inlined into its callers.
__attribute__((noinline)) void* AllocateOffThePageStart(unsigned char* base, std::size_t size,
                                                        std::size_t alignment) {
    std::free(base);
    base = static_cast<unsigned char*>(std::malloc(size + 2 * kHeaderSize));
    if (base == nullptr)
        return nullptr;
    const bool moved = !MayBeBlock<kHeaderSize>(base + kHeaderSize, alignment);
    if (moved)
        base += kHeaderSize;
    void* block = base + kHeaderSize;
    Stamp<kHeaderSize>(block, size, moved);
    return block;
}

}  // namespace

void* AlignedAllocate(std::size_t size, std::size_t alignment) {
    if (alignment > kHeaderSize || size > kInvalidSize - 2 * kHeaderSize)
        return nullptr;
    auto* base = static_cast<unsigned char*>(std::malloc(size + kHeaderSize));
    if (base == nullptr)
        return nullptr;
    if (!MayBeBlock<kHeaderSize>(base + kHeaderSize, alignment))
        return AllocateOffThePageStart(base, size, alignment);
    void* block = base + kHeaderSize;
    Stamp<kHeaderSize>(block, size, false);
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
