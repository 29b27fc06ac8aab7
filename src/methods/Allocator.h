// One allocation method as the memory manager sees it: it serves, releases, sizes and resizes
// blocks, tells its own live blocks, holds its locks across a fork and counts what it serves.
// The manager keeps what every method shares: the context a request is counted under, zero
// fill, the log lines and the debugger messages. A method counts its own requests so that
// each can count where it is cheapest (the pools in the calling thread's owner).
//
// Each method is a class of its own file that meets the Allocator concept, named in its row
// of ZINDLE_ALLOCATION_METHODS (methods/MethodTable.h). The manager calls it through the rows
// (methods/Allocators.h): a switch on the method that the compiler resolves to direct calls it
// can inline, so that a request costs no indirect call.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

#include "pools/PoolLog.h"
#include "pools/PoolStatistics.h"
#include "pools/ResizeSizes.h"
#include "pools/UsageCounters.h"
#include "support/OwnedRelease.h"

namespace zindle {

// What a method that can list the regions holding its blocks calls for each of them (see
// MemoryManager::ForEachBlockRegion).
using BlockRegionVisit = void (*)(const void* start, std::size_t bytes, PoolKind kind,
                                  void* argument);

// What a method is made with: where its pools' lines go (null while logging is off), whether
// logging is on, and how many contexts are counted.
struct AllocatorSettings {
    PoolLog* poolLog;
    bool logging;
    std::uint32_t contexts;
};

// The operations, and what each promises:
// - Make(settings): takes what the method needs from the system; false when it cannot be had.
//   Destroy follows either way.
// - Destroy(): returns everything the method holds to the system, live blocks included. No
//   other call may be in progress.
// - Allocate(size, context, kind): a block of `size` bytes (not 0), or null; counted under
//   `context` (0 to 129) either way. Where the method has pools, `*kind` is set to the kind
//   that served.
// - Release(block, context, length): releases `block` (not null); `*length` comes in as the
//   length the caller knows the allocation counted (0: unknown), and receives the length the
//   release counts and the log shows: the method's own where it tells it, else what came in;
//   counted under `context` when the answer is true.
// - ReleaseIfOwned(address, approve, length): the live block that holds `address`, found
//   with one lookup and at most one lock, shown to `approve` (see OwnedRelease.h) and released
//   as Release would where approved; Foreign where the method keeps no records of its blocks.
// - QuerySize(block, size): the size of `block` (not null) into `*size`, untouched on failure.
// - Resize(block, sizes, context, kind): `block` resized where it lies (see
//   PoolManager::Resize), counted as the release of the old size and the allocation of the
//   new one, `*kind` the kind of the new size; null, the block unchanged, when it cannot.
// - OwnsLiveBlock(address): whether `address` lies inside a live block, from the method's own
//   records (false where its row says it keeps none).
// - HoldsPooledAddress(address): whether one of the method's pool regions holds `address`,
//   asked without a lock.
// - LockAll() / UnlockAll(): every lock the method's requests take, held across a fork.
// - TakeStatistics(contexts, pools): contexts[0..129] set to the method's counters and, where
//   it has pools, `pools` filled.
template <typename Method>
concept Allocator = requires(Method& method, const Method& constMethod,
                             const AllocatorSettings& settings, void* block, const void* address,
                             std::uint32_t number, std::uint32_t* out, PoolKind* kind,
                             ResizeSizes& sizes, UsageCounters* contexts, PoolStatistics& pools,
                             const BlockApproval& approval) {
    { method.Make(settings) } -> std::same_as<bool>;
    { method.Destroy() } -> std::same_as<void>;
    { method.Allocate(number, number, kind) } -> std::same_as<void*>;
    { method.Release(block, number, out) } -> std::same_as<bool>;
    { method.ReleaseIfOwned(address, approval, out) } -> std::same_as<OwnedRelease>;
    { method.QuerySize(block, out) } -> std::same_as<bool>;
    { method.Resize(block, sizes, number, kind) } -> std::same_as<void*>;
    { method.OwnsLiveBlock(address) } -> std::same_as<bool>;
    { constMethod.HoldsPooledAddress(address) } -> std::same_as<bool>;
    { method.LockAll() } -> std::same_as<void>;
    { method.UnlockAll() } -> std::same_as<void>;
    { method.TakeStatistics(contexts, pools) } -> std::same_as<void>;
};

}  // namespace zindle
