// The call stack of an allocation: the return addresses of the code that asked for a block,
// the allocator's own frames left out, the direct caller first.
//
// Taken inside malloc, so it must neither allocate nor wait for the dynamic loader's lock.
// One frame is the caller's return address alone, as cheap as before stacks existed. More
// are walked with each frame's rule from the module's unwind tables (found through the C++
// run-time's lookup, which since glibc 2.35 asks _dl_find_object: no lock, no allocation),
// kept in a cache, so code built without frame pointers (most of a distribution's
// libraries) is followed too, at a few nanoseconds a frame once its rule is cached.
#pragma once

#include <cstdint>

#include "settings/SettingsTable.h"

namespace zindle::preload {

inline constexpr std::uint32_t kMaxStackDepth = 32;
inline constexpr std::uint32_t kDefaultStackDepth = settings::DefaultNumber(settings::kStackDepth);

// Finds this library's own code and runs the unwinder once, so that its one-time set-up is
// done before any allocation depends on it. Called at start-up, while allocating is safe.
void PrepareCallStacks();

// The return addresses above the caller of WalkStack, its own first, up to `most`: the
// frames' rules from the modules' unwind tables, through a cache (see FrameRules.h).
std::uint32_t WalkStack(const void** frames, std::uint32_t most);

// The same walk from the registers of an interrupted instruction (a signal's context): the
// return addresses of the frames above the one at `pc`, whose stack and frame pointers are
// `sp` and `fp`. Reads only the stack and the cached rules, so a signal handler may call it.
std::uint32_t WalkStackFrom(std::uintptr_t pc, std::uintptr_t sp, std::uintptr_t fp,
                            const void** frames, std::uint32_t most);

// Fills `frames` with up to `depth` (1 to kMaxStackDepth) return addresses, `caller` (the
// allocator's return address) first; answers how many were written, at least 1.
std::uint32_t CaptureStack(const void* caller, const void** frames, std::uint32_t depth);

}  // namespace zindle::preload
