/*
 * Chooses tick positions and labels for the chart's two axes. ByteAxis picks the unit from the
 * largest value and then a round step within that unit, while TimeAxis takes the first step of a
 * fixed list that yields few enough ticks. Positions stay in plain bytes or milliseconds, held as
 * doubles; only the labels are scaled or turned into clock time.
 */
#include "ChartAxes.h"

#include <cmath>
#include <cstdio>

namespace zindle::logtool {
namespace {

struct ByteUnit {
    uint64_t size;
    const char* name;
};
// Sizes must ascend, since ByteAxis climbs until the next unit is too large.
constexpr ByteUnit kByteUnits[] = {{1, "B"},
                                   {1024, "KB"},
                                   {1024 * 1024, "MB"},
                                   {uint64_t{1} << 30, "GB"},
                                   {uint64_t{1} << 40, "TB"}};

constexpr Milliseconds kSecond = 1000;
constexpr Milliseconds kMinute = 60 * kSecond;
constexpr Milliseconds kHour = 60 * kMinute;
constexpr Milliseconds kDay = 24 * kHour;
// TimeAxis takes the first step that fits, so an entry out of order would hide a finer one.
constexpr Milliseconds kTimeSteps[] = {1,
                                       2,
                                       5,
                                       10,
                                       20,
                                       50,
                                       100,
                                       200,
                                       500,
                                       kSecond,
                                       2 * kSecond,
                                       5 * kSecond,
                                       10 * kSecond,
                                       15 * kSecond,
                                       30 * kSecond,
                                       kMinute,
                                       2 * kMinute,
                                       5 * kMinute,
                                       10 * kMinute,
                                       15 * kMinute,
                                       30 * kMinute,
                                       kHour,
                                       2 * kHour,
                                       3 * kHour,
                                       6 * kHour,
                                       12 * kHour,
                                       kDay,
                                       2 * kDay,
                                       7 * kDay,
                                       14 * kDay,
                                       28 * kDay};

// Runs at compile time for the assertion below; two equal neighbours fail it as well.
constexpr bool Ascending() {
    for (size_t i = 1; i < std::size(kTimeSteps); ++i) {
        if (kTimeSteps[i] <= kTimeSteps[i - 1])
            return false;
    }
    return true;
}
static_assert(Ascending(), "time steps must grow");

// 1, 2 or 5 times a power of ten, at or above value.
double RoundUp(double value) {
    // Value must be above 0 for the logarithm. For 0.13 the power is 0.1; 0.1 is too small, so the
    // answer is 0.2.
    const double power = std::pow(10.0, std::floor(std::log10(value)));
    for (const double factor : {1.0, 2.0, 5.0, 10.0}) {
        // The small tolerance keeps a value that rounding left a hair above a round number from
        // jumping to the next one.
        if (factor * power >= value * (1 - 1e-9))
            return factor * power;
    }
    return 10 * power;
}

std::string ByteLabel(double value, const ByteUnit& unit) {
    char text[32];
    const double scaled = value / static_cast<double>(unit.size);
    // Whole numbers avoid %g, which would write a million as 1e+06; fractions need it, so 1536
    // bytes in KB read 1.5 KB.
    if (scaled == std::floor(scaled)) {
        std::snprintf(text, sizeof text, "%.0f %s", scaled, unit.name);
    } else {
        std::snprintf(text, sizeof text, "%g %s", scaled, unit.name);
    }
    return text;
}

std::string TimeLabel(Milliseconds value, Milliseconds step) {
    // The step, not the value, decides the detail, so all labels of an axis have the same form.
    const CivilTime t = ToCivil(value);
    char text[32];
    if (step >= kDay) {
        std::snprintf(text, sizeof text, "%02d/%02d", t.month, t.day);
    } else if (step >= kMinute) {
        std::snprintf(text, sizeof text, "%02d:%02d", t.hour, t.minute);
    } else if (step >= kSecond) {
        std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.hour, t.minute, t.second);
    } else {
        std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", t.hour, t.minute, t.second,
                      t.millisecond);
    }
    return text;
}

}  // namespace

Axis ByteAxis(uint64_t maxBytes) {
    Axis axis;
    // An empty log still gets an axis of some height: 0 becomes 1, with ticks at 0 B and 1 B.
    const uint64_t top = maxBytes == 0 ? 1 : maxBytes;
    size_t unitIndex = 0;
    while (unitIndex + 1 < std::size(kByteUnits) && top >= kByteUnits[unitIndex + 1].size) {
        ++unitIndex;
    }
    const ByteUnit& unit = kByteUnits[unitIndex];
    const double inUnit = static_cast<double>(top) / static_cast<double>(unit.size);
    // For 3,000,000 bytes the unit is MB and the value about 2.86; a fifth of it, 0.57, rounds up
    // to a step of 1 MB. The axis then ends at 3 MB, with ticks at 0, 1, 2 and 3.
    double step = RoundUp(inUnit / 5);
    // Bytes cannot be split, so a step such as 0.5 B is raised to 1.
    if (unit.size == 1 && step < 1)
        step = 1;
    step *= static_cast<double>(unit.size);
    axis.high = std::ceil(static_cast<double>(top) / step) * step;
    // Steps such as 0.2 MB are not exact in binary, and their errors add up; the slack keeps the
    // last tick from being lost.
    for (double value = 0; value <= axis.high * (1 + 1e-9); value += step) {
        axis.ticks.push_back({value, ByteLabel(value, unit)});
    }
    return axis;
}

Axis TimeAxis(Milliseconds start, Milliseconds end) {
    Axis axis;
    // Widened to 1 ms so that high stays above low.
    if (end <= start)
        end = start + 1;
    axis.low = static_cast<double>(start);
    axis.high = static_cast<double>(end);
    Milliseconds step = kTimeSteps[std::size(kTimeSteps) - 1];
    // A quotient of 7 allows 8 ticks when both ends fall on one. For 12:03 to 12:13 a step of 1
    // minute gives 10, so 2 minutes is taken, with ticks from 12:04 to 12:12. If no step fits, the
    // longest stays and the ticks may be more.
    for (const Milliseconds candidate : kTimeSteps) {
        if ((end - start) / candidate <= 7) {
            step = candidate;
            break;
        }
    }
    // Ticks on whole multiples of the step, so they fall on round clock times.
    Milliseconds first = (start + step - 1) / step * step;
    if (first < start)
        first += step;
    for (Milliseconds value = first; value <= end; value += step) {
        axis.ticks.push_back({static_cast<double>(value), TimeLabel(value, step)});
    }
    return axis;
}

}  // namespace zindle::logtool
