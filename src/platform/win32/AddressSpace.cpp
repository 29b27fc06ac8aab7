// The application address range and its regions, as the virtual-memory manager reports them.
#include "platform/native.h"
#include "platform/win32/Win32.h"

namespace zindle::platform::native {

AddressRange ApplicationAddressRange() {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return {reinterpret_cast<std::uintptr_t>(info.lpMinimumApplicationAddress),
            reinterpret_cast<std::uintptr_t>(info.lpMaximumApplicationAddress)};
}

bool QueryRegion(std::uintptr_t address, RegionInfo* info) {
    if (info == nullptr)
        return false;
    MEMORY_BASIC_INFORMATION region{};
    // A record shorter than the whole structure is no answer.
    if (VirtualQuery(reinterpret_cast<const void*>(address), &region, sizeof region) !=
        sizeof region) {
        return false;
    }
    info->size = static_cast<std::uintptr_t>(region.RegionSize);
    info->state = static_cast<std::uint32_t>(region.State);
    return true;
}

}  // namespace zindle::platform::native
