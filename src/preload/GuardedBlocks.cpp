#include "preload/GuardedBlocks.h"

#include <errno.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "log/ContextNames.h"
#include "platform/platform.h"
#include "settings/SettingsTable.h"

namespace zindle::preload {

namespace detail {
GuardLayout guardLayout;
std::atomic<std::uintptr_t> guardBase{0};
std::atomic<std::size_t> guardBytes{0};
__attribute__((tls_model("initial-exec"))) __thread SampleCountdown guardCountdown;
}  // namespace detail

namespace {

using detail::guardLayout;

// Past this rate a countdown would not fit its word.
constexpr std::uint32_t kLargestRate = 1u << 30;
static_assert(kLargestRate / 2 + kLargestRate < 0x7FFFFFFFu, "a countdown fits its word");
// While it is off, a thread's countdown runs this long before it looks again.
constexpr std::int32_t kOffCountdown = 0x7FFFFFFF;
constexpr std::uint32_t kHandlerTurns = 1u << 24;

std::uint32_t rate = 0;  // 0: off; set once at start-up
GuardRecord records[kGuardSlots];
std::uint32_t ring[kGuardSlots];
GuardSlotQueue freeSlots;  // under the lock
UsageCounters counters[kContextCount];
// Held only for a few loads and stores, never across a system call.
std::atomic<bool> locked{false};

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

bool TryLock() {
    return !locked.load(std::memory_order_relaxed) &&
           !locked.exchange(true, std::memory_order_acquire);
}

void Lock() {
    while (!TryLock())
        Pause();
}

void Unlock() {
    locked.store(false, std::memory_order_release);
}

bool regionRefused = false;  // under the lock

// Under the lock: the region's addresses, reserved once, inaccessible.
bool ReserveRegion() {
    if (detail::guardBytes.load(std::memory_order_relaxed) != 0)
        return true;
    if (regionRefused)
        return false;
    void* region = mmap(nullptr, guardLayout.TotalBytes(), PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) {
        regionRefused = true;
        return false;
    }
    guardLayout.base = reinterpret_cast<std::uintptr_t>(region);
    detail::guardBase.store(guardLayout.base, std::memory_order_relaxed);
    detail::guardBytes.store(guardLayout.TotalBytes(), std::memory_order_release);
    return true;
}

std::uint32_t RateFromEnvironment() {
    constexpr std::uint32_t kDefaultRate = settings::DefaultNumber(settings::kGuardRate);
    const char* value = std::getenv(settings::kGuardRate.environment);
    if (value == nullptr || value[0] == '\0')
        return kDefaultRate;
    char* end = nullptr;
    const unsigned long number = std::strtoul(value, &end, 10);
    if (*end != '\0' || number > kLargestRate)
        return kDefaultRate;
    return static_cast<std::uint32_t>(number);
}

// The slot whose live or released block starts at `pointer`, or null.
GuardRecord* RecordOf(const void* pointer, GuardedUse use) {
    const auto address = reinterpret_cast<std::uintptr_t>(pointer);
    const std::uint32_t slot = guardLayout.SlotOf(address);
    if (slot == kNoGuardSlot)
        return nullptr;
    GuardRecord& record = records[slot];
    return UseOf(record, address) == use ? &record : nullptr;
}

}  // namespace

namespace detail {

bool PickGuardedNow(std::size_t size, std::size_t alignment) {
    SampleCountdown& countdown = guardCountdown;
    if (rate == 0) {
        countdown.remaining = kOffCountdown;
        return false;
    }
    if (countdown.state == 0) {
        // Each thread draws its own picks; its first allocation is not one of them.
        countdown.state = (reinterpret_cast<std::uintptr_t>(&countdown) * 0x9E3779B97F4A7C15u) | 1;
        countdown.remaining = countdown.Next(rate);
        if (rate > 1)
            return false;
    }
    const bool fits = size <= guardLayout.LargestBlock() && alignment <= guardLayout.page;
    // A pick that does not fit a slot passes to the next allocation.
    countdown.remaining = fits ? countdown.Next(rate) : 1;
    return fits;
}

}  // namespace detail

void PrepareGuardedBlocks() {
    const std::uint32_t asked = RateFromEnvironment();
    if (asked == 0)
        return;
    guardLayout.page = platform::PageSize();
    guardLayout.dataPages = kGuardDataPages;
    guardLayout.slots = kGuardSlots;
    freeSlots.Reset(ring, kGuardSlots);
    rate = asked;
}

bool GuardedBlocksOn() {
    return rate != 0;
}

const UsageCounters* GuardedBlockCounters() {
    return counters;
}

void* TakeGuardedBlock(std::size_t size, std::size_t alignment, std::uint32_t context,
                       std::size_t* bytes) {
    const int saved = errno;
    Lock();
    const std::uint32_t slot = ReserveRegion() ? freeSlots.Take() : kNoGuardSlot;
    Unlock();
    GuardPlacement placement;
    if (slot == kNoGuardSlot) {
        errno = saved;
        return nullptr;
    }
    const bool opened = PlaceGuarded(guardLayout, slot, size, alignment, &placement) &&
                        mprotect(reinterpret_cast<void*>(placement.openFrom), placement.openBytes,
                                 PROT_READ | PROT_WRITE) == 0;
    errno = saved;
    if (!opened) {
        Lock();
        freeSlots.Put(slot);
        Unlock();
        return nullptr;
    }
    // Open before it is known live: a fault handler that finds it live reads its header.
    GuardRecord& record = records[slot];
    record.context = context < kContextCount ? context : kUnknownContextId;
    // At the caller's size, as the core counts the preload's blocks.
    record.counted = static_cast<std::uint32_t>(size);
    CountSharedAllocation(counters[record.context], record.counted);
    record.user.store(placement.user, std::memory_order_relaxed);
    record.state.store(kSlotLive, std::memory_order_release);
    const std::uintptr_t block = placement.user - kHeaderSize;
    *bytes = guardLayout.DataEnd(slot) - block;
    return reinterpret_cast<void*>(block);
}

void ReleaseGuardedBlock(void* pointer) {
    const auto user = reinterpret_cast<std::uintptr_t>(pointer);
    const std::uint32_t slot = guardLayout.SlotOf(user);
    GuardRecord& record = records[slot];
    // At the caller's size now, which a realloc within the block's room may have changed (and
    // counted as a resize).
    CountSharedRelease(counters[record.context], HeaderOf(pointer)->size);
    const int saved = errno;
    // Released before it is closed: a fault handler that finds it live reads its header.
    Lock();
    record.released = *HeaderOf(pointer);
    record.state.store(kSlotReleased, std::memory_order_release);
    Unlock();
    // A fresh inaccessible mapping over the slot: closed, and its pages no longer resident,
    // in one call (its bytes are no one's now; the record keeps the header).
    void* start = reinterpret_cast<void*>(guardLayout.SlotStart(slot));
    const std::size_t dataBytes = std::size_t{guardLayout.dataPages} * guardLayout.page;
    if (mmap(start, dataBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED,
             -1, 0) == MAP_FAILED) {
        mprotect(start, dataBytes, PROT_NONE);
    }
    Lock();
    freeSlots.Put(slot);
    Unlock();
    errno = saved;
}

Owner GuardedOwnerOf(const void* pointer) {
    const auto address = reinterpret_cast<std::uintptr_t>(pointer);
    const std::uint32_t slot = guardLayout.SlotOf(address);
    if (slot == kNoGuardSlot)
        return Owner::System;
    switch (UseOf(records[slot], address)) {
        case GuardedUse::Live:
            return Owner::Live;
        case GuardedUse::Released:
            return Owner::Released;
        default:
            return Owner::Lost;
    }
}

const BlockHeader* ReleasedGuardedHeader(const void* pointer) {
    const GuardRecord* record = RecordOf(pointer, GuardedUse::Released);
    return record != nullptr ? &record->released : nullptr;
}

bool GuardedBlockSize(const void* block, std::uint32_t* size) {
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    if (RecordOf(reinterpret_cast<const void*>(start + kHeaderSize), GuardedUse::Live) == nullptr)
        return false;
    *size = static_cast<std::uint32_t>(guardLayout.DataEnd(guardLayout.SlotOf(start)) - start);
    return true;
}

void ForEachLiveGuardedBlock(void (*visit)(std::uintptr_t user, void* argument), void* argument) {
    if (rate == 0)
        return;
    for (const GuardRecord& record : records) {
        if (record.state.load(std::memory_order_acquire) == kSlotLive)
            visit(record.user.load(std::memory_order_relaxed), argument);
    }
}

bool FindGuardedHit(const void* address, GuardedHit* hit) {
    const std::uint32_t slot = guardLayout.SlotOf(reinterpret_cast<std::uintptr_t>(address));
    if (slot == kNoGuardSlot)
        return false;
    std::uint32_t turn = 0;
    while (!TryLock()) {
        if (++turn == kHandlerTurns)
            return false;
        Pause();
    }
    // Under the lock no release closes the slot: a live block's header page stays open.
    const GuardRecord& record = records[slot];
    const std::uint8_t state = record.state.load(std::memory_order_acquire);
    hit->user = record.user.load(std::memory_order_relaxed);
    hit->live = state == kSlotLive;
    if (state == kSlotLive)
        hit->header = *HeaderOf(reinterpret_cast<void*>(hit->user));
    else if (state == kSlotReleased)
        hit->header = record.released;
    Unlock();
    return state != kSlotUnused;
}

}  // namespace zindle::preload
