// What differs between the two targets as plain data, decided once here.
#pragma once

#include <cstddef>

namespace zindle::platform {

#if defined(_WIN32)
// CRITICAL_SECTION of 32-bit Windows (pointer-sized fields on 64-bit).
inline constexpr std::size_t kLockSize = sizeof(void*) == 4 ? 24 : 40;
inline constexpr std::size_t kLockAlignment = alignof(void*);
// The plain lock is a critical section too.
inline constexpr bool kLockIsFutexWord = false;
inline constexpr std::size_t kPlainLockSize = kLockSize;
inline constexpr char kNativePathSeparator = '\\';
inline constexpr bool kIsWindows = true;
// The alignment of every block the allocation methods hand out: 32-bit Windows keeps the 8
// bytes its run-time heap has always given; 64-bit code assumes alignof(max_align_t).
inline constexpr std::size_t kBlockAlignment = sizeof(void*) == 4 ? 8 : alignof(std::max_align_t);
// DllMain runs start-up and shut-down; static objects only construct.
inline constexpr bool kStartsFromStaticObjects = false;
#else
// Room for the futex lock of posix/Lock.cpp, kept at the size of glibc's pthread_mutex_t on
// 64-bit targets, which the interface object's layout was first laid out around.
inline constexpr std::size_t kLockSize = 40;
inline constexpr std::size_t kLockAlignment = 8;
// The plain lock is one futex word, entered and left inline.
inline constexpr bool kLockIsFutexWord = true;
inline constexpr std::size_t kPlainLockSize = 4;
inline constexpr char kNativePathSeparator = '/';
inline constexpr bool kIsWindows = false;
// The alignment of every block the allocation methods hand out: what C and C++ code assumes
// of any allocator.
inline constexpr std::size_t kBlockAlignment = alignof(std::max_align_t);
// Start-up and shut-down run from a static object at load and unload.
inline constexpr bool kStartsFromStaticObjects = true;
#endif

}  // namespace zindle::platform
