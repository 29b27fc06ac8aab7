// Local times of the log as milliseconds on one linear scale, so lines of different days and
// runs can be ordered, subtracted and plotted. No time zone is applied: the log's times are
// local and are kept local.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zindle::logtool {

using Milliseconds = int64_t;

struct CivilTime {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

Milliseconds ToMilliseconds(const CivilTime& time);
CivilTime ToCivil(Milliseconds value);

// "MM/DD/YYYY" at text[0..9], then a blank, then "HH:MM:SS" and, when withMillis, ".mmm".
// Answers false when a digit or separator is not where the log puts it.
bool ParseLogTime(std::string_view text, bool withMillis, Milliseconds& out);

// The log's own spelling: "MM/DD/YYYY HH:MM:SS.mmm".
std::string FormatLogTime(Milliseconds value);

}  // namespace zindle::logtool
