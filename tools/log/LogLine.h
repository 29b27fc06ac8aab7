// One line of a memory log, taken apart without copying: every text field is a view into the
// line it came from. The writer's formats fix the columns up to the memory figure; after it
// the fields are found by their keywords, because context names may hold blanks and may be
// longer than their 20-character column.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "Timestamp.h"

namespace zindle::logtool {

enum class LineKind : uint8_t {
    Unparsable,
    Empty,
    Startup,   // the banner of an opening
    Shutdown,  // the banner of a close
    Allocate,
    Release,
    Info,
    Error,
    Stack,  // an INFO line listing a call stack's frames: "stack N [MODULE, 0xOFFSET] ..."
};

struct LogLine {
    LineKind kind = LineKind::Unparsable;
    Milliseconds time = 0;
    // Allocate and Release.
    std::string_view context;  // trailing blanks removed; empty for the unnamed contexts
    uint64_t address = 0;
    uint32_t length = 0;
    std::string_view pool;        // "FS", "VS", "XL", "UK", or empty when not written
    std::string_view sourceFile;  // empty when the caller gave none
    int32_t sourceLine = 0;
    // "file, line" as written between the brackets, with "] stack=N" after it where the
    // line names its call stack, so that blocks of one place and two stacks stay apart.
    std::string_view site;
    // Info, Error and Stack: the text after the level column.
    std::string_view text;
};

// The line without its line end (a trailing CR is allowed and ignored).
LogLine ParseLogLine(std::string_view line);

// The call stack a site's text names (see LogLine::site); 0 for none.
uint32_t StackOfSite(std::string_view site);

struct StackFrameText {
    std::string_view module;
    uint64_t offset = 0;
};
// A Stack line's text taken apart: its number and frames; false when it is no such text.
bool ParseStackText(std::string_view text, uint32_t& number, std::vector<StackFrameText>& frames);

}  // namespace zindle::logtool
