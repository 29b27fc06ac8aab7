// What Linux is, for the seam: filled in once here, read through platform/target.h.
#pragma once

#include <cstddef>

namespace zindle::platform {

// Room for the futex lock of linux/FutexLock.cpp, kept at the size of glibc's pthread_mutex_t on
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
// mremap moves a region's pages without copying them.
inline constexpr bool kCanRemapRegion = true;
// No registry: the settings are a file in the registry export format.
inline constexpr bool kSettingsInRegistry = false;

}  // namespace zindle::platform

// The private heap is the library's own (src/heap), whose quick ways its callers inline.
#define ZINDLE_OWN_PRIVATE_HEAP 1
