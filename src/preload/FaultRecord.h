// The faults the preload reported (an overrun, a second release, a release through the wrong
// family), each with the site of the block's allocation and the call stack where it was
// found, kept so that the launcher can show both symbolised once the program has ended.
//
// Kept in a fixed array without allocating; past its end faults are only counted. Their
// messages are on standard error and in the log as they happen either way.
#pragma once

#include <cstdint>

namespace zindle::preload {

inline constexpr std::uint32_t kKeptFaults = 64;
inline constexpr std::uint32_t kFaultMessageLength = 512;

struct Fault {
    char message[kFaultMessageLength];
    std::uint32_t allocationSite;  // kNoSite when unknown
    std::uint32_t foundSite;       // the stack of the call that found it
    std::uint32_t releaseSite;     // the stack that released the block, where that matters
};

// Keeps a fault found in a call the allocator's caller `caller` made. Called inside the core.
void RecordFault(const char* message, std::uint32_t allocationSite, const void* caller);
// Keeps a fault with the stacks given (kNoSite for none). Async-signal-safe.
void RecordFaultAt(const char* message, std::uint32_t allocationSite, std::uint32_t foundSite,
                   std::uint32_t releaseSite);
// The faults kept, in the order found; FaultAt(i) for i below KeptFaultCount().
std::uint32_t KeptFaultCount();
const Fault& FaultAt(std::uint32_t index);
std::uint64_t FaultsNotKept();

}  // namespace zindle::preload
