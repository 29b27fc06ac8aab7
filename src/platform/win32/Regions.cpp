// Committed regions straight from the virtual-memory manager: whole regions, released whole.
#include "platform/native.h"
#include "platform/win32/Win32.h"

namespace zindle::platform {

std::size_t PageSize() {
    static const std::size_t page = [] {
        SYSTEM_INFO info{};
        GetSystemInfo(&info);
        return static_cast<std::size_t>(info.dwPageSize);
    }();
    return page;
}

void ReleaseRegion(void* base, std::size_t /*size*/) {
    // MEM_RELEASE takes the whole allocation and requires a size of 0.
    if (base != nullptr)
        VirtualFree(base, 0, MEM_RELEASE);
}

void DiscardPages(void* start, std::size_t size) {
    VirtualAlloc(start, size, MEM_RESET, PAGE_READWRITE);
}

bool SetRegionAccess(void* start, std::size_t size, RegionAccess access) {
    const DWORD protection = access == RegionAccess::kReadWrite ? PAGE_READWRITE
                             : access == RegionAccess::kRead    ? PAGE_READONLY
                                                                : PAGE_NOACCESS;
    DWORD previous = 0;
    return VirtualProtect(start, size, protection, &previous) != FALSE;
}

// The virtual-memory manager cannot resize an allocation: the caller moves the contents.
void* RemapRegion(void* /*base*/, std::size_t /*oldSize*/, std::size_t /*newSize*/) {
    return nullptr;
}

// The manager cannot free part of an allocation: twice the size is reserved to find an aligned
// address in it, let go, and the aligned region taken there, unless another thread took the
// address in between, when the search starts again.
void* CommitAlignedRegion(std::size_t size) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        void* probe = VirtualAlloc(nullptr, 2 * size, MEM_RESERVE, PAGE_NOACCESS);
        if (probe == nullptr)
            return nullptr;
        const auto address = reinterpret_cast<std::uintptr_t>(probe);
        void* aligned = reinterpret_cast<void*>((address + size - 1) & ~(size - 1));
        VirtualFree(probe, 0, MEM_RELEASE);
        if (void* region = VirtualAlloc(aligned, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE))
            return region;
    }
    return nullptr;
}

namespace native {

void* CommitRegion(std::size_t size) {
    if (size == 0)
        return nullptr;
    return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

std::size_t CommittedRegionSize(void* base, std::size_t /*requested*/) {
    if (base == nullptr)
        return 0;
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(base, &region, sizeof region) != sizeof region)
        return 0;
    return static_cast<std::size_t>(region.RegionSize);
}

}  // namespace native
}  // namespace zindle::platform
