// Where the ticks of the chart's axes go and how they are labelled: byte counts on round
// values of B, KB, MB or GB, times on round clock steps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Timestamp.h"

namespace zindle::logtool {

struct Tick {
    double value = 0;
    std::string label;
};

struct Axis {
    double low = 0;
    double high = 1;  // always above low
    std::vector<Tick> ticks;
};

// From 0 to a round value at or above maxBytes, with about five ticks.
Axis ByteAxis(uint64_t maxBytes);
// From start to end (a span of at least 1 ms), ticks on a clock step giving at most 8.
Axis TimeAxis(Milliseconds start, Milliseconds end);

}  // namespace zindle::logtool
