/*
 * Turns a snapshot of per-context counters and the process's figures into the text shown at exit,
 * as several lines or as a single one. Both forms take what is still allocated from LiveContexts,
 * which subtracts releases from allocations and drops contexts with no blocks left, so their
 * totals agree for the same snapshot. ReadableBytes words the byte figures, and small helpers word
 * counts and rows. Nothing is printed or kept between calls: the caller gets a string.
 */
#include "preload/ExitSummary.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

namespace zindle::preload {
namespace {

// Modules named one by one; the rest are summed in one line.
constexpr std::size_t kModulesShown = 5;

// What one context still holds: allocations less releases, in bytes and in blocks.
struct Live {
    std::uint32_t context;
    std::uint64_t bytes;
    std::uint64_t blocks;
};

// Counters only grow; a method that cannot tell a released block's size counts fewer bytes
// released than allocated, never more, so a difference below zero is read as none.
std::uint64_t Remaining(std::uint64_t in, std::uint64_t out) {
    return in > out ? in - out : 0;
}

std::vector<Live> LiveContexts(const StatisticsSnapshot& snapshot) {
    std::vector<Live> live;
    for (std::uint32_t context = 0; context < kContextCount; ++context) {
        const ContextStats& stats = snapshot.contexts[context];
        const Live entry{context, Remaining(stats.bytesAllocated, stats.bytesReleased),
                         Remaining(stats.allocationCount, stats.releaseCount)};
        // Decided on blocks, not bytes: a context that released all its blocks is left out even if
        // its byte difference is above zero, because some releases count too few bytes. A live
        // block of zero bytes still counts.
        if (entry.blocks != 0)
            live.push_back(entry);
    }
    // Largest first, so that ComposeSummary can take its named rows from the front. Equal sizes
    // stay in context order, which keeps the text the same for the same snapshot.
    std::stable_sort(live.begin(), live.end(),
                     [](const Live& a, const Live& b) { return a.bytes > b.bytes; });
    return live;
}

std::string Blocks(std::uint64_t count) {
    char text[48];
    std::snprintf(text, sizeof text, "%" PRIu64 " block%s", count, count == 1 ? "" : "s");
    return text;
}

std::string Faults(std::uint64_t count) {
    char text[48];
    std::snprintf(text, sizeof text, "%" PRIu64 " fault%s found", count, count == 1 ? "" : "s");
    return text;
}

std::string Resident(const ProcessFigures& figures) {
    if (figures.peakResidentBytes == 0)
        return "resident memory unknown";
    return "resident memory " + ReadableBytes(figures.peakResidentBytes) + " at peak, " +
           ReadableBytes(figures.residentBytes) + " at exit";
}

// One module's line: its bytes right-aligned, so that the sizes read as a column.
std::string Row(std::uint64_t bytes, std::uint64_t blocks, const std::string& name) {
    char size[24];
    // Ten columns just fit "1023 bytes", the longest text below 1 KB; a longer one would widen its
    // row rather than be cut.
    std::snprintf(size, sizeof size, "%10s", ReadableBytes(bytes).c_str());
    return "zindle:   " + std::string(size) + " in " + Blocks(blocks) + "  " + name + "\n";
}

}  // namespace

std::string ReadableBytes(std::uint64_t bytes) {
    static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%" PRIu64 " byte%s", bytes, bytes == 1 ? "" : "s");
        return text;
    }
    // The first division already yields KB, which is why unit 0 is "KB". Values past the last unit
    // stay in it, as in "2048 TB".
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // Decided on the value as it will be rounded, so that 1048575 reads "1.0 MB", not
    // "1024 KB", and 10239 "10 KB", not "10.0 KB".
    while (value >= 1023.5 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
        value /= 1024.0;
        ++unit;
    }
    std::snprintf(text, sizeof text, value < 9.95 ? "%.1f %s" : "%.0f %s", value, kUnits[unit]);
    return text;
}

std::string ComposeSummary(const ProcessFigures& figures, const StatisticsSnapshot& snapshot,
                           ContextNamer namer, const std::string& reportPath) {
    const std::vector<Live> live = LiveContexts(snapshot);
    std::uint64_t bytes = 0;
    std::uint64_t blocks = 0;
    // Summed over the whole list, so the total also covers contexts past the first kModulesShown.
    for (const Live& entry : live) {
        bytes += entry.bytes;
        blocks += entry.blocks;
    }
    std::string text = "zindle: " + std::string(figures.program) + " (process " +
                       std::to_string(figures.processId) + "): " + Resident(figures) + "\n";
    text += "zindle: live at exit: " + ReadableBytes(bytes) + " in " + Blocks(blocks) + "\n";
    for (std::size_t index = 0; index < live.size() && index < kModulesShown; ++index) {
        // The namer may return null: context 12 without a name is shown as "context 12".
        const char* name = namer(live[index].context);
        text += Row(live[index].bytes, live[index].blocks,
                    name != nullptr ? name : "context " + std::to_string(live[index].context));
    }
    // With eight live contexts, five have rows of their own and this one reads "3 other modules",
    // with the sums of the last three.
    if (live.size() > kModulesShown) {
        std::uint64_t restBytes = 0;
        std::uint64_t restBlocks = 0;
        for (std::size_t index = kModulesShown; index < live.size(); ++index) {
            restBytes += live[index].bytes;
            restBlocks += live[index].blocks;
        }
        text += Row(restBytes, restBlocks,
                    std::to_string(live.size() - kModulesShown) + " other modules");
    }
    text += "zindle: " + Faults(figures.faultsFound) + "\n";
    text += reportPath.empty() ? std::string("zindle: the full report was not kept\n")
                               : "zindle: full report: " + reportPath + "\n";
    return text;
}

std::string ComposeSummaryLine(const ProcessFigures& figures, const StatisticsSnapshot& snapshot) {
    std::uint64_t bytes = 0;
    std::uint64_t blocks = 0;
    // The order plays no part here, only the same filter and clamping as in ComposeSummary.
    for (const Live& entry : LiveContexts(snapshot)) {
        bytes += entry.bytes;
        blocks += entry.blocks;
    }
    return std::string(figures.program) + " (process " + std::to_string(figures.processId) +
           "): " + ReadableBytes(figures.peakResidentBytes) + " resident at peak, " +
           ReadableBytes(bytes) + " in " + Blocks(blocks) + " live at exit, " +
           Faults(figures.faultsFound) + "\n";
}

}  // namespace zindle::preload
