// What lets a fork find no thread inside a request of an allocator whose threads take no lock:
// each owner counts its requests, odd while one runs, with plain stores; the fork raises a
// flag, fences every other thread (so that each request's start before the fence is seen,
// and each request that starts after it sees the flag) and waits until no owner is busy. A
// request that sees the flag steps out and waits on the fork lock until the fork is over.
//
// Where the system cannot fence other threads, each request's start pays a fence of its own.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"
#include "platform/thread_annotations.h"

namespace zindle {

// One owner's requests: raised as a request starts and as it ends, by the one thread inside
// the owner's requests at a time.
class RequestCount {
  public:
    bool Busy() const { return (count.load(std::memory_order_acquire) & 1) != 0; }
    std::uint64_t State() const { return count.load(std::memory_order_acquire); }
    // In a forked child, whose threads are gone: no request runs.
    void Reset() { count.store(0, std::memory_order_relaxed); }

  private:
    friend class RequestGate;
    void Raise(std::memory_order order) {
        count.store(count.load(std::memory_order_relaxed) + 1, order);
    }

    std::atomic<std::uint64_t> count{0};
};

class RequestGate {
  public:
    // Once at start-up, and again in a forked child (the fence's registration does not
    // outlive a fork).
    void Prepare() { fencedEntry = !platform::PrepareFenceOtherThreads(); }
    bool FencedEntry() const { return fencedEntry; }

    // A request starts on the owner counted by `requests`; `mayWait`: it steps out while a
    // fork is under way (an owner shared under a lock is held by that lock instead).
    void Enter(RequestCount& requests, bool mayWait) {
        // The order is a constant on each branch: given at run time, the compiler makes every
        // store sequentially consistent, a locked instruction.
        bool forkUnderWay;
        if (fencedEntry) {
            requests.Raise(std::memory_order_seq_cst);
            forkUnderWay = forking.load(std::memory_order_seq_cst) != 0;
        } else {
            requests.Raise(std::memory_order_relaxed);
            std::atomic_signal_fence(std::memory_order_seq_cst);
            forkUnderWay = forking.load(std::memory_order_relaxed) != 0;
        }
        if (forkUnderWay && mayWait)
            WaitForFork(requests);
    }
    static void Leave(RequestCount& requests) { requests.Raise(std::memory_order_release); }

    // Holds every request that starts from now on at its start. True when the requests
    // already under way can be waited for (WaitUntilIdle); false when the system could not
    // fence the threads, and a request under way may go unseen.
    bool Close() ZINDLE_NO_THREAD_SAFETY_ANALYSIS {
        forkLock.Enter();
        forking.store(1, std::memory_order_seq_cst);
        return fencedEntry || platform::FenceOtherThreads();
    }
    static void WaitUntilIdle(const RequestCount& requests) {
        while (requests.Busy())
            platform::LetOtherThreadsRun();
    }
    void Open() ZINDLE_NO_THREAD_SAFETY_ANALYSIS {
        forking.store(0, std::memory_order_seq_cst);
        forkLock.Leave();
    }

  private:
    [[gnu::noinline]] void WaitForFork(RequestCount& requests) {
        do {
            requests.Raise(std::memory_order_release);
            { platform::ScopedLock wait(forkLock); }
            requests.Raise(std::memory_order_seq_cst);
        } while (forking.load(std::memory_order_seq_cst) != 0);
    }

    bool fencedEntry = true;
    alignas(64) std::atomic<std::uint32_t> forking{0};
    platform::Lock forkLock;
};

}  // namespace zindle
