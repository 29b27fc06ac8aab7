// One allocation method as the memory manager sees it: it serves, releases, sizes and resizes
// blocks, tells its own live blocks, holds its locks across a fork and counts what it serves.
// The manager keeps what every method shares: the context a request is counted under, zero
// fill, the log lines and the debugger messages. A method counts its own requests so that
// each can count where it is cheapest (the pools inside the lock they hold anyway).
//
// Each method lives in a file of its own and is built by the factory named in its row of
// ZINDLE_ALLOCATION_METHODS (methods/MethodTable.h); the manager makes one indirect call per
// request into the method it holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "methods/MethodTable.h"
#include "platform/thread_annotations.h"
#include "pools/PoolStatistics.h"
#include "pools/ResizeSizes.h"
#include "pools/UsageCounters.h"

namespace zindle {

class MemoryLog;

class Allocator {
  public:
    Allocator(const Allocator&) = delete;
    Allocator& operator=(const Allocator&) = delete;

    // Returns everything the method holds to the system, live blocks included. No other call
    // may be in progress.
    virtual void Destroy() = 0;

    // A block of `size` bytes (not 0), or null; counted under `context` (0 to 129) either
    // way. Where the method has pools, `*kind` is set to the kind that served.
    virtual void* Allocate(std::uint32_t size, std::uint32_t context, PoolKind* kind) = 0;
    // Releases `block` (not null). `*length` receives the length the release counts and the
    // log shows (0 where the method does not tell it); counted under `context` when the
    // answer is true.
    virtual bool Release(void* block, std::uint32_t context, std::uint32_t* length) = 0;
    // The size of `block` (not null) into `*size`, which stays 0 on failure.
    virtual bool QuerySize(void* block, std::uint32_t* size) = 0;
    // `block` resized where it lies (see PoolManager::Resize), counted as a release of the
    // old size and an allocation of the new one, with `*kind` the kind of the new size; null,
    // the block unchanged, when the method cannot.
    virtual void* Resize(void* block, ResizeSizes& sizes, std::uint32_t context,
                         PoolKind* kind) = 0;
    // Whether `address` lies inside a live block of the method, from its own records (false
    // where its row says it keeps none).
    virtual bool OwnsLiveBlock(const void* address) = 0;
    // Whether one of the method's pool regions holds `address`, asked without a lock.
    virtual bool HoldsPooledAddress(const void* address) const = 0;
    // Takes every lock the method's requests take, so that a fork finds none held.
    virtual void LockAll() = 0;
    virtual void UnlockAll() = 0;
    // Sets contexts[0..129] to the method's counters and, where it has pools, fills `pools`.
    virtual void TakeStatistics(UsageCounters* contexts, PoolStatistics& pools) = 0;

  protected:
    Allocator() = default;
    ~Allocator() = default;
};

// What a method's factory is given: the settings object (for its log lines), whether logging
// is on, and how many contexts are counted.
struct AllocatorSettings {
    MemoryLog& log;
    bool logging;
    std::uint32_t contexts;
};

// Room for the allocator of any method, which the memory manager holds in place, so that the
// manager and its method are one object: one block of the heap, the method at a fixed offset.
inline constexpr std::size_t kAllocatorRoom = 568;
inline constexpr std::size_t kAllocatorAlignment = alignof(void*);

// The factories, one per method row, each constructing its allocator in `room` (kAllocatorRoom
// bytes): null when what the method needs from the system cannot be had, having cleaned up
// after itself. Destroy ends the object and leaves the room to its owner.
#define ZINDLE_ALLOCATOR_FACTORY(number, identifier, ...) \
    Allocator* Create##identifier##Allocator(const AllocatorSettings& settings, void* room);
ZINDLE_ALLOCATION_METHODS(ZINDLE_ALLOCATOR_FACTORY)
#undef ZINDLE_ALLOCATOR_FACTORY

using AllocatorFactory = Allocator* (*)(const AllocatorSettings& settings, void* room);

// The allocator of `method`, which must have a row in the table, in `room`; null when it
// cannot be made.
Allocator* CreateAllocator(AllocationMethod method, const AllocatorSettings& settings, void* room);

}  // namespace zindle
