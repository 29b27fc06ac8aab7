// What 32-bit (and 64-bit) Windows is, for the seam: filled in once here, read through
// platform/target.h.
#pragma once

#include <cstddef>

namespace zindle::platform {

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
// No call moves a region's pages: RemapRegion answers null and the caller copies.
inline constexpr bool kCanRemapRegion = false;
// The settings are the registry's own keys.
inline constexpr bool kSettingsInRegistry = true;

}  // namespace zindle::platform

// The private heap is the system's, reached through its calls only.
#define ZINDLE_OWN_PRIVATE_HEAP 0
