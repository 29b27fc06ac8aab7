// Zindle for C++17 and later, header only, over the exports and helpers of zindle/zindle.h.
//
//   zindle::allocator<T, Context>   a standard allocator: every standard container keeps its
//                                   storage under one memory context
//   zindle::object<Context>         a base that gives a class operator new and delete in every
//                                   form (single and array, sized, aligned, nothrow), counted
//                                   under one context
//   zindle::where, ZINDLE_HERE      the caller's file and line for the log
//
// With std::source_location (C++20 compilers that have it), `new T` logs the file and line of
// the new-expression by itself; otherwise `new (ZINDLE_HERE) T` does, and plain `new T` logs
// none. A delete-expression has no source position: its release line carries none.
//
// Allocation failure follows the standard forms: the new-handler is called while there is
// one, then std::bad_alloc is thrown (null from the nothrow forms).
#ifndef ZINDLE_ZINDLE_HPP
#define ZINDLE_ZINDLE_HPP

// Said first and alone: below C++17 the rest would fail on names the older language lacks
// (inline variables, std::align_val_t, __STDCPP_DEFAULT_NEW_ALIGNMENT__). _MSVC_LANG is the
// standard in force where __cplusplus stays 199711L unless /Zc:__cplusplus is given.
#if !defined(__cplusplus)
#error "zindle.hpp is a C++ header; C includes zindle/zindle.h"
#elif (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 201703L
#error "zindle.hpp needs C++17 (for example -std=c++17); C++98 to C++14 can use zindle/zindle.h"
#else

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>

#include "zindle/zindle.h"

#if defined(__has_include)
#if __has_include(<version>)
#include <version>
#endif
#endif
#if defined(__cpp_lib_source_location) && __cpp_lib_source_location >= 201907L
#include <source_location>
#define ZINDLE_HAS_SOURCE_LOCATION 1
#else
#define ZINDLE_HAS_SOURCE_LOCATION 0
#endif

namespace zindle {

// A source position for the log; a null file leaves the position out.
struct where {
    const char* file = nullptr;
    std::int32_t line = 0;

#if ZINDLE_HAS_SOURCE_LOCATION
    // As a default argument, the position of the expression that calls the function.
    static constexpr where current(
        std::source_location location = std::source_location::current()) noexcept {
        return where{location.file_name(), static_cast<std::int32_t>(location.line())};
    }
#else
    static constexpr where current() noexcept {
        return where{};
    }
#endif
};

}  // namespace zindle

// The position of the code that names it, on every compiler.
#define ZINDLE_HERE (::zindle::where{__FILE__, __LINE__})

namespace zindle {
namespace detail {

// Blocks of the exports meet this alignment; above it the aligned helpers serve.
inline constexpr std::size_t kBlockAlignment = ZINDLE_BLOCK_ALIGNMENT;
// What a plain operator new promises.
inline constexpr std::size_t kNewAlignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

// Storage of `size` bytes aligned to `alignment` under `context`, or null. Released only by
// Release with the same alignment.
inline void* Allocate(std::size_t size, std::size_t alignment, std::int32_t context,
                      where position) noexcept {
    if (alignment <= kBlockAlignment)
        return zindle_malloc(size, context, position.file, position.line);
    return zindle_aligned_alloc(alignment, size, context, position.file, position.line);
}

inline void Release(void* block, std::size_t alignment, std::int32_t context,
                    where position) noexcept {
    if (alignment <= kBlockAlignment) {
        zindle_free(block, context, position.file, position.line);
    } else {
        zindle_aligned_free(block, context, position.file, position.line);
    }
}

[[noreturn]] inline void ThrowBadAlloc() {
#if defined(__cpp_exceptions) || defined(__EXCEPTIONS) || defined(_CPPUNWIND)
    throw std::bad_alloc();
#else
    std::abort();
#endif
}

// The throwing operator new's loop: the new-handler may free memory and let it try again.
inline void* AllocateOrThrow(std::size_t size, std::size_t alignment, std::int32_t context,
                             where position) {
    while (true) {
        if (void* block = Allocate(size, alignment, context, position))
            return block;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr)
            ThrowBadAlloc();
        handler();
    }
}

inline void* AllocateOrNull(std::size_t size, std::size_t alignment, std::int32_t context,
                            where position) noexcept {
#if defined(__cpp_exceptions) || defined(__EXCEPTIONS) || defined(_CPPUNWIND)
    try {
        return AllocateOrThrow(size, alignment, context, position);
    } catch (...) {
        return nullptr;
    }
#else
    return Allocate(size, alignment, context, position);
#endif
}

}  // namespace detail

// A standard allocator whose storage is counted under `Context`. Allocators of one context
// are interchangeable; the source position, when one is given, names the allocation and
// release lines of every block the allocator (and its rebound copies) hands out.
template <typename T, std::int32_t Context>
class allocator {
  public:
    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using propagate_on_container_move_assignment = std::true_type;
    using is_always_equal = std::true_type;
    template <typename U>
    struct rebind {
        using other = allocator<U, Context>;
    };
    static constexpr std::int32_t context = Context;

    allocator() noexcept = default;
    explicit allocator(where position) noexcept : position_(position) {}
    template <typename U>
    allocator(const allocator<U, Context>& other) noexcept : position_(other.position()) {}

    T* allocate(std::size_t count) {
        if (count > max_size())
            detail::ThrowBadAlloc();
        return static_cast<T*>(
            detail::AllocateOrThrow(count * sizeof(T), alignof(T), Context, position_));
    }
    void deallocate(T* block, std::size_t /*count*/) noexcept {
        detail::Release(block, alignof(T), Context, position_);
    }
    // The exports take 32-bit sizes; aligned storage needs room for its record and guards.
    size_type max_size() const noexcept {
        return (std::size_t{0xFFFFFFFFu} - sizeof(ZindleAlignedHeader) - alignof(T) -
                ZINDLE_GUARD_SIZE) /
               sizeof(T);
    }
    where position() const noexcept { return position_; }

  private:
    where position_{};
};

template <typename T, typename U, std::int32_t Context>
bool operator==(const allocator<T, Context>&, const allocator<U, Context>&) noexcept {
    return true;
}
template <typename T, typename U, std::int32_t Context>
bool operator!=(const allocator<T, Context>&, const allocator<U, Context>&) noexcept {
    return false;
}

// A base that keeps every object of the deriving class (and arrays of them) under `Context`:
//
//   class Glyph : public zindle::object<31> { ... };
//   Glyph* glyph = new Glyph;               // counted under 31, file and line where known
//   Glyph* here = new (ZINDLE_HERE) Glyph;  // file and line on every compiler
//
// Over-aligned classes take the aligned forms. Placement new into storage of the caller's
// stays available.
template <std::int32_t Context>
class object {
  public:
    static constexpr std::int32_t context = Context;

    static void* operator new(std::size_t size, where position = where::current()) {
        return detail::AllocateOrThrow(size, detail::kNewAlignment, Context, position);
    }
    static void* operator new[](std::size_t size, where position = where::current()) {
        return detail::AllocateOrThrow(size, detail::kNewAlignment, Context, position);
    }
    static void* operator new(std::size_t size, std::align_val_t alignment,
                              where position = where::current()) {
        return detail::AllocateOrThrow(size, Align(alignment), Context, position);
    }
    static void* operator new[](std::size_t size, std::align_val_t alignment,
                                where position = where::current()) {
        return detail::AllocateOrThrow(size, Align(alignment), Context, position);
    }
    static void* operator new(std::size_t size, const std::nothrow_t&,
                              where position = where::current()) noexcept {
        return detail::AllocateOrNull(size, detail::kNewAlignment, Context, position);
    }
    static void* operator new[](std::size_t size, const std::nothrow_t&,
                                where position = where::current()) noexcept {
        return detail::AllocateOrNull(size, detail::kNewAlignment, Context, position);
    }
    static void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&,
                              where position = where::current()) noexcept {
        return detail::AllocateOrNull(size, Align(alignment), Context, position);
    }
    static void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&,
                                where position = where::current()) noexcept {
        return detail::AllocateOrNull(size, Align(alignment), Context, position);
    }
    static void* operator new(std::size_t, void* place) noexcept { return place; }
    static void* operator new[](std::size_t, void* place) noexcept { return place; }

    static void operator delete(void* block) noexcept { Plain(block); }
    static void operator delete[](void* block) noexcept { Plain(block); }
    static void operator delete(void* block, std::size_t) noexcept { Plain(block); }
    static void operator delete[](void* block, std::size_t) noexcept { Plain(block); }
    static void operator delete(void* block, std::align_val_t alignment) noexcept {
        Aligned(block, alignment);
    }
    static void operator delete[](void* block, std::align_val_t alignment) noexcept {
        Aligned(block, alignment);
    }
    static void operator delete(void* block, std::size_t, std::align_val_t alignment) noexcept {
        Aligned(block, alignment);
    }
    static void operator delete[](void* block, std::size_t, std::align_val_t alignment) noexcept {
        Aligned(block, alignment);
    }
    // Called when a constructor throws after a new-expression with placement arguments.
    static void operator delete(void* block, where position) noexcept {
        detail::Release(block, detail::kNewAlignment, Context, position);
    }
    static void operator delete[](void* block, where position) noexcept {
        detail::Release(block, detail::kNewAlignment, Context, position);
    }
    static void operator delete(void* block, std::align_val_t alignment, where position) noexcept {
        detail::Release(block, Align(alignment), Context, position);
    }
    static void operator delete[](void* block, std::align_val_t alignment,
                                  where position) noexcept {
        detail::Release(block, Align(alignment), Context, position);
    }
    static void operator delete(void* block, const std::nothrow_t&, where position) noexcept {
        detail::Release(block, detail::kNewAlignment, Context, position);
    }
    static void operator delete[](void* block, const std::nothrow_t&, where position) noexcept {
        detail::Release(block, detail::kNewAlignment, Context, position);
    }
    static void operator delete(void* block, std::align_val_t alignment, const std::nothrow_t&,
                                where position) noexcept {
        detail::Release(block, Align(alignment), Context, position);
    }
    static void operator delete[](void* block, std::align_val_t alignment, const std::nothrow_t&,
                                  where position) noexcept {
        detail::Release(block, Align(alignment), Context, position);
    }
    static void operator delete(void*, void*) noexcept {}
    static void operator delete[](void*, void*) noexcept {}

  private:
    static constexpr std::size_t Align(std::align_val_t alignment) noexcept {
        return static_cast<std::size_t>(alignment);
    }
    static void Plain(void* block) noexcept {
        detail::Release(block, detail::kNewAlignment, Context, where{});
    }
    static void Aligned(void* block, std::align_val_t alignment) noexcept {
        detail::Release(block, Align(alignment), Context, where{});
    }
};

}  // namespace zindle

#endif  // C++17
#endif  // ZINDLE_ZINDLE_HPP
