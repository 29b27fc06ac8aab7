// The owner of a set of pools: the pools that serve one thread's requests, the blocks that
// other threads have released into them, and the counters of the requests it served.
//
// A dedicated owner belongs to one thread at a time and takes no lock: only that thread
// changes its pools, and other threads reach it through its list of remote releases alone.
// When its thread ends it is free for the next thread that needs one; a thread that
// releases into a free owner borrows it for as long as it takes the releases in. A shared
// owner serves the threads past the bound of dedicated ones, each request under its lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "pools/FixedPoolQueue.h"
#include "pools/KeptRegions.h"
#include "pools/UsageCounters.h"
#include "pools/VariableSizePool.h"
#include "support/Inline.h"
#include "support/NoThrowArray.h"
#include "support/RelaxedWord.h"
#include "support/RemoteReleases.h"

namespace zindle {

// The open pools of one fixed-size class and how many pools the class has, per owner.
struct FixedClassPools {
    FixedPoolQueue open;
    std::uint32_t poolCount = 0;
};

class alignas(64) PoolOwner {
  public:
    enum : std::uint32_t { kFree = 0, kClaimed = 1, kBorrowed = 2 };

    // An owner with `counterSlots` zeroed counters, or null. Its own region, as the pool
    // manager's is.
    static PoolOwner* Create(const void* manager, bool shared, std::uint32_t counterSlots);
    static void Destroy(PoolOwner* owner);

    // Raised by the owner's thread alone (or under a shared owner's lock), read by the sums
    // at any time.
    ZINDLE_ALWAYS_INLINE void CountAllocation(std::uint32_t slot, std::uint64_t size) {
        if (slot >= counterSlots) [[unlikely]]
            return;
        CountOwnAllocation(Counters()[slot], size);
    }
    ZINDLE_ALWAYS_INLINE void CountRelease(std::uint32_t slot, std::uint64_t size) {
        if (slot >= counterSlots) [[unlikely]]
            return;
        CountOwnRelease(Counters()[slot], size);
    }
    // Adds this owner's counters to `sums[0..counterSlots)`.
    void AddCountersTo(UsageCounters* sums) const { AddCounters(sums, Counters(), counterSlots); }

    const void* const manager;
    const bool shared;
    platform::Lock lock;  // a shared owner's, held for each request
    // Raised as a request starts and as it ends, so odd while one runs: by a dedicated
    // owner's thread alone, or by the holder of a shared owner's lock.
    std::atomic<std::uint64_t> requests{0};
    bool Busy() const { return (requests.load(std::memory_order_acquire) & 1) != 0; }
    // A dedicated owner looks at its remote releases once every this many requests (and
    // whenever it is about to take memory from the system), not at each one: every look
    // after a push fetches the list's line back from the releasing thread, and a look per
    // request would fetch it once per release.
    static constexpr std::uint32_t kTakeInInterval = 64;
    // Whether the request that raised `requests` to `entered` is one that looks: the count
    // rises by two a request, so its own bits tell the turn without a countdown of its own.
    ZINDLE_ALWAYS_INLINE static bool TakeInDueAt(std::uint64_t entered) {
        return ((entered - 1) & (2 * kTakeInInterval - 1)) == 0;
    }
    // The fixed-size pool of the owner's last quick release, while it has it; a hint that
    // the owner alone reads and writes, cleared when the pool retires.
    FixedSizePool* recentPool = nullptr;
    // The region of the owner's last extra-large release, for its next extra-large request,
    // while released regions are kept (KeptRegions.h).
    KeptCache keptCache;

    // What other threads write, on a line apart from what the owner writes with every
    // request, so that a release from another thread does not take that line from it.
    // A dedicated owner's claim: free, claimed by a thread, or borrowed to take releases in;
    // a shared owner's is claimed for good.
    alignas(64) std::atomic<std::uint32_t> claim{kFree};
    RemoteReleases remote;

    alignas(64) FixedClassPools fixed[kFixedSizeClassCount];
    NoThrowArray<VariableSizePool*> variable;  // oldest first

    // A pool this owner retired while other threads were inside requests that might still
    // read it (an address looked up in the map before the pool left it): destroyed once
    // each of those requests has ended. The record lies in the pool's own region.
    struct Watch {
        const PoolOwner* owner;
        std::uint64_t state;  // its request count when the pool left, odd
    };
    struct Grave {
        MemoryPool* pool;
        Grave* next;
        std::uint32_t watched;
        // `watched` of them, right after the record (a region holds far more than the
        // owners there can be).
        Watch* Busy() { return reinterpret_cast<Watch*>(this + 1); }
    };
    Grave* graves = nullptr;

  private:
    PoolOwner(const void* manager, bool shared, std::uint32_t counterSlots);
    ~PoolOwner() = default;

    // The counters lie right after the object, in its region: found from the owner's own
    // address, with no load of their own.
    UsageCounters* Counters() { return reinterpret_cast<UsageCounters*>(this + 1); }
    const UsageCounters* Counters() const {
        return reinterpret_cast<const UsageCounters*>(this + 1);
    }

    std::uint32_t counterSlots;
};

}  // namespace zindle
