// The call stack of an allocation: the return addresses of the code that asked for a block,
// the allocator's own frames left out, the direct caller first.
//
// Taken inside malloc, so it must neither allocate nor wait for the dynamic loader's lock.
// One frame is the caller's return address alone, as cheap as before stacks existed. More
// are walked with each frame's rule from the module's unwind tables (found through the C++
// run-time's lookup, which since glibc 2.35 asks _dl_find_object: no lock, no allocation),
// kept in a cache, so code built without frame pointers (most of a distribution's
// libraries) is followed too, at a few nanoseconds a frame once its rule is cached.
//
// The allocator's own frames are not walked at all where the call came in through an
// interposed function that noted its frame (EntryFrame): the walk starts at its caller's.
#pragma once

#include <cstdint>

#include "settings/SettingsTable.h"
#include "support/Inline.h"

namespace zindle::preload {

// The frame of an interposed function, noted for as long as the call into the allocator
// lasts (a temporary of the call's full expression, so that a nested call, as from a signal
// handler, notes its own and gives the outer one back). Built from the function's
// __builtin_frame_address(0), which makes the compiler give the function a frame pointer:
// the caller's frame pointer is saved there, its return address one word above, and the
// caller's stack pointer after the return two words above.
class EntryFrame {
  public:
    ZINDLE_ALWAYS_INLINE explicit EntryFrame(void* frame)
        : frame_(static_cast<const void* const*>(frame)), outer_(innermost_) {
        innermost_ = this;
    }
    ZINDLE_ALWAYS_INLINE ~EntryFrame() { innermost_ = outer_; }
    EntryFrame(const EntryFrame&) = delete;
    EntryFrame& operator=(const EntryFrame&) = delete;

    // The interposed function's return address: the code that called the allocator.
    ZINDLE_ALWAYS_INLINE const void* Caller() const { return frame_[1]; }
    const void* const* Frame() const { return frame_; }
    // The calling thread's innermost one, or null.
    static const EntryFrame* Innermost() { return innermost_; }

  private:
    const void* const* frame_;
    const EntryFrame* outer_;
    static __attribute__((
        tls_model("initial-exec"))) inline thread_local const EntryFrame* innermost_ = nullptr;
};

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
// allocator's return address) first; answers how many were written, at least 1. From the
// innermost EntryFrame's caller's frame when that entry is this call's (its caller is
// `caller`, outside this library, its frame on this stack above the walk's own), else
// through the allocator's own frames. `*keptAs`, where asked, is a token of the thread's
// own for exactly these frames when the walk was one the thread keeps (the same token, on
// this thread, means the same frames), else 0.
std::uint32_t CaptureStack(const void* caller, const void** frames, std::uint32_t depth,
                           std::uint64_t* keptAs = nullptr);
// The frame a capture for `caller` starts from, or null: the innermost entry frame, when it
// lies on this stack above the capture (one left behind by a call that never returned, as a
// signal handler's that jumped out, may lie anywhere and is not read), is for `caller`, and
// `caller` is not this library's code (whose own calls are taken through its frames).
const void* const* EntryFrameFor(const void* caller);
// The same, always through the allocator's own frames.
std::uint32_t CaptureStackThroughOwnFrames(const void* caller, const void** frames,
                                           std::uint32_t depth);

}  // namespace zindle::preload
