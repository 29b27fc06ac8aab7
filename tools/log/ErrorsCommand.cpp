/*
 * Reports the log's ERROR lines, each with the allocation of the block it concerns, and the
 * releases of addresses that had no live block. RunErrors takes both lists from the finished
 * analysis and writes them as JSON, CSV or text, returning from the branch of the format asked
 * for. JSON and CSV give sources as logged; only the text form looks up function and file:line, so
 * the resolver is built after the other two have returned.
 */
#include "CodeResolver.h"
#include "Commands.h"
#include "ReportCommon.h"
#include "TextTable.h"

namespace zindle::logtool {
namespace {

// These names are part of the JSON and CSV output, so changing one changes what readers of those
// formats have to match. The return after the switch serves Other.
const char* KindName(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Corruption:
            return "corruption";
        case ErrorKind::AllocationFailed:
            return "allocation-failed";
        case ErrorKind::Other:
            break;
    }
    return "other";
}

// The order of the tests matters. An allocation that failed is one that was found with address 0,
// and it has to be named before live and releaseLine are looked at, since it never had a block to
// release. An allocation that was not found gives an empty cell.
std::string AllocationState(const AllocationRef& allocation) {
    if (!allocation.found)
        return "";
    if (allocation.address == 0)
        return "failed";
    if (allocation.live)
        return "live";
    return "released at line " + std::to_string(allocation.releaseLine);
}

// " in function at file:line" for a source the resolver found, else nothing.
std::string ResolvedSource(const CodeResolver& resolver, const std::string& file, int32_t line) {
    // A place may be known only in part: an unknown function shows as "?", and an unknown location
    // is left off. Function grow at buf.c:12 gives " in grow at buf.c:12".
    const CodePlace* place = resolver.Find(file, line);
    if (place == nullptr)
        return {};
    std::string text = " in " + (place->function.empty() ? "?" : place->function);
    if (!place->location.empty())
        text += " at " + place->location;
    return text;
}

// Writes the indented line below an error or a release. resolver must already have been given the
// allocation's source, because Find only answers for pairs passed to Resolve.
void WriteTextAllocation(std::ostream& out, const LogAnalyzer& analysis,
                         const CodeResolver& resolver, const AllocationRef& allocation) {
    if (!allocation.found) {
        out << "    no allocation of this address in the log\n";
        return;
    }
    out << "    allocated at " << LogPlace(analysis, allocation.file, allocation.lineNumber) << "  "
        << FormatLogTime(allocation.time) << "  " << FormatAddress(allocation.address) << " length "
        << allocation.length << "  C=" << DisplayContext(allocation.context) << "  "
        << SourcePlace(allocation.sourceFile, allocation.sourceLine)
        << ResolvedSource(resolver, allocation.sourceFile, allocation.sourceLine);
    // Address 0 is a failed allocation, which has no release to mention even though it is not
    // live.
    if (allocation.address != 0 && !allocation.live) {
        out << "  (already released at line " << allocation.releaseLine << ")";
    }
    out << "\n";
}

}  // namespace

// Answers 0 in every format, also when the log holds errors, so the exit status does not tell
// whether there were any. The options --top, --output and --skip do not reach it, as
// ParseCommandLine refuses them for this command.
int RunErrors(const LogAnalyzer& analysis, const CommandOptions& options, std::ostream& out) {
    const auto& errors = analysis.Errors();
    const auto& unmatched = analysis.UnmatchedReleases();
    if (options.format == OutputFormat::Json) {
        JsonWriter json(out);
        BeginJsonAnswer(json, analysis, "errors");
        json.Key("errors").BeginArray();
        for (const ErrorRecord& error : errors) {
            json.BeginObject()
                .Field("kind", KindName(error.kind))
                .Field("file", analysis.Files()[error.file])
                .Field("line", error.lineNumber)
                .Field("time", FormatLogTime(error.time))
                .Field("text", error.text);
            // relatedLine and address mean something only when the line belonging to the error was
            // found. For a corruption that is the RELEASE line, otherwise the ALLOCATE line, hence
            // the two key names; when it was not found, the keys are left out.
            if (error.resolved) {
                json.Field(error.kind == ErrorKind::Corruption ? "releaseLine" : "allocateLine",
                           error.relatedLine)
                    .Field("address", FormatAddress(error.address))
                    .Field("context", error.context);
            }
            json.Key("allocation");
            WriteJsonAllocation(json, analysis, error.allocation);
            json.EndObject();
        }
        json.EndArray();
        WriteJsonUnmatchedReleases(json, analysis);
        json.EndObject();
        return 0;
    }

    if (options.format == OutputFormat::Csv) {
        using Align = TextTable::Align;
        TextTable table({{"kind", Align::Left},
                         {"log_line", Align::Left},
                         {"time", Align::Left},
                         {"text", Align::Left},
                         {"related_line", Align::Left},
                         {"address", Align::Left},
                         {"context", Align::Left},
                         {"allocation_line", Align::Left},
                         {"allocation_length", Align::Left},
                         {"allocation_context", Align::Left},
                         {"allocation_source", Align::Left},
                         {"allocation_state", Align::Left}});
        // Appends the last five columns, allocation_line to allocation_state, to a row that
        // already holds the first seven. Both loops below rely on this to fill all twelve columns
        // in order. When nothing was found, the line, length, source and state cells stay empty
        // instead of showing a misleading 0.
        const auto allocationCells = [&](const AllocationRef& a, std::vector<std::string>& row) {
            row.push_back(a.found ? LogPlace(analysis, a.file, a.lineNumber) : "");
            row.push_back(a.found ? std::to_string(a.length) : "");
            row.push_back(a.context);
            row.push_back(a.found && !a.sourceFile.empty()
                              ? a.sourceFile + ":" + std::to_string(a.sourceLine)
                              : "");
            row.push_back(AllocationState(a));
        };
        for (const ErrorRecord& error : errors) {
            std::vector<std::string> row = {KindName(error.kind),
                                            LogPlace(analysis, error.file, error.lineNumber),
                                            FormatLogTime(error.time),
                                            error.text,
                                            error.resolved ? std::to_string(error.relatedLine) : "",
                                            error.resolved ? FormatAddress(error.address) : "",
                                            error.context};
            allocationCells(error.allocation, row);
            table.AddRow(std::move(row));
        }
        for (const UnmatchedRelease& release : unmatched) {
            // Releases share the table with the errors and are told apart by their kind. They have
            // no message, so text stays empty, and related_line repeats the number of the
            // release's own line.
            std::vector<std::string> row = {"unmatched-release",
                                            LogPlace(analysis, release.file, release.lineNumber),
                                            FormatLogTime(release.time),
                                            "",
                                            std::to_string(release.lineNumber),
                                            FormatAddress(release.address),
                                            release.context};
            allocationCells(release.previous, row);
            table.AddRow(std::move(row));
        }
        table.WriteCsv(out);
        return 0;
    }

    CodeResolver resolver;
    {
        // Every source the text will show is collected first and resolved in one call, since
        // Resolve starts one addr2line per module; asking line by line would start it again and
        // again. A release brings two sources, its own and that of the address's previous
        // allocation.
        std::vector<std::pair<std::string, int32_t>> sources;
        for (const ErrorRecord& error : errors)
            sources.emplace_back(error.allocation.sourceFile, error.allocation.sourceLine);
        for (const UnmatchedRelease& release : unmatched) {
            sources.emplace_back(release.sourceFile, release.sourceLine);
            sources.emplace_back(release.previous.sourceFile, release.previous.sourceLine);
        }
        resolver.Resolve(sources);
    }
    out << errors.size() << " ERROR line(s), " << unmatched.size()
        << " release(s) of an address with no live block\n";
    for (const ErrorRecord& error : errors) {
        out << "\n"
            << LogPlace(analysis, error.file, error.lineNumber) << "  " << FormatLogTime(error.time)
            << "  ERROR  " << error.text << "\n";
        // An error of another kind concerns no particular block, so its ERROR line is all there is
        // to show.
        if (error.kind == ErrorKind::Other)
            continue;
        // Without the line that should follow, there is no address to look an allocation up by, so
        // the missing line is named instead.
        if (!error.resolved) {
            out << "    no " << (error.kind == ErrorKind::AllocationFailed ? "ALLOCATE" : "RELEASE")
                << " line follows it in its run\n";
            continue;
        }
        // Only a corruption has a release to show. For a failed allocation the related line is the
        // ALLOCATE itself, which WriteTextAllocation prints next.
        if (error.kind == ErrorKind::Corruption) {
            out << "    release at line " << error.relatedLine << " of "
                << FormatAddress(error.address) << "  C=" << DisplayContext(error.context) << "\n";
        }
        WriteTextAllocation(out, analysis, resolver, error.allocation);
    }
    if (!unmatched.empty())
        out << "\nReleases with no live block:\n";
    for (const UnmatchedRelease& release : unmatched) {
        out << "\n"
            << LogPlace(analysis, release.file, release.lineNumber) << "  "
            << FormatLogTime(release.time) << "  RELEASE " << FormatAddress(release.address)
            << "  C=" << DisplayContext(release.context) << "  "
            << SourcePlace(release.sourceFile, release.sourceLine)
            << ResolvedSource(resolver, release.sourceFile, release.sourceLine) << "\n";
        WriteTextAllocation(out, analysis, resolver, release.previous);
    }
    return 0;
}

}  // namespace zindle::logtool
