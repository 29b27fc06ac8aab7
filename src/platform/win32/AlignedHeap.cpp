// The C run-time aligned heap. The run-time this target links against (msvcrt.dll) has no
// _aligned_msize, so each block carries its requested size in a header placed by
// _aligned_offset_malloc: the header sits just before the aligned block.
#include <malloc.h>

#include <cstring>

#include "platform/platform.h"

namespace zindle::platform {
namespace {

constexpr std::size_t kHeaderSize = 8;
static_assert(sizeof(std::size_t) <= kHeaderSize, "the header holds the requested size");

unsigned char* HeaderOf(void* block) {
    return static_cast<unsigned char*>(block) - kHeaderSize;
}

}  // namespace

void* AlignedAllocate(std::size_t size, std::size_t alignment) {
    if (size > kInvalidSize - kHeaderSize)
        return nullptr;
    auto* header = static_cast<unsigned char*>(
        _aligned_offset_malloc(size + kHeaderSize, alignment, kHeaderSize));
    if (header == nullptr)
        return nullptr;
    std::memcpy(header, &size, sizeof size);
    return header + kHeaderSize;
}

void AlignedFree(void* block) {
    if (block != nullptr)
        _aligned_free(HeaderOf(block));
}

std::size_t AlignedSize(void* block, std::size_t /*alignment*/) {
    if (block == nullptr)
        return kInvalidSize;
    std::size_t size;
    std::memcpy(&size, HeaderOf(block), sizeof size);
    return size;
}

}  // namespace zindle::platform
