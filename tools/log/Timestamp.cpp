/*
 * Converts between calendar times and a count of milliseconds from 1970-01-01 00:00. ParseLogTime
 * checks the fixed positions of the text, fills a CivilTime and hands it to ToMilliseconds;
 * FormatLogTime goes back through ToCivil. The two day functions are inverses and do the calendar
 * work, leap years included.
 */
#include "Timestamp.h"

#include <cstdio>

namespace zindle::logtool {
namespace {

constexpr Milliseconds kMillisPerDay = 86'400'000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int year, int month, int day) {
    // Years are counted from March, which puts the leap day at the end. 1970-01-01 thus belongs to
    // year 1969: era 4, year 369 of it, day 306, in all 584388 + 135080 - 719468 = 0.
    year -= month <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted first to round down: year -1
    // falls in era -1, as its year 399.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

void CivilFromDays(int64_t days, CivilTime& out) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    out.day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    // Month index 0 is March, so 10 and 11 are January and February, which belong to the next
    // calendar year.
    out.month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    out.year = static_cast<int>(yearOfEra + era * 400 + (out.month <= 2 ? 1 : 0));
}

bool Digits(std::string_view text, size_t at, size_t count, int& out) {
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        // A character below '0' wraps to a huge unsigned value, so the one test catches both
        // sides. The caller must have checked the length.
        const unsigned digit = static_cast<unsigned char>(text[i]) - '0';
        if (digit > 9)
            return false;
        value = value * 10 + static_cast<int>(digit);
    }
    out = value;
    return true;
}

}  // namespace

Milliseconds ToMilliseconds(const CivilTime& t) {
    const int64_t days = DaysFromCivil(t.year, t.month, t.day);
    return days * kMillisPerDay + ((t.hour * 60 + t.minute) * 60 + t.second) * 1000LL +
           t.millisecond;
}

CivilTime ToCivil(Milliseconds value) {
    int64_t days = value / kMillisPerDay;
    Milliseconds rest = value % kMillisPerDay;
    // Times before 1970 leave a negative remainder; borrowing a day mends it. -1 becomes day -1
    // with 86399999 left, which is 12/31/1969 23:59:59.999.
    if (rest < 0) {
        rest += kMillisPerDay;
        --days;
    }
    CivilTime t;
    CivilFromDays(days, t);
    t.millisecond = static_cast<int>(rest % 1000);
    rest /= 1000;
    t.second = static_cast<int>(rest % 60);
    rest /= 60;
    t.minute = static_cast<int>(rest % 60);
    t.hour = static_cast<int>(rest / 60);
    return t;
}

bool ParseLogTime(std::string_view text, bool withMillis, Milliseconds& out) {
    // Also what makes the fixed indexes below valid; text after this length is ignored.
    const size_t length = withMillis ? 23 : 19;
    if (text.size() < length)
        return false;
    if (text[2] != '/' || text[5] != '/' || text[10] != ' ' || text[13] != ':' || text[16] != ':' ||
        (withMillis && text[19] != '.')) {
        return false;
    }
    CivilTime t;
    if (!Digits(text, 0, 2, t.month) || !Digits(text, 3, 2, t.day) || !Digits(text, 6, 4, t.year) ||
        !Digits(text, 11, 2, t.hour) || !Digits(text, 14, 2, t.minute) ||
        !Digits(text, 17, 2, t.second)) {
        return false;
    }
    if (withMillis && !Digits(text, 20, 3, t.millisecond))
        return false;
    // Second 60 is let through for leap seconds and lands on the next minute's start. On failure
    // out is left untouched.
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 ||
        t.second > 60) {
        return false;
    }
    out = ToMilliseconds(t);
    return true;
}

std::string FormatLogTime(Milliseconds value) {
    const CivilTime t = ToCivil(value);
    char text[40];
    std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d:%02d.%03d", t.month, t.day, t.year,
                  t.hour, t.minute, t.second, t.millisecond);
    return text;
}

}  // namespace zindle::logtool
