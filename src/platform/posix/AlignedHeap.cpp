// The C run-time aligned heap: the system allocator with a small header that remembers the
// requested size, which is what the size query must answer.
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace zindle::platform {
namespace {

// The header keeps the block 16-byte aligned, which covers every alignment the library asks.
constexpr std::size_t kHeaderSize = 16;

}  // namespace

void* AlignedAllocate(std::size_t size, std::size_t alignment) {
    if (alignment > kHeaderSize || size > kInvalidSize - kHeaderSize)
        return nullptr;
    auto* base = static_cast<unsigned char*>(std::malloc(size + kHeaderSize));
    if (base == nullptr)
        return nullptr;
    std::memcpy(base, &size, sizeof size);
    return base + kHeaderSize;
}

void AlignedFree(void* block) {
    if (block != nullptr)
        std::free(static_cast<unsigned char*>(block) - kHeaderSize);
}

std::size_t AlignedSize(void* block, std::size_t alignment) {
    if (block == nullptr || alignment > kHeaderSize)
        return kInvalidSize;
    std::size_t size;
    std::memcpy(&size, static_cast<unsigned char*>(block) - kHeaderSize, sizeof size);
    return size;
}

}  // namespace zindle::platform
