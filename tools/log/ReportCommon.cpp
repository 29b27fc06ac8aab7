/*
 * Holds the formatting and JSON pieces that reports share. The small formatters turn addresses,
 * places and sizes into text, while the JSON functions write parts of an answer into a JsonWriter
 * the caller owns, each expecting the writer to be at a certain point. File numbers in the
 * analysis's records are resolved here through analysis.Files(), so the output carries paths and
 * not indexes.
 */
#include "ReportCommon.h"

#include <cinttypes>
#include <cstdio>
#include <map>

#include "CodeResolver.h"

namespace zindle::logtool {

std::string FormatAddress(uint64_t address) {
    // The longest result is "0x", 16 digits and the final NUL, 19 characters. Shorter addresses
    // are padded to 8 digits, so 0x1A2B becomes 0x00001A2B; longer ones are printed in full.
    char text[24];
    std::snprintf(text, sizeof text, "0x%08" PRIX64, address);
    return text;
}

// For display only: the JSON written here keeps the raw name, so an unnamed context is an empty
// string there.
std::string DisplayContext(const std::string& name) {
    return name.empty() ? "(unnamed)" : name;
}

// The file argument must be a valid index into analysis.Files().
std::string LogPlace(const LogAnalyzer& analysis, uint32_t file, uint64_t lineNumber) {
    return analysis.Files()[file] + ":" + std::to_string(lineNumber);
}

std::string SourcePlace(const std::string& file, int32_t line) {
    if (file.empty())
        return "(no file)";
    // The preload's sources are a module and the offset of the caller's return address in
    // it, shown in hex as the preload's own messages show it.
    static std::map<std::string, bool> modules;
    // IsModule is asked once for each distinct file and the answer kept for the life of the
    // process. The map is shared by all calls without a lock, so calls must not overlap.
    auto known = modules.find(file);
    if (known == modules.end())
        known = modules.emplace(file, CodeResolver::IsModule(file)).first;
    if (known->second && line >= 0) {
        char offset[16];
        std::snprintf(offset, sizeof offset, "+0x%x", static_cast<unsigned>(line));
        return file + offset;
    }
    return file + ":" + std::to_string(line);
}

std::string FormatBytes(uint64_t bytes) {
    static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    // The unit bound stops the division at TB, so larger values just get a larger number: 2048 TB
    // prints as "2048.0 TB".
    while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    if (unit == 0) {
        // Printed from the integer, as whole bytes need no decimals.
        std::snprintf(text, sizeof text, "%" PRIu64 " B", bytes);
    } else {
        // Two decimals below 10 and one from there on: 1536 bytes give "1.50 KB", 10240 give "10.0
        // KB".
        std::snprintf(text, sizeof text, value < 10 ? "%.2f %s" : "%.1f %s", value, kUnits[unit]);
    }
    return text;
}

// Opens the answer's object and leaves it open: the caller adds its own fields and must call
// EndObject, as RunPlot does.
void BeginJsonAnswer(JsonWriter& json, const LogAnalyzer& analysis, const char* command) {
    json.BeginObject();
    json.Field("command", command);
    json.Key("files").BeginArray();
    for (const std::string& file : analysis.Files())
        json.String(file);
    json.EndArray();
    json.Field("linesRead", analysis.LinesRead());
    json.Field("bytesRead", analysis.BytesRead());
    const ParseProblems& problems = analysis.Problems();
    json.Field("unparsableLines", problems.unparsable);
    json.Field("truncatedLastLines", problems.truncatedLastLines);
    json.Key("unparsableSamples").BeginArray();
    for (const UnreadLine& line : problems.samples) {
        json.BeginObject()
            .Field("file", analysis.Files()[line.file])
            .Field("line", line.lineNumber)
            .Field("text", line.text)
            .EndObject();
    }
    json.EndArray();
    json.Key("runs").BeginArray();
    for (const RunSummary& run : analysis.Runs()) {
        json.BeginObject()
            .Field("file", analysis.Files()[run.file])
            .Field("firstLine", run.firstLine)
            .Field("lastLine", run.lastLine)
            .Field("start", FormatLogTime(run.start))
            .Field("end", FormatLogTime(run.end))
            .Field("startupBanner", run.hasStartupBanner)
            .Field("shutdownBanner", run.endedByShutdown)
            .Field("reopens", run.reopens)
            .Field("allocations", run.allocations)
            .Field("releases", run.releases)
            .Field("leakedBlocks", run.leakedBlocks)
            .Field("leakedBytes", run.leakedBytes)
            .Field("peakBytes", run.peakBytes)
            .Field("peakTime", FormatLogTime(run.peakTime))
            .Field("allocationsOverLiveBlocks", run.allocationsOverLiveBlocks)
            .EndObject();
    }
    json.EndArray();
}

// Writes a single value, so inside an object the caller must have written the key first. An
// allocation that was not found becomes null.
void WriteJsonAllocation(JsonWriter& json, const LogAnalyzer& analysis,
                         const AllocationRef& allocation) {
    if (!allocation.found) {
        json.Null();
        return;
    }
    json.BeginObject()
        .Field("file", analysis.Files()[allocation.file])
        .Field("line", allocation.lineNumber)
        .Field("time", FormatLogTime(allocation.time))
        .Field("address", FormatAddress(allocation.address))
        .Field("length", allocation.length)
        .Field("context", allocation.context)
        .Field("sourceFile", allocation.sourceFile)
        .Field("sourceLine", allocation.sourceLine)
        .Field("live", allocation.live);
    // A releaseLine of 0 means there is none to report, and the key is then left out altogether.
    if (allocation.releaseLine != 0)
        json.Field("releasedAtLine", allocation.releaseLine);
    json.EndObject();
}

// Adds one key with its array to an object that must already be open, such as the one
// BeginJsonAnswer leaves.
void WriteJsonUnmatchedReleases(JsonWriter& json, const LogAnalyzer& analysis) {
    json.Key("unmatchedReleases").BeginArray();
    for (const UnmatchedRelease& release : analysis.UnmatchedReleases()) {
        json.BeginObject()
            .Field("file", analysis.Files()[release.file])
            .Field("line", release.lineNumber)
            .Field("time", FormatLogTime(release.time))
            .Field("address", FormatAddress(release.address))
            .Field("context", release.context)
            .Field("sourceFile", release.sourceFile)
            .Field("sourceLine", release.sourceLine);
        // Present for every release; the value is null when no earlier allocation was found.
        json.Key("previousAllocation");
        WriteJsonAllocation(json, analysis, release.previous);
        json.EndObject();
    }
    json.EndArray();
}

}  // namespace zindle::logtool
