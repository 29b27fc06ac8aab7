// The body of the memory report: the allocation method, in custom mode the pool usage, and
// the table of contexts with its total.
//
// The text is built from one copy of the statistics, so it is a pure function of that copy
// and the two table settings; the dialog takes the copy and hands it here.
#pragma once

#include <cstdint>
#include <string>

#include "frontend/ContextStats.h"
#include "pools/PoolStatistics.h"

namespace zindle {

// Which contexts the table leaves out.
struct ReportSettings {
    bool ignoreEmptyContexts = true;     // contexts that never allocated a byte
    bool suppressZeroedContexts = true;  // contexts whose every allocation was released
    // The log's context names (ZINDLE_CONTEXT_COUNT entries of ZINDLE_CONTEXT_NAME_SIZE), so
    // that names clients gave show in the report; null shows the built-in names alone.
    const char* logContextNames = nullptr;
};

// Appends the report text for `snapshot` (and `pools` when its method is custom).
void BuildReportText(std::string& text, const StatisticsSnapshot& snapshot,
                     const PoolStatistics& pools, const ReportSettings& settings);

// Appends the report text for a library without a memory manager: the method is unknown and
// the table has no rows.
void BuildReportTextWithoutManager(std::string& text);

// Empties `name` and sets it to the method's name ("Unknown Name" for any unknown value).
void GetAllocationMethodName(std::int32_t method, std::string& name);

// Megabytes for the table: 0 stays 0, anything below one MB shows as 1, the rest truncates.
std::uint64_t ToReportMegabytes(std::uint64_t bytes);

}  // namespace zindle
