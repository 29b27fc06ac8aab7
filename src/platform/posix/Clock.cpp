// Local and UTC calendar time with milliseconds, and the machine's available memory, both
// answered without calling into the C library in a way that can wait for a lock the caller
// holds or allocate: the log asks for them on every line, from inside the allocator.
#include <time.h>

#include <atomic>
#include <climits>
#include <ctime>

#include "platform/native.h"
#include "platform/posix/CivilTime.h"
#include "platform/posix/SystemReaders.h"
#include "platform/posix/ZoneOffsets.h"

namespace zindle::platform {
namespace posix {
namespace {

// Changes of the offset found over the coming year; a zone changes at most a few times.
constexpr int kMaxZoneChanges = 16;
constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kHorizonDays = 400;

struct ZoneTable {
    int count = 0;
    // From from[i] on (seconds since 1970), offset[i] is in force; from[0] is the start of time.
    std::int64_t from[kMaxZoneChanges] = {};
    std::int32_t offset[kMaxZoneChanges] = {};
};

ZoneTable zone;
enum ZoneState : int { kNotTaken, kTaking, kTaken };
std::atomic<int> zoneState{kNotTaken};

std::int32_t LibraryOffsetAt(std::int64_t seconds) {
    const time_t at = static_cast<time_t>(seconds);
    std::tm calendar{};
    if (localtime_r(&at, &calendar) == nullptr)
        return 0;
    return static_cast<std::int32_t>(calendar.tm_gmtoff);
}

// Samples the offset once a day over the horizon; between two samples that differ, the first
// second of each new offset is found by halving (a day may hold more than one change).
void FillZoneTable(ZoneTable& table) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::int64_t known = now.tv_sec;  // the offset `current` holds at this second
    std::int32_t current = LibraryOffsetAt(known);
    table.count = 1;
    table.from[0] = INT64_MIN;
    table.offset[0] = current;
    for (std::int64_t day = 1; day <= kHorizonDays && table.count < kMaxZoneChanges; ++day) {
        const std::int64_t sample = now.tv_sec + day * kSecondsPerDay;
        while (table.count < kMaxZoneChanges && LibraryOffsetAt(sample) != current) {
            std::int64_t low = known;    // offset `current`
            std::int64_t high = sample;  // another offset
            while (high - low > 1) {
                const std::int64_t middle = low + (high - low) / 2;
                (LibraryOffsetAt(middle) == current ? low : high) = middle;
            }
            current = LibraryOffsetAt(high);
            known = high;
            table.from[table.count] = high;
            table.offset[table.count] = current;
            ++table.count;
        }
        known = sample;
    }
}

}  // namespace

void TakeZoneOffsets() {
    int state = zoneState.load(std::memory_order_acquire);
    if (state == kTaken)
        return;
    if (state == kNotTaken &&
        zoneState.compare_exchange_strong(state, kTaking, std::memory_order_acquire)) {
        FillZoneTable(zone);
        zoneState.store(kTaken, std::memory_order_release);
        return;
    }
    // Another thread is taking it, for a few dozen microseconds.
    while (zoneState.load(std::memory_order_acquire) != kTaken)
        sched_yield();
}

std::int32_t ZoneOffsetAt(std::int64_t seconds) {
    TakeZoneOffsets();
    for (int i = zone.count - 1; i > 0; --i) {
        if (seconds >= zone.from[i])
            return zone.offset[i];
    }
    return zone.offset[0];
}

void RetakeZoneOffsetsForTesting() {
    tzset();
    FillZoneTable(zone);
    zoneState.store(kTaken, std::memory_order_release);
}

}  // namespace posix

namespace native {
namespace {

// The available-memory figure is read at most this often and reused in between: reading it
// costs an open, a read and a close, more than the rest of a log line.
constexpr std::int64_t kMemoryReuseMilliseconds = 250;
constexpr std::uint64_t kMemoryUnknown = UINT64_MAX;

std::atomic<std::uint64_t> memoryBytes{kMemoryUnknown};
std::atomic<std::int64_t> memoryReadAt{INT64_MIN};

std::int64_t CoarseMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

SystemTime LocalTime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t seconds = now.tv_sec;
    return posix::CivilTime(seconds + posix::ZoneOffsetAt(seconds), now.tv_nsec);
}

SystemTime UtcTime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return posix::CivilTime(now.tv_sec, now.tv_nsec);
}

bool AvailablePhysicalMemory(std::uint64_t* bytes) {
    const std::int64_t now = CoarseMilliseconds();
    std::uint64_t value;
    const std::int64_t readAt = memoryReadAt.load(std::memory_order_acquire);
    if (readAt != INT64_MIN && now - readAt < kMemoryReuseMilliseconds && now >= readAt) {
        value = memoryBytes.load(std::memory_order_relaxed);
    } else {
        value = ReadAvailableMemory(kMemoryUnknown);
        memoryBytes.store(value, std::memory_order_relaxed);
        memoryReadAt.store(now, std::memory_order_release);
    }
    *bytes = value == kMemoryUnknown ? 0 : value;
    return value != kMemoryUnknown;
}

}  // namespace native
}  // namespace zindle::platform
