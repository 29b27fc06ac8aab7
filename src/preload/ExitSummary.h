// The few lines a run under the launcher prints at exit in place of the whole report: what
// the process held in memory, what it left allocated by module, and how many faults were
// found. Composed from figures the caller gathered, so that it can be checked without a
// process of its own.
#pragma once

#include <cstdint>
#include <string>

#include "frontend/ContextStats.h"

namespace zindle::preload {

struct ProcessFigures {
    const char* program = "";  // the executable's file name
    int processId = 0;
    std::uint64_t peakResidentBytes = 0;  // 0: unknown
    std::uint64_t residentBytes = 0;      // 0: unknown
    std::uint64_t faultsFound = 0;
};

// The name a context goes by in the summary (a module's file name); null for one without.
using ContextNamer = const char* (*)(std::uint32_t context);

// The root process's summary: several lines, each starting "zindle: ", the last naming
// `reportPath` (empty: the full report was not kept).
std::string ComposeSummary(const ProcessFigures& figures, const StatisticsSnapshot& snapshot,
                           ContextNamer namer, const std::string& reportPath);
// One line (with its line end) for another process of the tree.
std::string ComposeSummaryLine(const ProcessFigures& figures, const StatisticsSnapshot& snapshot);

// 1536 -> "1.5 KB", 3 -> "3 bytes": binary units, one decimal below ten.
std::string ReadableBytes(std::uint64_t bytes);

}  // namespace zindle::preload
