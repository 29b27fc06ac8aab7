/*
 * Reports the contexts ranked by peak bytes, as JSON, CSV or a text table. ByPeak ranks and trims
 * the contexts once, so the three forms show the same selection in the same order. RunSummary then
 * branches on the format: JSON and CSV return early, and the heading lines are written for the
 * text form alone. The figures come ready from the analysis; just the reopenings are added up
 * here.
 */
#include <algorithm>

#include "Commands.h"
#include "ReportCommon.h"
#include "TextTable.h"

namespace zindle::logtool {
namespace {

// The contexts by their peaks, highest first; the first `top` of them when it is given.
std::vector<const ContextSummary*> ByPeak(const LogAnalyzer& analysis, std::optional<size_t> top) {
    // Pointers are sorted in place of the summaries, which stay where the analysis keeps them.
    std::vector<const ContextSummary*> contexts;
    for (const ContextSummary& context : analysis.Contexts())
        contexts.push_back(&context);
    // Stable, so contexts with equal peaks keep the analysis's order and repeated runs print the
    // same list.
    std::stable_sort(contexts.begin(), contexts.end(),
                     [](const ContextSummary* a, const ContextSummary* b) {
                         return a->peakBytes > b->peakBytes;
                     });
    // A top larger than the number of contexts changes nothing; a top of 0 leaves an empty list.
    if (top && contexts.size() > *top)
        contexts.resize(*top);
    return contexts;
}

}  // namespace

int RunSummary(const LogAnalyzer& analysis, const CommandOptions& options, std::ostream& out) {
    const std::vector<const ContextSummary*> contexts = ByPeak(analysis, options.top);
    if (options.format == OutputFormat::Json) {
        JsonWriter json(out);
        BeginJsonAnswer(json, analysis, "summary");
        json.Field("peakBytes", analysis.PeakBytes());
        json.Field("peakTime", FormatLogTime(analysis.PeakTime()));
        json.Key("contexts").BeginArray();
        for (const ContextSummary* context : contexts) {
            json.BeginObject()
                .Field("context", context->name)
                .Field("allocations", context->allocations)
                .Field("failedAllocations", context->failedAllocations)
                .Field("releases", context->releases)
                .Field("unmatchedReleases", context->unmatchedReleases)
                .Field("bytesAllocated", context->bytesAllocated)
                .Field("bytesReleased", context->bytesReleased)
                .Field("peakBytes", context->peakBytes)
                .Field("peakTime", FormatLogTime(context->peakTime))
                .Field("peakRun", context->peakRun)
                .Field("leakedBlocks", context->leakedBlocks)
                .Field("leakedBytes", context->leakedBytes)
                .EndObject();
        }
        json.EndArray();
        // Closes the object that BeginJsonAnswer opened.
        json.EndObject();
        return 0;
    }

    const bool csv = options.format == OutputFormat::Csv;
    using Align = TextTable::Align;
    TextTable table({{"context", Align::Left},
                     {"allocations", Align::Right},
                     {"failed", Align::Right},
                     {"releases", Align::Right},
                     {"unmatched", Align::Right},
                     {"bytes_allocated", Align::Right},
                     {"bytes_released", Align::Right},
                     {"peak_bytes", Align::Right},
                     {"peak_time", Align::Left},
                     {"leaked_blocks", Align::Right},
                     {"leaked_bytes", Align::Right}});
    for (const ContextSummary* context : contexts) {
        // CSV keeps the raw name, so a program can tell a blank context from one really called
        // "(unnamed)". A context that never held any bytes has no moment of peak, so its time cell
        // stays blank.
        table.AddRow({csv ? context->name : DisplayContext(context->name),
                      std::to_string(context->allocations),
                      std::to_string(context->failedAllocations), std::to_string(context->releases),
                      std::to_string(context->unmatchedReleases),
                      std::to_string(context->bytesAllocated),
                      std::to_string(context->bytesReleased), std::to_string(context->peakBytes),
                      context->peakBytes != 0 ? FormatLogTime(context->peakTime) : "",
                      std::to_string(context->leakedBlocks), std::to_string(context->leakedBytes)});
    }
    // Returning here keeps the heading lines out of the CSV, whose first line must be the column
    // titles.
    if (csv) {
        table.WriteCsv(out);
        return 0;
    }
    size_t reopens = 0;
    for (const auto& run : analysis.Runs())
        reopens += run.reopens;
    out << analysis.Runs().size() << " run(s) in " << analysis.Files().size() << " file(s), "
        << analysis.LinesRead() << " lines";
    if (reopens != 0)
        out << ", " << reopens << " reopening(s) of the log inside a run";
    out << "\n";
    if (analysis.PeakBytes() != 0) {
        out << "Peak of all contexts together: " << analysis.PeakBytes() << " bytes ("
            << FormatBytes(analysis.PeakBytes()) << ") at " << FormatLogTime(analysis.PeakTime())
            << "\n";
    }
    // Said just when top cut the list, so that the table is not taken for the whole log.
    if (contexts.size() < analysis.Contexts().size()) {
        out << "The " << contexts.size() << " of " << analysis.Contexts().size()
            << " contexts with the highest peaks:\n";
    }
    out << "\n";
    table.WriteText(out);
    return 0;
}

}  // namespace zindle::logtool
