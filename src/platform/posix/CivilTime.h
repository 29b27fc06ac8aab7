// Seconds since 1970 as a calendar date and time, by arithmetic alone: the C library's
// gmtime_r and localtime_r take its time-zone lock, which a caller of the allocator may hold
// (tzset holds it while it allocates), so nothing on the log's path may call them.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace zindle::platform::posix {

// The proleptic Gregorian calendar; `seconds` may be negative (before 1970).
inline SystemTime CivilTime(std::int64_t seconds, long nanoseconds) {
    constexpr std::int64_t kSecondsPerDay = 86400;
    std::int64_t days = seconds / kSecondsPerDay;
    std::int64_t secondOfDay = seconds % kSecondsPerDay;
    if (secondOfDay < 0) {
        secondOfDay += kSecondsPerDay;
        --days;
    }
    // Days to year, month and day in eras of 400 years that start on 1 March, so that the
    // leap day is the last day of its year.
    const std::int64_t shifted = days + 719468;
    const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
    const std::int64_t dayOfEra = shifted - era * 146097;
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    const std::int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    // 1 January 1970 was a Thursday.
    const std::int64_t weekday = ((days % 7) + 11) % 7;

    SystemTime time;
    time.year = static_cast<std::uint16_t>(year);
    time.month = static_cast<std::uint16_t>(month);
    time.dayOfWeek = static_cast<std::uint16_t>(weekday);
    time.day = static_cast<std::uint16_t>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    time.hour = static_cast<std::uint16_t>(secondOfDay / 3600);
    time.minute = static_cast<std::uint16_t>(secondOfDay / 60 % 60);
    time.second = static_cast<std::uint16_t>(secondOfDay % 60);
    time.milliseconds = static_cast<std::uint16_t>(nanoseconds / 1000000);
    return time;
}

}  // namespace zindle::platform::posix
