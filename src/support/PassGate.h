// A gate that threads pass on every request and that a fork (or anything else that must see
// no thread inside) closes now and then: the passing side makes no locked instruction.
//
// Each passer has a pass of its own, a count it alone raises: odd while it is inside. On
// entry it raises its pass with a plain store, then reads whether the gate is closing; the
// closer sets the flag, then has the system fence every other thread, so that either the
// closer sees the pass odd or the passer sees the flag. Where the system cannot fence other
// threads, each entry fences itself instead (the closer learns that from Prepare). A passer
// that finds the gate closing either waits until it opens (Hold) or, when the closer takes a
// lock of its own instead (a pass shared under a lock), goes on.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"
#include "support/Inline.h"

namespace zindle {

class PassGate {
  public:
    // Raised by its one passer (or the holder of the lock it is shared under).
    using Pass = std::atomic<std::uint64_t>;

    // Once per process, and again in a forked child: the system's fence does not outlive
    // the fork.
    void Prepare() { fencedEntry = !platform::PrepareFenceOtherThreads(); }

    // Makes `pass` odd; answers whether the gate is closing.
    ZINDLE_ALWAYS_INLINE bool Enter(Pass& pass) {
        return EnterAs(pass, pass.load(std::memory_order_relaxed) + 1);
    }
    ZINDLE_ALWAYS_INLINE static void Leave(Pass& pass) {
        pass.store(pass.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    // The same for a passer that needs no count of its requests, only whether one runs: 1
    // inside, 0 outside, each a store of a constant, so that a request's entry does not wait
    // for the last one's leaving to be read back. Hold and the closer take it as a count.
    ZINDLE_ALWAYS_INLINE bool EnterUncounted(Pass& pass) { return EnterAs(pass, 1); }
    ZINDLE_ALWAYS_INLINE static void LeaveUncounted(Pass& pass) {
        pass.store(0, std::memory_order_release);
    }
    // After an Enter that found the gate closing: outside until it opens, inside again on
    // return.
    void Hold(Pass& pass);

    // A pass several passers share, where a passer cannot have one of its own: it counts
    // those inside, with a locked add each way.
    using SharedPass = std::atomic<std::uint32_t>;
    bool EnterShared(SharedPass& pass) {
        pass.fetch_add(1, std::memory_order_seq_cst);
        return closing.load(std::memory_order_seq_cst) != 0;
    }
    static void LeaveShared(SharedPass& pass) { pass.fetch_sub(1, std::memory_order_release); }
    void HoldShared(SharedPass& pass);
    static void WaitUntilOutside(const SharedPass& pass) {
        while (pass.load(std::memory_order_acquire) != 0)
            platform::LetOtherThreadsRun();
    }

    // Whether each entry fences itself (the system cannot fence other threads).
    bool FencedEntry() const { return fencedEntry; }
    // Whether the gate is closing now, as this thread last saw it.
    bool Closing() const { return closing.load(std::memory_order_relaxed) != 0; }

    static bool Inside(const Pass& pass) { return (pass.load(std::memory_order_acquire) & 1) != 0; }
    // Makes every pass's last raise visible to this thread; false when the system could not,
    // and an odd pass may then still read even here.
    bool SeeEveryPass() { return fencedEntry || platform::FenceOtherThreads(); }

    // Closes the gate (passers that come now are held at it, until Open) and answers whether
    // every pass can be trusted from here on: each one that reads even is outside.
    bool Close() ZINDLE_NO_THREAD_SAFETY_ANALYSIS;
    static void WaitUntilOutside(const Pass& pass) {
        while (Inside(pass))
            platform::LetOtherThreadsRun();
    }
    // Opens the gate after Close, in the parent or the forked child (whose one thread is
    // the closer).
    void Open() ZINDLE_NO_THREAD_SAFETY_ANALYSIS;

  private:
    ZINDLE_ALWAYS_INLINE bool EnterAs(Pass& pass, std::uint64_t inside) {
        // The order is a constant on each branch: given at run time, the compiler makes the
        // store sequentially consistent, a locked instruction.
        if (fencedEntry) {
            pass.store(inside, std::memory_order_seq_cst);
            return closing.load(std::memory_order_seq_cst) != 0;
        }
        pass.store(inside, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        return closing.load(std::memory_order_relaxed) != 0;
    }

    bool fencedEntry = true;
    alignas(64) std::atomic<std::uint32_t> closing{0};
    // Held by the closer from Close to Open; held passers wait on it.
    platform::Lock closer;
};

}  // namespace zindle
