/*
 * Keeps faults in a fixed array that threads and signal handlers fill without a lock. A recorder
 * claims an index, fills that slot alone, then raises its written flag; RecordFault first turns
 * the caller's stack into a site and goes the same way. Readers call KeptFaultCount first, since
 * its acquire loads make the slots below the count complete for FaultAt.
 */
#include "preload/FaultRecord.h"

#include <atomic>
#include <cstddef>

#include "preload/AllocationSites.h"
#include "preload/CallStack.h"

namespace zindle::preload {
namespace {

Fault faults[kKeptFaults];
std::atomic<bool> written[kKeptFaults];
std::atomic<std::uint32_t> claimed{0};
std::atomic<std::uint64_t> notKept{0};

}  // namespace

void RecordFaultAt(const char* message, std::uint32_t allocationSite, std::uint32_t foundSite,
                   std::uint32_t releaseSite) {
    const std::uint32_t index = claimed.fetch_add(1, std::memory_order_relaxed);
    if (index >= kKeptFaults) {
        // Set back to the limit so that the counter can't wrap round to 0 and hand out slots
        // already filled.
        claimed.store(kKeptFaults, std::memory_order_relaxed);
        notKept.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    Fault& fault = faults[index];
    // Copied by hand: a signal handler keeps its faults here too.
    std::size_t length = 0;
    // Stops one short of the array, so a longer message is cut at 511 characters and still ends in
    // a null.
    for (; length + 1 < sizeof fault.message && message[length] != '\0'; ++length)
        fault.message[length] = message[length];
    fault.message[length] = '\0';
    fault.allocationSite = allocationSite;
    fault.foundSite = foundSite;
    fault.releaseSite = releaseSite;
    written[index].store(true, std::memory_order_release);
}

void RecordFault(const char* message, std::uint32_t allocationSite, const void* caller) {
    std::uint32_t found = kNoSite;
    SiteTable* sites = caller != nullptr ? AllocationSites() : nullptr;
    if (sites != nullptr) {
        const void* frames[kMaxStackDepth];
        found = sites->Intern(frames, CaptureStack(caller, frames, StackDepth()));
    }
    RecordFaultAt(message, allocationSite, found, kNoSite);
}

std::uint32_t KeptFaultCount() {
    std::uint32_t count = claimed.load(std::memory_order_acquire);
    if (count > kKeptFaults)
        count = kKeptFaults;
    // Only those written in full, in order.
    for (std::uint32_t i = 0; i < count; ++i) {
        // With slots 0, 1 and 3 written and 2 still being filled, this returns 2; slot 3 shows
        // once 2 is complete.
        if (!written[i].load(std::memory_order_acquire))
            return i;
    }
    return count;
}

// The index is not checked: it must be below a count KeptFaultCount has returned.
const Fault& FaultAt(std::uint32_t index) {
    return faults[index];
}

std::uint64_t FaultsNotKept() {
    return notKept.load(std::memory_order_relaxed);
}

}  // namespace zindle::preload
