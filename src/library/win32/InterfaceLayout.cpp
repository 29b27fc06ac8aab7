// The interface object's layout on 32-bit Windows, pinned to the offsets clients were built
// against: the library's object and the public view must both sit exactly there.
#include <cstddef>

#include "log/MemoryLog.h"
#include "zindle/zindle.h"

namespace zindle {
namespace {

struct FieldOffsets {
    std::size_t logFilePath, logFile, lineText, logDate, allocationMode, enableLogging, size;
};

// The order is that of FieldOffsets, with the total size last. The numbers are written out instead
// of taken from either type, so a change made to both types alike still fails the build.
constexpr FieldOffsets kExpected{6524, 6784, 6788, 6792, 6808, 6816, 6820};

constexpr FieldOffsets kLibrary{offsetof(MemoryLog, LogFilePath),
                                offsetof(MemoryLog, LogFile),
                                offsetof(MemoryLog, LineText),
                                offsetof(MemoryLog, LogDate),
                                offsetof(MemoryLog, AllocationMode),
                                offsetof(MemoryLog, EnableLogging),
                                sizeof(MemoryLog)};

constexpr FieldOffsets kClient{offsetof(ZindleInterface, LogFilePath),
                               offsetof(ZindleInterface, LogFile),
                               offsetof(ZindleInterface, LineText),
                               offsetof(ZindleInterface, LogDate),
                               offsetof(ZindleInterface, AllocationMode),
                               offsetof(ZindleInterface, EnableLogging),
                               sizeof(ZindleInterface)};

// A field added to FieldOffsets has to be compared here too, or the asserts below would pass
// without checking it.
constexpr bool Same(const FieldOffsets& a, const FieldOffsets& b) {
    return a.logFilePath == b.logFilePath && a.logFile == b.logFile && a.lineText == b.lineText &&
           a.logDate == b.logDate && a.allocationMode == b.allocationMode &&
           a.enableLogging == b.enableLogging && a.size == b.size;
}

static_assert(sizeof(void*) == 4, "this layout is the 32-bit one");
// Lock lies ahead of the fields in FieldOffsets and is checked apart; from 6500 there are 24 bytes
// up to LogFilePath at 6524.
static_assert(offsetof(MemoryLog, Lock) == 6500 && offsetof(ZindleInterface, Lock) == 6500);
// Each type is held against the fixed numbers and not against the other, so the message tells
// which of the two moved.
static_assert(Same(kLibrary, kExpected), "MemoryLog moved off the interface layout");
static_assert(Same(kClient, kExpected), "ZindleInterface moved off the interface layout");

}  // namespace
}  // namespace zindle
