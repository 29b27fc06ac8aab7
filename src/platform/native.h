// The system's own answers for the primitives a test may substitute. Implemented once per
// target (posix/, win32/); only Dispatch.cpp calls them.
#pragma once

#include "platform/platform.h"

namespace zindle::platform::native {

void* CommitRegion(std::size_t size);
std::size_t CommittedRegionSize(void* base, std::size_t requested);
PrivateHeap* CreatePrivateHeap();
std::size_t HostExecutablePath(char* buffer, std::size_t capacity);
bool CreateFolder(const char* path);
FileHandle OpenSharedAppend(const char* path);
long long WriteToFile(FileHandle file, const void* data, std::size_t length);
SystemTime LocalTime();
SystemTime UtcTime();
bool AvailablePhysicalMemory(std::uint64_t* bytes);
void DebugOutput(const char* text);
AddressRange ApplicationAddressRange();
bool QueryRegion(std::uintptr_t address, RegionInfo* info);
void ShowReportWindow(const std::string& text);

// The locks of this layer's own caches, held across a fork (posix only).
void LockAddressSpaceCache();
void UnlockAddressSpaceCache();

}  // namespace zindle::platform::native
