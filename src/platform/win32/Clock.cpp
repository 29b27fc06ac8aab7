// Local and UTC calendar time with milliseconds, and the machine's available memory.
#include "platform/native.h"
#include "platform/win32/Win32.h"

namespace zindle::platform::native {
namespace {

SystemTime FromSystem(const SYSTEMTIME& time) {
    // Filled by position, so the order must match SystemTime's members: the day of the week comes
    // before the day of the month.
    return {time.wYear, time.wMonth,  time.wDayOfWeek, time.wDay,
            time.wHour, time.wMinute, time.wSecond,    time.wMilliseconds};
}

}  // namespace

SystemTime LocalTime() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    return FromSystem(now);
}

SystemTime UtcTime() {
    SYSTEMTIME now;
    GetSystemTime(&now);
    return FromSystem(now);
}

// On failure it stores 0 and returns false; `bytes` is written either way, so it must not be null.
bool AvailablePhysicalMemory(std::uint64_t* bytes) {
    MEMORYSTATUSEX status{};
    static_assert(sizeof status == 64, "MEMORYSTATUSEX has the size the query is given");
    // GlobalMemoryStatusEx fails unless the length is set before the call.
    status.dwLength = sizeof status;
    const bool ok = GlobalMemoryStatusEx(&status) != FALSE;
    *bytes = ok ? status.ullAvailPhys : 0;
    return ok;
}

}  // namespace zindle::platform::native
