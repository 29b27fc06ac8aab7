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
std::atomic<std::uintptr_t> guardBase{0};
std::atomic<std::size_t> guardBytes{0};
std::size_t guardLargeFrom = ~std::size_t{0};
__attribute__((tls_model("initial-exec"))) __thread SampleCountdown guardCountdown;
__attribute__((tls_model("initial-exec"))) __thread SampleCountdown guardLargeCountdown;
__attribute__((tls_model("initial-exec"))) __thread bool guardNewSite = false;
}  // namespace detail

namespace {

// Past this rate a countdown would not fit its word.
constexpr std::uint32_t kLargestRate = 1u << 30;
static_assert(kLargestRate / 2 + kLargestRate < 0x7FFFFFFFu, "a countdown fits its word");
// While it is off, a thread's countdown runs this long before it looks again.
constexpr std::int32_t kOffCountdown = 0x7FFFFFFF;
constexpr std::uint32_t kHandlerTurns = 1u << 24;

// Large blocks are fewer, so that a higher share of them may be guarded; but a guarded
// block's pages are fresh ones, and their first touch costs about 3 us a page (as a fresh
// mapping of the system allocator's does), so that a program that reuses one 300 KB buffer
// after another pays for a guarded one what 50 pooled rounds cost: twice the small blocks'
// share keeps that loop within a few percent.
constexpr std::uint32_t kLargeShare = 2;

std::uint32_t rate = 0;       // 0: off; set once at start-up
std::uint32_t largeRate = 0;  // the large blocks' rate, from `rate`
GuardSideChoice sides = GuardSideChoice::Both;
GuardRegion region;
GuardRecord records[kGuardRecords];
std::uint32_t ring[kGuardRecords];
GuardSlotQueue freeSlots[kGuardTiers];  // under the lock
std::uint32_t picks = 0;                // under the lock: for the sides to alternate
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
    const std::size_t bytes = region.TotalBytes();
    void* start =
        mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (start == MAP_FAILED) {
        regionRefused = true;
        return false;
    }
    region.MoveTo(reinterpret_cast<std::uintptr_t>(start));
    detail::guardBase.store(region.Base(), std::memory_order_relaxed);
    detail::guardBytes.store(bytes, std::memory_order_release);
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

GuardSideChoice SidesFromEnvironment() {
    const char* value = std::getenv(settings::kGuardSide.environment);
    if (value != nullptr && std::strcmp(value, "end") == 0)
        return GuardSideChoice::End;
    if (value != nullptr && std::strcmp(value, "start") == 0)
        return GuardSideChoice::Start;
    return GuardSideChoice::Both;
}

// The record of the slot `address` is in, or null outside the region; `*tier` its tier.
GuardRecord* SlotRecord(const void* address, std::uint32_t* tier) {
    const std::uint32_t index = region.RecordOf(reinterpret_cast<std::uintptr_t>(address), tier);
    return index != kNoGuardSlot ? &records[index] : nullptr;
}

// The slot whose live or released block starts at `pointer`, or null.
GuardRecord* RecordOf(const void* pointer, GuardedUse use) {
    std::uint32_t tier = 0;
    GuardRecord* record = SlotRecord(pointer, &tier);
    if (record == nullptr)
        return nullptr;
    return UseOf(*record, reinterpret_cast<std::uintptr_t>(pointer)) == use ? record : nullptr;
}

// A live block's header page where its slot guards its start (read-only but while the
// preload writes the header), else null.
void* StartGuardedHeaderPage(const void* pointer) {
    const GuardRecord* record = RecordOf(pointer, GuardedUse::Live);
    if (record == nullptr || record->side != GuardSide::Start)
        return nullptr;
    return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(pointer) -
                                   platform::PageSize());
}

void SetHeaderPage(void* page, int access) {
    const int saved = errno;
    mprotect(page, platform::PageSize(), access);
    errno = saved;
}

// Whether a pick fits a tier on either side, the side being chosen as the block is taken.
bool FitsTiers(std::size_t size, std::size_t alignment, std::uint32_t fromTier) {
    if (alignment > region.tiers[0].page)
        return false;
    for (std::uint32_t tier = fromTier; tier < kGuardTiers; ++tier) {
        if (size <= region.tiers[tier].LargestBlock())
            return true;
    }
    return false;
}

// A countdown run down: whether this allocation is picked, and the next countdown drawn.
bool Pick(SampleCountdown& countdown, std::uint32_t every, bool fits) {
    if (countdown.state == 0) {
        // Each thread draws its own picks; its first allocation is not one of them.
        countdown.state = (reinterpret_cast<std::uintptr_t>(&countdown) * 0x9E3779B97F4A7C15u) | 1;
        countdown.remaining = countdown.Next(every);
        if (every > 1)
            return false;
    }
    countdown.warm = true;
    // A pick that does not fit a slot passes to the next allocation.
    countdown.remaining = fits ? countdown.Next(every) : 1;
    return fits;
}

}  // namespace

namespace detail {

bool PickGuardedNow(std::size_t size, std::size_t alignment) {
    SampleCountdown& countdown = guardCountdown;
    if (rate == 0) {
        countdown.remaining = kOffCountdown;
        return false;
    }
    return Pick(countdown, rate, size <= guardLargeFrom && FitsTiers(size, alignment, 0));
}

bool PickFirstOfSiteNow(std::size_t size, std::size_t alignment) {
    return rate != 0 && guardCountdown.warm && FitsTiers(size, alignment, 0);
}

bool PickLargeGuarded(std::size_t size, std::size_t alignment) {
    // Larger than the largest slot: not counted at all, so that a program of such blocks only
    // has its others sampled as often as ever.
    if (!FitsTiers(size, alignment, 1))
        return false;
    SampleCountdown& countdown = guardLargeCountdown;
    if (--countdown.remaining > 0)
        return false;
    return Pick(countdown, largeRate, true);
}

}  // namespace detail

void PrepareGuardedBlocks() {
    const std::uint32_t asked = RateFromEnvironment();
    if (asked == 0)
        return;
    // Laid out at 0 for the sizes and the rings; moved to where the region is reserved.
    region.Lay(0, platform::PageSize());
    for (std::uint32_t tier = 0; tier < kGuardTiers; ++tier)
        freeSlots[tier].Reset(ring + region.firstRecord[tier], region.tiers[tier].slots);
    rate = asked;
    largeRate = asked / kLargeShare > 1 ? asked / kLargeShare : 1;
    sides = SidesFromEnvironment();
    detail::guardLargeFrom = region.tiers[0].LargestBlock();
}

bool GuardedBlocksOn() {
    return rate != 0;
}

const UsageCounters* GuardedBlockCounters() {
    return counters;
}

void* TakeGuardedBlock(std::size_t size, std::size_t alignment, std::uint32_t context, bool sampled,
                       std::size_t* bytes) {
    const int saved = errno;
    Lock();
    GuardSide side = sides == GuardSideChoice::Start ? GuardSide::Start : GuardSide::End;
    if (sides == GuardSideChoice::Both && (picks++ & 1) != 0)
        side = GuardSide::Start;
    std::uint32_t tier = ReserveRegion() ? region.TierFor(size, alignment, side) : kGuardTiers;
    if (tier == kGuardTiers && side == GuardSide::Start) {
        // Too large to be guarded at its start in any slot: at its end.
        side = GuardSide::End;
        tier = region.TierFor(size, alignment, side);
    }
    const bool room = tier < kGuardTiers &&
                      (sampled || freeSlots[tier].FreeCount() >= region.tiers[tier].slots / 2);
    const std::uint32_t slot = room ? freeSlots[tier].Take() : kNoGuardSlot;
    Unlock();
    if (slot == kNoGuardSlot) {
        errno = saved;
        return nullptr;
    }
    const GuardLayout& layout = region.tiers[tier];
    GuardPlacement placement;
    const bool opened = PlaceGuarded(layout, slot, size, alignment, side, &placement) &&
                        mprotect(reinterpret_cast<void*>(placement.openFrom), placement.openBytes,
                                 PROT_READ | PROT_WRITE) == 0;
    errno = saved;
    if (!opened) {
        Lock();
        freeSlots[tier].Put(slot);
        Unlock();
        return nullptr;
    }
    // Open before it is known live: a fault handler that finds it live reads its header.
    GuardRecord& record = records[region.firstRecord[tier] + slot];
    record.context = context < kContextCount ? context : kUnknownContextId;
    // At the caller's size, as the core counts the preload's blocks.
    record.counted = static_cast<std::uint32_t>(size);
    record.side = side;
    record.end = placement.end;
    CountSharedAllocation(counters[record.context], record.counted);
    record.user.store(placement.user, std::memory_order_relaxed);
    record.state.store(kSlotLive, std::memory_order_release);
    const std::uintptr_t block = placement.user - kHeaderSize;
    *bytes = placement.end - block;
    return reinterpret_cast<void*>(block);
}

void FinishGuardedBlock(void* pointer) {
    if (void* page = StartGuardedHeaderPage(pointer))
        SetHeaderPage(page, PROT_READ);
}

void OpenGuardedHeader(void* pointer) {
    if (void* page = StartGuardedHeaderPage(pointer))
        SetHeaderPage(page, PROT_READ | PROT_WRITE);
}

GuardedHeaderWrite::GuardedHeaderWrite(void* pointer)
    : page_(InGuardedRegion(pointer) ? StartGuardedHeaderPage(pointer) : nullptr) {
    if (page_ != nullptr)
        SetHeaderPage(page_, PROT_READ | PROT_WRITE);
}

GuardedHeaderWrite::~GuardedHeaderWrite() {
    if (page_ != nullptr)
        SetHeaderPage(page_, PROT_READ);
}

void ReleaseGuardedBlock(void* pointer) {
    std::uint32_t tier = 0;
    GuardRecord& record = *SlotRecord(pointer, &tier);
    const GuardLayout& layout = region.tiers[tier];
    const std::uint32_t slot = layout.SlotOf(reinterpret_cast<std::uintptr_t>(pointer));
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
    void* start = reinterpret_cast<void*>(layout.SlotStart(slot));
    const std::size_t dataBytes = std::size_t{layout.dataPages} * layout.page;
    if (mmap(start, dataBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED,
             -1, 0) == MAP_FAILED) {
        mprotect(start, dataBytes, PROT_NONE);
    }
    Lock();
    freeSlots[tier].Put(slot);
    Unlock();
    errno = saved;
}

Owner GuardedOwnerOf(const void* pointer) {
    std::uint32_t tier = 0;
    const GuardRecord* record = SlotRecord(pointer, &tier);
    if (record == nullptr)
        return Owner::System;
    switch (UseOf(*record, reinterpret_cast<std::uintptr_t>(pointer))) {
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
    const GuardRecord* record =
        RecordOf(reinterpret_cast<const void*>(start + kHeaderSize), GuardedUse::Live);
    if (record == nullptr)
        return false;
    *size = static_cast<std::uint32_t>(record->end - start);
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
    std::uint32_t tier = 0;
    const GuardRecord* found = SlotRecord(address, &tier);
    if (found == nullptr)
        return false;
    std::uint32_t turn = 0;
    while (!TryLock()) {
        if (++turn == kHandlerTurns)
            return false;
        Pause();
    }
    // Under the lock no release closes the slot: a live block's header page stays open.
    const GuardRecord& record = *found;
    const std::uint8_t state = record.state.load(std::memory_order_acquire);
    hit->user = record.user.load(std::memory_order_relaxed);
    hit->live = state == kSlotLive;
    hit->side = record.side;
    if (state == kSlotLive)
        hit->header = *HeaderOf(reinterpret_cast<void*>(hit->user));
    else if (state == kSlotReleased)
        hit->header = record.released;
    Unlock();
    return state != kSlotUnused;
}

}  // namespace zindle::preload
