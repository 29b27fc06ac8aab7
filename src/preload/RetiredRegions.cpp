#include "preload/RetiredRegions.h"

#include <sys/mman.h>

#include <atomic>

#include "platform/platform.h"
#include "pools/KeptRegions.h"

namespace zindle::preload {
namespace {

// An entry is written base last and read base first: a reader that sees a base sees its size.
struct Entry {
    std::atomic<std::uintptr_t> base{0};
    std::atomic<std::size_t> size{0};
    std::size_t resident = 0;  // under the lock
};

Entry entries[kMaxRetiredRegions];
// Oldest at `oldest`, `count` of them in order; under the lock.
std::uint32_t oldest = 0;
std::uint32_t count = 0;
std::size_t addressBytes = 0;
std::size_t residentBytes = 0;
// Taken only inside the core, for a few system calls: a fork never finds it held.
std::atomic_flag lock = ATOMIC_FLAG_INIT;
constexpr std::uint32_t kHandlerTurns = 1u << 24;
std::atomic<bool> on{false};
// The regions kept now, for the lookups of a process that has none to skip the table.
std::atomic<std::uint32_t> keptNow{0};
// The regions given back last, in a ring whose next place is written under the lock; an
// entry is written as the table's are.
Entry givenBack[kGivenBackRecords];
std::uint32_t nextGivenBack = 0;

std::size_t WholePages(std::size_t size) {
    const std::size_t page = platform::PageSize();
    return (size + page - 1) / page * page;
}

void GiveBackOldest() {
    Entry& entry = entries[oldest];
    const std::uintptr_t base = entry.base.load(std::memory_order_relaxed);
    const std::size_t size = entry.size.load(std::memory_order_relaxed);
    // Out of the table before the system may hand the addresses to another mapping.
    entry.base.store(0, std::memory_order_release);
    munmap(reinterpret_cast<void*>(base), size);
    Entry& record = givenBack[nextGivenBack];
    nextGivenBack = (nextGivenBack + 1) % kGivenBackRecords;
    record.base.store(0, std::memory_order_relaxed);
    record.size.store(size, std::memory_order_relaxed);
    record.base.store(base, std::memory_order_release);
    addressBytes -= size;
    residentBytes -= entry.resident;
    oldest = (oldest + 1) % kMaxRetiredRegions;
    --count;
    keptNow.store(count, std::memory_order_release);
}

}  // namespace

void PrepareRetiredRegions() {
    on.store(true, std::memory_order_release);
    platform::SetRegionKeeper(&KeepRetiredRegion);
}

bool RetiredRegionsOn() {
    return on.load(std::memory_order_acquire);
}

bool KeepRetiredRegion(void* base, std::size_t requested) {
    const std::size_t size = WholePages(requested);
    const std::size_t resident = size <= kRetiredWholeBytes ? size : kRetiredHeadBytes;
    if (size > kRetiredAddressBytes || resident > kRetiredResidentBytes)
        return false;
    // Only the head tells what was there; the rest stops costing memory now.
    if (size > resident &&
        madvise(static_cast<unsigned char*>(base) + resident, size - resident, MADV_DONTNEED) != 0)
        return false;
    while (lock.test_and_set(std::memory_order_acquire)) {
    }
    while (count == kMaxRetiredRegions || addressBytes + size > kRetiredAddressBytes ||
           residentBytes + resident > kRetiredResidentBytes) {
        GiveBackOldest();
    }
    // In the table first: from now on no block lives there, and a touch must be known as one
    // of released memory.
    Entry& entry = entries[(oldest + count) % kMaxRetiredRegions];
    entry.size.store(size, std::memory_order_relaxed);
    entry.resident = resident;
    entry.base.store(reinterpret_cast<std::uintptr_t>(base), std::memory_order_release);
    ++count;
    keptNow.store(count, std::memory_order_release);
    addressBytes += size;
    residentBytes += resident;
    const bool kept = mprotect(base, size, PROT_NONE) == 0;
    if (!kept) {
        // The newest entry goes again; the region is then released as usual.
        entry.base.store(0, std::memory_order_release);
        --count;
        keptNow.store(count, std::memory_order_release);
        addressBytes -= size;
        residentBytes -= resident;
    }
    lock.clear(std::memory_order_release);
    return kept;
}

bool HoldRetiredRegions() {
    for (std::uint32_t turn = 0; turn < kHandlerTurns; ++turn) {
        if (!lock.test_and_set(std::memory_order_acquire))
            return true;
    }
    return false;
}

void ReleaseRetiredRegions() {
    lock.clear(std::memory_order_release);
}

namespace {

template <std::size_t kCount>
bool FindIn(const Entry (&table)[kCount], const void* address, RegionFate fate,
            RetiredRegion* region) {
    const auto value = reinterpret_cast<std::uintptr_t>(address);
    for (const Entry& entry : table) {
        const std::uintptr_t base = entry.base.load(std::memory_order_acquire);
        if (base == 0 || value < base)
            continue;
        const std::size_t size = entry.size.load(std::memory_order_relaxed);
        if (value - base < size) {
            region->base = base;
            region->size = size;
            region->fate = fate;
            return true;
        }
    }
    return false;
}

}  // namespace

bool FindRetiredRegion(const void* address, RetiredRegion* region) {
    if (keptNow.load(std::memory_order_acquire) == 0)
        return false;
    return FindIn(entries, address, RegionFate::Retired, region);
}

bool FindGivenBackRegion(const void* address, RetiredRegion* region) {
    return FindIn(givenBack, address, RegionFate::GivenBack, region);
}

bool FindReleasedRegion(const void* address, RetiredRegion* region) {
    if (FindRetiredRegion(address, region))
        return true;
    void* base = nullptr;
    std::size_t size = 0;
    if (!KeptRegions::FindSealed(address, &base, &size))
        return false;
    region->base = reinterpret_cast<std::uintptr_t>(base);
    region->size = size;
    region->fate = RegionFate::Sealed;
    return true;
}

}  // namespace zindle::preload
