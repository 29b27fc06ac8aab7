/*
 * Turns one copy of the statistics into the report's text, appending to the caller's string and
 * keeping no state between calls. The method's row decides the layout: its name opens the text,
 * and its pooled flag decides whether pool lines follow. The context table closes the report in
 * either case. Rows are filtered by the settings first and summed afterwards, so the total
 * describes the rows shown and not the contexts left out.
 */
#include "report/ReportText.h"

#include <algorithm>
#include <cstddef>

#include "report/ReportContextName.h"
#include "support/Text.h"
#include "zindle/zindle.h"

namespace zindle {
namespace {

constexpr const char* kLineEnd = "\r\n";
constexpr std::uint64_t kMegabyte = 1048576;

// Kilobytes and megabytes of the pool lines truncate.
constexpr std::uint64_t ToKilobytes(std::uint64_t bytes) {
    // Drops the remainder: 1535 bytes give 1 KB, 1023 give 0.
    return bytes >> 10;
}
constexpr std::uint64_t ToMegabytes(std::uint64_t bytes) {
    return bytes >> 20;
}

constexpr const char* kTableHeader =
    "Context Id              <Alloc, Release>  <Memory Used>      <Allocs, Releases> <Diff>";
constexpr const char* kTotalRowName = "Total Memory";

// Each format is filled from the same argument list in AppendPoolBlocks: the name, an int count,
// three 64-bit sizes and a double. A format that changes the number, order or type of its
// conversions no longer matches that call.
struct KindSummaryFormat {
    const char* name;
    const char* format;
};

// One line per PoolKind, in kind order.
constexpr KindSummaryFormat kKindSummaries[kPoolKindCount] = {
    {"Fixed Pools", "%s    Total Pools %d;   Total Alloc  %" PRIu64 " KB;   Total Used %" PRIu64
                    " KB;  Wasted: %" PRIu64 " KB<%4.2f%%>"},
    {"Variable Pools", "%s    Total Pools %d;   Total Alloc  %" PRIu64 " KB;   Total Used %" PRIu64
                       " KB;  Wasted: %" PRIu64 " KB<%4.2f%%>"},
    {"Extra Large Pool", "%s    Total Entries %d;   Total Alloc  %" PRIu64
                         " KB;   Total Used %" PRIu64 " KB;  Wasted: %" PRIu64 " KB<%4.2f%%>"},
};
static_assert(kPoolFixed == 0 && kPoolVariable == 1 && kPoolExtraLarge == 2,
              "kKindSummaries is indexed by PoolKind");

// The share of `total` that `wasted` is, in percent; an empty divisor wastes nothing.
double WastedPercent(std::uint64_t wasted, std::uint64_t divisor) {
    // Guards the division for callers that pass a plain region size, which may be zero.
    if (divisor == 0)
        return 0.0;
    return static_cast<double>(wasted) * 100.0 / static_cast<double>(divisor);
}

void AppendLine(std::string& text, const std::string& line) {
    text += line;
    text += kLineEnd;
}

void AppendMethodBlock(std::string& text, std::int32_t method) {
    std::string name;
    GetAllocationMethodName(method, name);
    AppendFormat(text, "Global Memory Method: %s", name.c_str());
    text += kLineEnd;
    text += kLineEnd;
}

// Writes three groups: a line for each kind with the overall total, then the single fixed pools,
// then the single variable pools. Sizes are subtracted as unsigned numbers, so bytesUsed must not
// exceed regionSize, or the wasted figure wraps to a huge value.
void AppendPoolBlocks(std::string& text, const PoolStatistics& pools) {
    std::uint64_t regionSum = 0;
    std::uint64_t usedSum = 0;
    for (int kind = 0; kind < kPoolKindCount; ++kind) {
        const PoolStatEntry& entry = pools.kindTotals[kind];
        // Sums are kept in bytes and converted only when printed, so truncation does not add up:
        // three kinds of 1.5 MB each total 4 MB, not 3.
        regionSum += entry.regionSize;
        usedSum += entry.bytesUsed;
        const std::uint64_t wasted = entry.regionSize - entry.bytesUsed;
        // The 1 added to the divisor keeps it above zero for a kind with no memory and is lost in
        // the rounding otherwise: 3145728 wasted of 4194304 bytes still prints 75.00%.
        AppendFormat(text, kKindSummaries[kind].format, kKindSummaries[kind].name,
                     static_cast<int>(entry.poolCount), ToKilobytes(entry.regionSize),
                     ToKilobytes(entry.bytesUsed), ToKilobytes(wasted),
                     WastedPercent(wasted, entry.regionSize + 1));
        text += kLineEnd;
    }
    text += kLineEnd;

    const std::uint64_t wastedSum = regionSum - usedSum;
    AppendFormat(text,
                 "Total Alloc  %" PRIu64 " MB;   Total Used %" PRIu64 " MB;  Total Wasted: %" PRIu64
                 " KB<%4.2f%%>",
                 ToMegabytes(regionSum), ToMegabytes(usedSum), ToKilobytes(wastedSum),
                 WastedPercent(wastedSum, regionSum + 1));
    text += kLineEnd;
    text += kLineEnd;

    // The counts in kindTotals and the lists come from one copy; the bound keeps a
    // disagreement from reading past a list.
    const std::size_t fixedCount = std::min<std::size_t>(pools.kindTotals[kPoolFixed].poolCount,
                                                         pools.fixedPoolEntries.size());
    for (std::size_t j = 0; j < fixedCount; ++j) {
        const PoolStatEntry& entry = pools.fixedPoolEntries[j];
        // The slot count is derived from the region: 1048576 bytes in slots of 64 give 16384. A
        // slot size of zero shows 0 slots instead of dividing by zero.
        const std::uint64_t slotCount = entry.slotSize != 0 ? entry.regionSize / entry.slotSize : 0;
        AppendFormat(
            text,
            "%s_%d : Slot Size %d Bytes;   Slots Used %d/%" PRIu64 ";   Total Alloc  %" PRIu64
            " KB;   Total Used %" PRIu64 " Bytes; Wasted %4.2f%%",
            "Fixed Pools", static_cast<int>(j), static_cast<int>(entry.slotSize),
            static_cast<int>(entry.slotsUsed), slotCount, ToKilobytes(entry.regionSize),
            entry.bytesUsed, WastedPercent(entry.regionSize - entry.bytesUsed, entry.regionSize));
        text += kLineEnd;
    }
    text += kLineEnd;

    const std::size_t variableCount = std::min<std::size_t>(
        pools.kindTotals[kPoolVariable].poolCount, pools.variablePoolEntries.size());
    for (std::size_t j = 0; j < variableCount; ++j) {
        const PoolStatEntry& entry = pools.variablePoolEntries[j];
        // Slot size, slot count and region size are fixed words in this line (4096 slots of 1 KB
        // make the 4 MB), while the percentage is worked out from the entry's own regionSize. A
        // change to the variable pools' layout has to be made in this text too.
        AppendFormat(text,
                     "%s_%d : Slot Size 1K;   Slots Used %d/4096;   Total Alloc 4 MB;   Total "
                     "Used %" PRIu64 " KB; Wasted %4.2f%%",
                     "Variable Pools", static_cast<int>(j), static_cast<int>(entry.slotsUsed),
                     ToKilobytes(entry.bytesUsed),
                     WastedPercent(entry.regionSize - entry.bytesUsed, entry.regionSize));
        text += kLineEnd;
    }
    text += kLineEnd;
    text += kLineEnd;
}

// The first two columns go through ToReportMegabytes, but the used memory is the exact difference
// in bytes: 500 bytes allocated and 200 released show as 1 MB, 1 MB and 300. The last column is
// the number of allocations not yet released. The row brings its own line end.
void AppendContextRow(std::string& text, const char* name, const ContextStats& stats) {
    AppendFormat(text,
                 "%-35s  <%14" PRIu64 " MB, %14" PRIu64 " MB>  <%8" PRIu64 ">   <%10" PRIu64
                 ", %10" PRIu64 ">  <%8" PRIu64 ">\r\n",
                 name, ToReportMegabytes(stats.bytesAllocated),
                 ToReportMegabytes(stats.bytesReleased), stats.bytesAllocated - stats.bytesReleased,
                 stats.allocationCount, stats.releaseCount,
                 stats.allocationCount - stats.releaseCount);
}

bool IsLeftOut(const ContextStats& stats, const ReportSettings& settings) {
    // ToReportMegabytes gives 0 for zero bytes alone, so a context that allocated a single byte
    // stays in the table.
    if (settings.ignoreEmptyContexts && ToReportMegabytes(stats.bytesAllocated) == 0)
        return true;
    // Bytes and counts must both balance. A context with equal byte sums but one more allocation
    // than releases, such as an outstanding block of zero bytes, is still shown.
    return settings.suppressZeroedContexts && stats.bytesAllocated == stats.bytesReleased &&
           stats.allocationCount == stats.releaseCount;
}

// The header, the total row above the rows it sums, then the rows.
void AppendContextTable(std::string& text, const ContextStats* contexts,
                        const ReportSettings& settings) {
    AppendLine(text, kTableHeader);
    text += kLineEnd;

    // Rows are collected apart because the total row is printed above them and is known only after
    // the loop.
    std::string rows;
    ContextStats total;
    if (contexts != nullptr) {
        for (std::uint32_t id = 0; id < kContextCount; ++id) {
            const ContextStats& stats = contexts[id];
            if (IsLeftOut(stats, settings))
                continue;
            char name[kReportNameBufferSize];
            // The log's names lie in one flat array with a fixed stride, so the entry for `id`
            // starts at id * ZINDLE_CONTEXT_NAME_SIZE.
            GetReportContextName(id, name,
                                 settings.logContextNames != nullptr
                                     ? settings.logContextNames + id * ZINDLE_CONTEXT_NAME_SIZE
                                     : nullptr);
            AppendContextRow(rows, name, stats);
            // Reached only for rows that are shown. A suppressed context that allocated and
            // released 10 MB is therefore missing from both sums, though the difference between
            // them is unaffected.
            total.bytesAllocated += stats.bytesAllocated;
            total.bytesReleased += stats.bytesReleased;
            total.allocationCount += stats.allocationCount;
            total.releaseCount += stats.releaseCount;
        }
    }

    AppendContextRow(text, kTotalRowName, total);
    text += kLineEnd;
    text += rows;
    text += kLineEnd;
}

}  // namespace

void GetAllocationMethodName(std::int32_t method, std::string& name) {
    // A method without a row in the table yields null, which is what gives the fallback name.
    const MethodRow* row = FindMethod(method);
    name = row != nullptr ? row->reportName : "Unknown Name";
}

// Rounds up only below one megabyte, so that small use stays visible: 1 byte gives 1, 1572864
// bytes give 1 and 2097152 give 2. ToMegabytes, used for the pool totals, would give 0 for the
// first.
std::uint64_t ToReportMegabytes(std::uint64_t bytes) {
    if (bytes == 0)
        return 0;
    if (bytes < kMegabyte)
        return 1;
    return bytes / kMegabyte;
}

void BuildReportText(std::string& text, const StatisticsSnapshot& snapshot,
                     const PoolStatistics& pools, const ReportSettings& settings) {
    AppendMethodBlock(text, snapshot.method);
    // An unknown method has no row and so gets no pool lines, whatever `pools` holds.
    if (const MethodRow* row = FindMethod(snapshot.method); row != nullptr && row->pooled)
        AppendPoolBlocks(text, pools);
    AppendContextTable(text, snapshot.contexts, settings);
}

void BuildReportTextWithoutManager(std::string& text) {
    // No method has the value -1, so the line reads "Unknown Name".
    AppendMethodBlock(text, -1);
    // Null contexts skip the loop, which leaves the header and a total row with no rows beneath
    // it.
    AppendContextTable(text, nullptr, ReportSettings{});
}

}  // namespace zindle
