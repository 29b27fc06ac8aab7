// Committed regions from anonymous private mappings.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "platform/native.h"
#include "platform/posix/SystemReaders.h"

namespace zindle::platform {

std::size_t RoundUpToPage(std::size_t size) {
    const std::size_t page = PageSize();
    // With 4096-byte pages, 1 and 4096 give 4096, 4097 gives 8192, and 0 stays 0.
    return (size + page - 1) / page * page;
}

std::size_t PageSize() {
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

void ReleaseRegion(void* base, std::size_t size) {
    // Takes the size the region was requested with; rounding it again gives the length that
    // CommitRegion mapped.
    if (base != nullptr)
        munmap(base, RoundUpToPage(size));
}

void DiscardPages(void* start, std::size_t size) {
    // The range stays mapped, but its contents are lost: private anonymous pages read as zeros
    // when next touched. The start must lie on a page boundary.
    madvise(start, size, MADV_DONTNEED);
}

bool SetRegionAccess(void* start, std::size_t size, RegionAccess access) {
    const int protection = access == RegionAccess::kReadWrite ? PROT_READ | PROT_WRITE
                           : access == RegionAccess::kRead    ? PROT_READ
                                                              : PROT_NONE;
    return mprotect(start, size, protection) == 0;
}

// Twice the size mapped, then what lies outside the aligned middle returned.
void* CommitAlignedRegion(std::size_t size) {
    auto* raw = static_cast<unsigned char*>(native::CommitRegion(2 * size));
    if (raw == nullptr)
        return nullptr;
    const auto address = reinterpret_cast<std::uintptr_t>(raw);
    // The mask works only when size is a power of two, and the trimming needs whole pages. With
    // size 0x10000 and raw at 0x12000, aligned is 0x20000 and head 0xE000; the tail to return is
    // 0x2000 bytes at 0x30000.
    const std::uintptr_t aligned = (address + size - 1) & ~(size - 1);
    const std::size_t head = aligned - address;
    if (head != 0)
        munmap(raw, head);
    if (size - head != 0)
        munmap(reinterpret_cast<unsigned char*>(aligned) + size, size - head);
    return reinterpret_cast<void*>(aligned);
}

namespace native {

void* CommitRegion(std::size_t size) {
    if (size == 0)
        return nullptr;
    void* base = mmap(nullptr, RoundUpToPage(size), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // MAP_FAILED is not null, so it is turned into the null that CommitAlignedRegion tests for.
    return base == MAP_FAILED ? nullptr : base;
}

// A mapping made by CommitRegion covers exactly the request rounded up to whole pages.
std::size_t CommittedRegionSize(void* base, std::size_t requested) {
    return base == nullptr ? 0 : RoundUpToPage(requested);
}

}  // namespace native
}  // namespace zindle::platform
