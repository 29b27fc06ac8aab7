// The names the preload puts in front of glibc's: the C allocator family and the C++
// operators (so that a block is counted under the module that used new, not under the C++
// run-time). Each sends what Zindle cannot or must not serve to the system allocator: calls
// before start-up or from inside the core, pointers Zindle did not hand out, alignments and
// sizes beyond the core's.
#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "preload/BlockHeader.h"
#include "preload/Blocks.h"
#include "preload/FrameRules.h"
#include "preload/ModuleContexts.h"
#include "preload/Runtime.h"
#include "preload/SystemAllocator.h"

#define ZINDLE_INTERPOSED extern "C" __attribute__((visibility("default")))
#define ZINDLE_INTERPOSED_CXX __attribute__((visibility("default")))
#define ZINDLE_CALLER __builtin_return_address(0)

using namespace zindle::preload;

namespace {

bool IsPowerOfTwo(std::size_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

std::size_t PageSize() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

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
    const Owner owner = OwnerOf(pointer);
    switch (owner) {
        case Owner::System:
            __libc_free(pointer);
            break;
        case Owner::Live:
            ReleaseBlock(pointer, family, caller);
            break;
        case Owner::Released:
        case Owner::Lost:
            ReportDoubleRelease(pointer, caller, owner);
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
    if (owner != Owner::Live || ServingRuntime() == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    void* resized = ResizeBlock(pointer, size, caller);
    if (resized == nullptr)
        errno = ENOMEM;
    return resized;
}

void* AllocateZeroed(std::size_t count, std::size_t size, const void* caller) {
    std::size_t total = 0;
    if (__builtin_mul_overflow(count, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    if (ServingRuntime() == nullptr)
        return __libc_calloc(count, size);
    void* block = Allocate(total, kMinAlignment, caller);
    if (block != nullptr)
        std::memset(block, 0, total);
    return block;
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

void* NewOrNull(std::size_t size, std::size_t alignment, Family family,
                const void* caller) noexcept {
    try {
        return NewOrThrow(size, alignment, family, caller);
    } catch (...) {
        return nullptr;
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

ZINDLE_INTERPOSED void* aligned_alloc(std::size_t alignment, std::size_t size) {
    if (!IsPowerOfTwo(alignment)) {
        errno = EINVAL;
        return nullptr;
    }
    return Allocate(size, alignment, ZINDLE_CALLER);
}

ZINDLE_INTERPOSED void* memalign(std::size_t alignment, std::size_t size) {
    if (!IsPowerOfTwo(alignment)) {
        errno = EINVAL;
        return nullptr;
    }
    return Allocate(size, alignment, ZINDLE_CALLER);
}

ZINDLE_INTERPOSED void* valloc(std::size_t size) {
    return Allocate(size, PageSize(), ZINDLE_CALLER);
}

ZINDLE_INTERPOSED void* pvalloc(std::size_t size) {
    const std::size_t page = PageSize();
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
            return BlockSize(pointer);
        case Owner::Released:
        case Owner::Lost:
            return 0;
        default:
            return SystemUsableSize(pointer);
    }
}

// An unloaded module's pages may be reused by the next one loaded, so the page cache of
// contexts and the cache of frame rules start afresh; the module keeps its context by its
// path.
ZINDLE_INTERPOSED int dlclose(void* handle) {
    using Close = int (*)(void*);
    static const Close systemClose = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "dlclose"));
    const int result = systemClose != nullptr ? systemClose(handle) : -1;
    if (result == 0) {
        ForgetCachedPages();
        ForgetFrameRules();
    }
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
