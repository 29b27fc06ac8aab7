// What a reading of one or more logs found: per-context figures, the runs, the blocks left
// live at the end of each run, releases without an allocation, ERROR lines with the block
// they concern, and the lines that could not be read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Timestamp.h"

namespace zindle::logtool {

struct ContextSummary {
    std::string name;                // empty for the contexts the log shows without a name
    uint64_t allocations = 0;        // ALLOCATE lines with a block
    uint64_t failedAllocations = 0;  // ALLOCATE lines with address 0
    uint64_t releases = 0;           // RELEASE lines that matched a live block
    uint64_t unmatchedReleases = 0;  // RELEASE lines of an address with no live block
    uint64_t bytesAllocated = 0;
    uint64_t bytesReleased = 0;  // the allocations' lengths, whatever the RELEASE line says
    uint64_t leakedBlocks = 0;
    uint64_t leakedBytes = 0;
    uint64_t peakBytes = 0;
    Milliseconds peakTime = 0;
    uint32_t peakRun = 0;
};

struct RunSummary {
    uint32_t file = 0;  // index into the list of files read
    uint64_t firstLine = 0;
    uint64_t lastLine = 0;
    Milliseconds start = 0;
    Milliseconds end = 0;
    bool hasStartupBanner = false;  // false when lines came before any banner
    bool endedByShutdown = false;
    uint32_t reopens = 0;  // STARTUP banners inside the run: rollovers of the log file
    uint64_t allocations = 0;
    uint64_t releases = 0;
    uint64_t leakedBlocks = 0;
    uint64_t leakedBytes = 0;
    uint64_t peakBytes = 0;
    Milliseconds peakTime = 0;
    // ALLOCATE lines of an address still live: threads whose lines came out of order.
    uint64_t allocationsOverLiveBlocks = 0;
};

// An ALLOCATE line, as far as the tool remembers it.
struct AllocationRef {
    bool found = false;
    bool live = false;  // still live when the line referring to it was read
    uint32_t file = 0;
    uint64_t lineNumber = 0;
    uint64_t releaseLine = 0;  // when not live: the line that released it
    Milliseconds time = 0;
    uint64_t address = 0;
    uint32_t length = 0;
    std::string context;
    std::string sourceFile;
    int32_t sourceLine = 0;
};

// A frame of a call stack the log lists: the module and the return address as its file
// numbers it.
struct LoggedFrame {
    std::string module;
    uint64_t offset = 0;
};

struct LeakGroup {
    std::string sourceFile;  // empty when the allocations named no file
    int32_t sourceLine = 0;
    // The call stack of the allocations, the allocator's caller first, where the log lists
    // it; empty for logs without stacks.
    std::vector<LoggedFrame> stack;
    uint64_t blocks = 0;
    uint64_t bytes = 0;
    std::string context;  // of the first block found
    uint64_t exampleAddress = 0;
};

struct UnmatchedRelease {
    uint32_t run = 0;
    uint32_t file = 0;
    uint64_t lineNumber = 0;
    Milliseconds time = 0;
    uint64_t address = 0;
    uint32_t length = 0;
    std::string context;
    std::string sourceFile;
    int32_t sourceLine = 0;
    AllocationRef previous;  // the earlier allocation at that address, already released
};

enum class ErrorKind : uint8_t { Corruption, AllocationFailed, Other };

struct ErrorRecord {
    ErrorKind kind = ErrorKind::Other;
    uint32_t run = 0;
    uint32_t file = 0;
    uint64_t lineNumber = 0;
    Milliseconds time = 0;
    std::string text;
    // The RELEASE (corruption) or ALLOCATE (failed allocation) line the error belongs to.
    bool resolved = false;
    uint64_t relatedLine = 0;
    uint64_t address = 0;
    std::string context;
    AllocationRef allocation;  // for a corruption: the allocation of the released address
};

struct UnreadLine {
    uint32_t file = 0;
    uint64_t lineNumber = 0;
    std::string text;
};

struct ParseProblems {
    uint64_t unparsable = 0;
    uint64_t truncatedLastLines = 0;
    std::vector<UnreadLine> samples;  // the first few unparsable lines
    static constexpr size_t kMaxSamples = 20;
};

}  // namespace zindle::logtool
