// The names the preload puts in front of glibc's: the C allocator family and the C++
// operators (so that a block is counted under the module that used new, not under the C++
// run-time). Each sends what Zindle cannot or must not serve to the system allocator: calls
// before start-up or from inside the core, pointers Zindle did not hand out, alignments and
// sizes beyond the core's.
#include <dlfcn.h>
#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/platform.h"
#include "preload/BlockHeader.h"
#include "preload/Blocks.h"
#include "preload/CallStack.h"
#include "preload/FrameRules.h"
#include "preload/ModuleContexts.h"
#include "preload/NextDefinition.h"
#include "preload/Runtime.h"
#include "preload/SystemAllocator.h"

#define ZINDLE_INTERPOSED extern "C" __attribute__((visibility("default")))
#define ZINDLE_INTERPOSED_CXX __attribute__((visibility("default")))
// The interposed function's return address, its frame noted for the call's stack walk.
#define ZINDLE_CALLER ::zindle::preload::EntryFrame(__builtin_frame_address(0)).Caller()

using namespace zindle::preload;

namespace {

bool IsPowerOfTwo(std::size_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// From this many pages on, a zeroed block's whole pages are discarded rather than written.
constexpr std::size_t kDiscardPagesFrom = 16;

// `alignment` is a power of two here.
void* Allocate(std::size_t size, std::size_t alignment, const void* caller,
               Family family = Family::Malloc) {
    if (alignment < kMinAlignment)
        alignment = kMinAlignment;
    if (ServingRuntime() != nullptr && alignment <= kMaxAlignment) {
        bool tooLarge = false;
        void* block = AllocateBlock(size, alignment, family, caller, &tooLarge);
        if (!tooLarge) {
            if (block == nullptr)
                errno = ENOMEM;
            return block;
        }
    }
    return alignment == kMinAlignment ? __libc_malloc(size) : __libc_memalign(alignment, size);
}

void Release(void* pointer, const void* caller, Family family = Family::Malloc) {
    if (pointer == nullptr)
        return;
    const Owner owner = ReleaseIfOwned(pointer, family, caller);
    switch (owner) {
        case Owner::System:
            __libc_free(pointer);
            break;
        case Owner::Live:
            break;
        case Owner::Released:
        case Owner::Lost:
            ReportDoubleRelease(pointer, caller, owner, BlockUse::Release);
            break;
    }
}

void* Resize(void* pointer, std::size_t size, const void* caller) {
    if (pointer == nullptr)
        return Allocate(size, kMinAlignment, caller);
    const Owner owner = OwnerOf(pointer);
    if (owner == Owner::System)
        return __libc_realloc(pointer, size);
    if (size == 0) {
        Release(pointer, caller);
        return nullptr;
    }
    if (owner != Owner::Live) {
        // glibc ends the program on a resize of a freed block; here it is a second release.
        ReportDoubleRelease(pointer, caller, owner, BlockUse::Resize);
        errno = ENOMEM;
        return nullptr;
    }
    void* resized = ResizeBlock(pointer, size, caller);
    if (resized == nullptr)
        errno = ENOMEM;
    return resized;
}

// Zeroes a block as calloc must, writing as little as it can: the whole pages inside a large
// block are given back to the system instead, which maps them again as zero pages on their
// next touch (all the core's memory is private and anonymous), so that a sparse calloc stays
// sparse and one of a fresh mapping writes nothing there.
void ZeroBlock(void* block, std::size_t size) {
    const std::size_t page = zindle::platform::PageSize();
    auto* start = static_cast<unsigned char*>(block);
    if (size < kDiscardPagesFrom * page) {
        std::memset(start, 0, size);
        return;
    }
    unsigned char* end = start + size;
    auto* firstPage = reinterpret_cast<unsigned char*>(
        (reinterpret_cast<std::uintptr_t>(start) + page - 1) & ~(page - 1));
    auto* lastPage =
        reinterpret_cast<unsigned char*>(reinterpret_cast<std::uintptr_t>(end) & ~(page - 1));
    std::memset(start, 0, static_cast<std::size_t>(firstPage - start));
    std::memset(lastPage, 0, static_cast<std::size_t>(end - lastPage));
    const int saved = errno;
    if (madvise(firstPage, static_cast<std::size_t>(lastPage - firstPage), MADV_DONTNEED) != 0)
        std::memset(firstPage, 0, static_cast<std::size_t>(lastPage - firstPage));
    errno = saved;
}

void* AllocateZeroed(std::size_t count, std::size_t size, const void* caller) {
    std::size_t total = 0;
    if (__builtin_mul_overflow(count, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    if (ServingRuntime() != nullptr) {
        bool tooLarge = false;
        void* block = AllocateBlock(total, kMinAlignment, Family::Malloc, caller, &tooLarge);
        if (!tooLarge) {
            if (block == nullptr)
                errno = ENOMEM;
            else
                ZeroBlock(block, total);
            return block;
        }
    }
    // What the system serves, its own calloc zeroes: it knows which of its memory is fresh.
    return __libc_calloc(count, size);
}

void* NewOrThrow(std::size_t size, std::size_t alignment, Family family, const void* caller) {
    for (;;) {
        if (void* block = Allocate(size, alignment, caller, family))
            return block;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr)
            throw std::bad_alloc();
        handler();
    }
}

// Throws nothing itself: the core asks for its own objects this way, and a throw needs
// memory and per-thread data that a process out of memory may not have. Only a handler the
// program installed may end the attempt by throwing; the core's own requests call none.
void* NewOrNull(std::size_t size, std::size_t alignment, Family family,
                const void* caller) noexcept {
    for (;;) {
        if (void* block = Allocate(size, alignment, caller, family))
            return block;
        std::new_handler handler = ServingRuntime() != nullptr ? std::get_new_handler() : nullptr;
        if (handler == nullptr)
            return nullptr;
        try {
            handler();
        } catch (...) {
            return nullptr;
        }
    }
}

}  // namespace

ZINDLE_INTERPOSED void* malloc(std::size_t size) {
    return Allocate(size, kMinAlignment, ZINDLE_CALLER);
}

ZINDLE_INTERPOSED void free(void* pointer) {
    Release(pointer, ZINDLE_CALLER);
}

ZINDLE_INTERPOSED void* calloc(std::size_t count, std::size_t size) {
    return AllocateZeroed(count, size, ZINDLE_CALLER);
}

ZINDLE_INTERPOSED void* realloc(void* pointer, std::size_t size) {
    return Resize(pointer, size, ZINDLE_CALLER);
}

ZINDLE_INTERPOSED void* reallocarray(void* pointer, std::size_t count, std::size_t size) {
    std::size_t total = 0;
    if (__builtin_mul_overflow(count, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    return Resize(pointer, total, ZINDLE_CALLER);
}

ZINDLE_INTERPOSED int posix_memalign(void** result, std::size_t alignment, std::size_t size) {
    if (!IsPowerOfTwo(alignment) || alignment % sizeof(void*) != 0)
        return EINVAL;
    const int saved = errno;
    void* block = Allocate(size, alignment, ZINDLE_CALLER);
    errno = saved;
    if (block == nullptr)
        return ENOMEM;
    *result = block;
    return 0;
}

namespace {

// memalign and aligned_alloc take any alignment, as glibc's do: one that is no power of two
// stands for the next power of two up, 0 for none at all.
void* AllocateAligned(std::size_t alignment, std::size_t size, const void* caller) {
    constexpr std::size_t kLargestAlignment = ~(~std::size_t{0} >> 1);
    if (alignment > kLargestAlignment) {
        errno = EINVAL;
        return nullptr;
    }
    if (!IsPowerOfTwo(alignment))
        alignment = alignment <= 1 ? 1 : std::size_t{1} << (64 - __builtin_clzll(alignment));
    return Allocate(size, alignment, caller);
}

}  // namespace

ZINDLE_INTERPOSED void* aligned_alloc(std::size_t alignment, std::size_t size) {
    return AllocateAligned(alignment, size, ZINDLE_CALLER);
}

ZINDLE_INTERPOSED void* memalign(std::size_t alignment, std::size_t size) {
    return AllocateAligned(alignment, size, ZINDLE_CALLER);
}

ZINDLE_INTERPOSED void* valloc(std::size_t size) {
    return Allocate(size, zindle::platform::PageSize(), ZINDLE_CALLER);
}

ZINDLE_INTERPOSED void* pvalloc(std::size_t size) {
    const std::size_t page = zindle::platform::PageSize();
    std::size_t rounded = 0;
    if (__builtin_add_overflow(size, page - 1, &rounded)) {
        errno = ENOMEM;
        return nullptr;
    }
    rounded &= ~(page - 1);
    return Allocate(rounded == 0 ? page : rounded, page, ZINDLE_CALLER);
}

ZINDLE_INTERPOSED std::size_t malloc_usable_size(void* pointer) {
    if (pointer == nullptr)
        return 0;
    switch (OwnerOf(pointer)) {
        case Owner::Live:
            return BlockSize(pointer, ZINDLE_CALLER);
        case Owner::Released:
        case Owner::Lost:
            return 0;
        default:
            return SystemUsableSize(pointer);
    }
}

// An unloaded module's pages may be reused by the next one loaded, so no cached page may name
// it once the system begins to unload; the module keeps its context by its path.
ZINDLE_INTERPOSED int dlclose(void* handle) {
    using Close = int (*)(void*);
    static const Close systemClose = NextDefinition<Close>("dlclose");
    const ModuleUnload unload;
    const int result = systemClose != nullptr ? systemClose(handle) : -1;
    // The unloaded module's frame rules do not stand for the code mapped there next.
    ForgetFrameRules();
    return result;
}

ZINDLE_INTERPOSED_CXX void* operator new(std::size_t size) {
    return NewOrThrow(size, kMinAlignment, Family::New, ZINDLE_CALLER);
}
ZINDLE_INTERPOSED_CXX void* operator new[](std::size_t size) {
    return NewOrThrow(size, kMinAlignment, Family::NewArray, ZINDLE_CALLER);
}
ZINDLE_INTERPOSED_CXX void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return NewOrNull(size, kMinAlignment, Family::New, ZINDLE_CALLER);
}
ZINDLE_INTERPOSED_CXX void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return NewOrNull(size, kMinAlignment, Family::NewArray, ZINDLE_CALLER);
}
ZINDLE_INTERPOSED_CXX void* operator new(std::size_t size, std::align_val_t alignment) {
    return NewOrThrow(size, static_cast<std::size_t>(alignment), Family::New, ZINDLE_CALLER);
}
ZINDLE_INTERPOSED_CXX void* operator new[](std::size_t size, std::align_val_t alignment) {
    return NewOrThrow(size, static_cast<std::size_t>(alignment), Family::NewArray, ZINDLE_CALLER);
}
ZINDLE_INTERPOSED_CXX void* operator new(std::size_t size, std::align_val_t alignment,
                                         const std::nothrow_t&) noexcept {
    return NewOrNull(size, static_cast<std::size_t>(alignment), Family::New, ZINDLE_CALLER);
}
ZINDLE_INTERPOSED_CXX void* operator new[](std::size_t size, std::align_val_t alignment,
                                           const std::nothrow_t&) noexcept {
    return NewOrNull(size, static_cast<std::size_t>(alignment), Family::NewArray, ZINDLE_CALLER);
}

ZINDLE_INTERPOSED_CXX void operator delete(void* pointer) noexcept {
    Release(pointer, ZINDLE_CALLER, Family::New);
}
ZINDLE_INTERPOSED_CXX void operator delete[](void* pointer) noexcept {
    Release(pointer, ZINDLE_CALLER, Family::NewArray);
}
ZINDLE_INTERPOSED_CXX void operator delete(void* pointer, const std::nothrow_t&) noexcept {
    Release(pointer, ZINDLE_CALLER, Family::New);
}
ZINDLE_INTERPOSED_CXX void operator delete[](void* pointer, const std::nothrow_t&) noexcept {
    Release(pointer, ZINDLE_CALLER, Family::NewArray);
}
ZINDLE_INTERPOSED_CXX void operator delete(void* pointer, std::size_t) noexcept {
    Release(pointer, ZINDLE_CALLER, Family::New);
}
ZINDLE_INTERPOSED_CXX void operator delete[](void* pointer, std::size_t) noexcept {
    Release(pointer, ZINDLE_CALLER, Family::NewArray);
}
ZINDLE_INTERPOSED_CXX void operator delete(void* pointer, std::align_val_t) noexcept {
    Release(pointer, ZINDLE_CALLER, Family::New);
}
ZINDLE_INTERPOSED_CXX void operator delete[](void* pointer, std::align_val_t) noexcept {
    Release(pointer, ZINDLE_CALLER, Family::NewArray);
}
ZINDLE_INTERPOSED_CXX void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept {
    Release(pointer, ZINDLE_CALLER, Family::New);
}
ZINDLE_INTERPOSED_CXX void operator delete[](void* pointer, std::size_t,
                                             std::align_val_t) noexcept {
    Release(pointer, ZINDLE_CALLER, Family::NewArray);
}
ZINDLE_INTERPOSED_CXX void operator delete(void* pointer, std::align_val_t,
                                           const std::nothrow_t&) noexcept {
    Release(pointer, ZINDLE_CALLER, Family::New);
}
ZINDLE_INTERPOSED_CXX void operator delete[](void* pointer, std::align_val_t,
                                             const std::nothrow_t&) noexcept {
    Release(pointer, ZINDLE_CALLER, Family::NewArray);
}
