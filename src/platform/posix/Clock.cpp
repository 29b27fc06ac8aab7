// Local and UTC calendar time with milliseconds, and the machine's available memory.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/native.h"

namespace zindle::platform::native {
namespace {

SystemTime ToSystemTime(const std::tm& calendar, long nanoseconds) {
    SystemTime time;
    time.year = static_cast<std::uint16_t>(calendar.tm_year + 1900);
    time.month = static_cast<std::uint16_t>(calendar.tm_mon + 1);
    time.dayOfWeek = static_cast<std::uint16_t>(calendar.tm_wday);
    time.day = static_cast<std::uint16_t>(calendar.tm_mday);
    time.hour = static_cast<std::uint16_t>(calendar.tm_hour);
    time.minute = static_cast<std::uint16_t>(calendar.tm_min);
    time.second = static_cast<std::uint16_t>(calendar.tm_sec > 59 ? 59 : calendar.tm_sec);
    time.milliseconds = static_cast<std::uint16_t>(nanoseconds / 1000000);
    return time;
}

}  // namespace

SystemTime LocalTime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm calendar{};
    localtime_r(&now.tv_sec, &calendar);
    return ToSystemTime(calendar, now.tv_nsec);
}

SystemTime UtcTime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm calendar{};
    gmtime_r(&now.tv_sec, &calendar);
    return ToSystemTime(calendar, now.tv_nsec);
}

// MemAvailable of /proc/meminfo, which the kernel gives in kB (units of 1024 bytes).
bool AvailablePhysicalMemory(std::uint64_t* bytes) {
    *bytes = 0;
    std::FILE* file = std::fopen("/proc/meminfo", "re");
    if (file == nullptr)
        return false;
    char line[256];
    bool found = false;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        unsigned long long kilobytes = 0;
        if (std::sscanf(line, "MemAvailable: %llu kB", &kilobytes) == 1) {
            *bytes = static_cast<std::uint64_t>(kilobytes) * 1024u;
            found = true;
            break;
        }
    }
    std::fclose(file);
    return found;
}

}  // namespace zindle::platform::native
