// One log line reduced to what the replay needs, small enough that the lines of a large piece
// of the file can be kept in a vector. Texts are numbers into the tables of the piece the line
// came from (see ParsedChunk).
#pragma once

#include <cstdint>
#include <string_view>

#include "LogLine.h"
#include "Timestamp.h"

namespace zindle::logtool {

enum class EventKind : uint8_t {
    Empty,
    Unparsable,
    Truncated,  // a last line without its line end, cut short while it was written
    Startup,
    Shutdown,
    Allocate,
    Release,
    Info,
    Error,
    Stack,
};

struct LineEvent {
    Milliseconds time = 0;
    uint64_t address = 0;
    uint32_t length = 0;
    uint32_t line = 0;  // counted from 0 at the first line of its piece
    // Allocate, Release: the context name; Error, Stack, Unparsable: the text.
    uint32_t context = 0;
    uint32_t site = 0;  // Allocate, Release: the text between the brackets
    EventKind kind = EventKind::Empty;
};

// What a parsed line counts as. terminated is false for a last line that has no LF; text is
// the line as read (its CR, if any, still there).
EventKind ClassifyLine(LineKind kind, std::string_view text, bool terminated);

// The first part of an unparsable line that is kept to show it.
std::string_view SampleOf(std::string_view text);

}  // namespace zindle::logtool
