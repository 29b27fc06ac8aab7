/*
 * Reports the blocks that were never released, by source, by module and by call stack, along with
 * the releases that had no live block. RunLeaks works on its own copy of the leak groups: it takes
 * totals, module sums and stacks from the full list, then shortens the copy for --top and resolves
 * only the sources that are left. JSON is written directly, while CSV and text share one table;
 * the module and stack sections appear in JSON and text but not in CSV.
 */
#include <algorithm>
#include <map>

#include "CodeResolver.h"
#include "Commands.h"
#include "LeakListing.h"
#include "ReportCommon.h"
#include "TextTable.h"

namespace zindle::logtool {
namespace {

// The releases made at one source place. The context and address are those of the first release
// met there, as an example; later ones with another context only raise the count.
struct ReleaseGroup {
    uint64_t count = 0;
    std::string context;
    uint64_t exampleAddress = 0;
};

// Releases without a live block, by the source place that released them.
std::map<std::pair<std::string, int32_t>, ReleaseGroup> GroupUnmatched(
    const LogAnalyzer& analysis) {
    std::map<std::pair<std::string, int32_t>, ReleaseGroup> groups;
    for (const UnmatchedRelease& release : analysis.UnmatchedReleases()) {
        ReleaseGroup& group = groups[{release.sourceFile, release.sourceLine}];
        // The count is still 0 only for an entry that the lookup has just created, so this both
        // counts the release and picks out the first one.
        if (group.count++ == 0) {
            group.context = release.context;
            group.exampleAddress = release.address;
        }
    }
    return groups;
}

struct ModuleLeaks {
    uint64_t blocks = 0;
    uint64_t bytes = 0;
};

// The leaks of each module a source names (the preload's sources are module and offset),
// largest first; empty for logs whose sources are source files.
std::vector<std::pair<std::string, ModuleLeaks>> LeaksByModule(
    const std::vector<LeakGroup>& leaks) {
    // Collected in a map to join the sources that share a module: offsets 16 and 32 of one module,
    // leaking 100 and 50 bytes, become one entry of 150.
    std::map<std::string, ModuleLeaks> modules;
    for (const LeakGroup& leak : leaks) {
        if (!CodeResolver::IsModule(leak.sourceFile))
            continue;
        ModuleLeaks& module = modules[leak.sourceFile];
        module.blocks += leak.blocks;
        module.bytes += leak.bytes;
    }
    std::vector<std::pair<std::string, ModuleLeaks>> sorted(modules.begin(), modules.end());
    // The map hands the modules over in name order and the stable sort keeps that order among
    // equal byte counts, so the same log gives the same output each time.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second.bytes > b.second.bytes; });
    return sorted;
}

// The leaks whose log lists their call stacks, as zindle-run lists them at exit: symbolised,
// the allocation wrappers folded off, the stacks that became the same joined, largest first.
run::LeakListing StackListing(const std::vector<LeakGroup>& leaks,
                              const std::vector<std::string>& skip) {
    run::LeakListing listing;
    for (const LeakGroup& leak : leaks) {
        // A leak logged without a call stack is left out, so the listing's totals cover only the
        // leaks that have one and can be lower than those of the report.
        if (leak.stack.empty())
            continue;
        run::LeakSite site;
        site.blocks = leak.blocks;
        site.bytes = leak.bytes;
        // Only module and offset are known from the log; the other two members start out empty.
        for (const LoggedFrame& frame : leak.stack)
            site.frames.push_back({frame.module, frame.offset, {}, {}});
        listing.blocks += site.blocks;
        listing.bytes += site.bytes;
        listing.sites.push_back(std::move(site));
    }
    // With no stacks in the log there is nothing to symbolise, and the empty listing tells
    // RunLeaks to leave the section out.
    if (!listing.sites.empty())
        run::SymbolizeAndGroup(listing, skip);
    return listing;
}

}  // namespace

int RunLeaks(const LogAnalyzer& analysis, const CommandOptions& options, std::ostream& out) {
    // A copy, because --top cuts it down below while the analysis has to stay as it is.
    std::vector<LeakGroup> leaks = analysis.Leaks();
    uint64_t blocks = 0;
    uint64_t bytes = 0;
    for (const LeakGroup& leak : leaks) {
        blocks += leak.blocks;
        bytes += leak.bytes;
    }
    // The totals and the modules' sums count every leak; --top shortens only the list.
    const auto modules = LeaksByModule(leaks);
    // Has to come before the list is shortened, as do the module sums and leakSources, or they
    // would count only the sources shown. --skip acts here alone: the table and the module sums
    // still name the source as logged.
    const run::LeakListing stacks = StackListing(leaks, options.skip);
    const size_t leakSources = leaks.size();
    // Keeps the front of the list, so it depends on Leaks() giving the largest sources first, as
    // the heading of the text output claims.
    if (options.top && leaks.size() > *options.top)
        leaks.resize(*options.top);
    // Sources that are modules (the preload's) are resolved to function and file:line.
    CodeResolver resolver;
    {
        std::vector<std::pair<std::string, int32_t>> sources;
        for (const LeakGroup& leak : leaks)
            sources.emplace_back(leak.sourceFile, leak.sourceLine);
        resolver.Resolve(sources);
    }
    if (options.format == OutputFormat::Json) {
        JsonWriter json(out);
        BeginJsonAnswer(json, analysis, "leaks");
        json.Field("leakedBlocks", blocks).Field("leakedBytes", bytes);
        json.Field("leakSources", leakSources);
        json.Key("leaks").BeginArray();
        for (const LeakGroup& leak : leaks) {
            json.BeginObject()
                .Field("sourceFile", leak.sourceFile)
                .Field("sourceLine", leak.sourceLine)
                .Field("blocks", leak.blocks)
                .Field("bytes", leak.bytes)
                .Field("context", leak.context)
                .Field("exampleAddress", FormatAddress(leak.exampleAddress));
            // A source that was not resolved gets neither key, so a reader of the JSON has to
            // treat function and location as optional, like modules and stacks below.
            if (const CodePlace* place = resolver.Find(leak.sourceFile, leak.sourceLine))
                json.Field("function", place->function).Field("location", place->location);
            json.EndObject();
        }
        json.EndArray();
        if (!modules.empty()) {
            json.Key("modules").BeginArray();
            for (const auto& [module, sums] : modules) {
                json.BeginObject()
                    .Field("module", module)
                    .Field("blocks", sums.blocks)
                    .Field("bytes", sums.bytes)
                    .EndObject();
            }
            json.EndArray();
        }
        if (!stacks.sites.empty()) {
            json.Key("stacks").BeginObject();
            run::WriteSitesJson(stacks, json);
            json.EndObject();
        }
        WriteJsonUnmatchedReleases(json, analysis);
        json.EndObject();
        return 0;
    }

    const bool csv = options.format == OutputFormat::Csv;
    using Align = TextTable::Align;
    // The two extra columns exist only if some place was found. Logs that name source files
    // directly keep the six-column table, in CSV as well.
    const bool resolved = !resolver.Empty();
    std::vector<TextTable::Column> columns = {
        {"kind", Align::Left},   {"source", Align::Left},  {"blocks", Align::Right},
        {"bytes", Align::Right}, {"context", Align::Left}, {"example_address", Align::Left}};
    if (resolved) {
        columns.push_back({"function", Align::Left});
        columns.push_back({"location", Align::Left});
    }
    TextTable table(columns);
    for (const LeakGroup& leak : leaks) {
        std::vector<std::string> row = {
            "leak",
            csv ? leak.sourceFile + ":" + std::to_string(leak.sourceLine)
                : SourcePlace(leak.sourceFile, leak.sourceLine),
            std::to_string(leak.blocks),
            std::to_string(leak.bytes),
            csv ? leak.context : DisplayContext(leak.context),
            FormatAddress(leak.exampleAddress)};
        if (resolved) {
            const CodePlace* place = resolver.Find(leak.sourceFile, leak.sourceLine);
            row.push_back(place != nullptr ? place->function : "");
            row.push_back(place != nullptr ? place->location : "");
        }
        table.AddRow(std::move(row));
    }
    const auto unmatched = GroupUnmatched(analysis);
    for (const auto& [place, group] : unmatched) {
        // These rows share the leaks' table, with the number of releases under blocks. bytes stays
        // empty because no block is known whose size could be given. --top does not shorten them.
        std::vector<std::string> row = {"unmatched-release",
                                        SourcePlace(place.first, place.second),
                                        std::to_string(group.count),
                                        "",
                                        csv ? group.context : DisplayContext(group.context),
                                        FormatAddress(group.exampleAddress)};
        // Fills the function and location columns, as releases are not among the sources that were
        // resolved, so that every row has as many cells as the table has columns.
        if (resolved)
            row.insert(row.end(), 2, "");
        table.AddRow(std::move(row));
    }
    if (csv) {
        table.WriteCsv(out);
        return 0;
    }
    // Counts every leak, also with --top; the line below then says how many sources the table is
    // limited to.
    out << blocks << " block(s), " << bytes << " bytes (" << FormatBytes(bytes)
        << ") never released in " << analysis.Runs().size() << " run(s)";
    if (!analysis.UnmatchedReleases().empty()) {
        out << "; " << analysis.UnmatchedReleases().size()
            << " release(s) of an address with no live block";
    }
    out << "\n";
    if (leaks.size() < leakSources) {
        out << "The " << leaks.size() << " of " << leakSources
            << " sources that leaked the most bytes:\n";
    }
    if (!table.Empty()) {
        out << "\n";
        table.WriteText(out);
    }
    if (!modules.empty()) {
        TextTable byModule(
            {{"module", Align::Left}, {"blocks", Align::Right}, {"bytes", Align::Right}});
        for (const auto& [module, sums] : modules)
            byModule.AddRow({module, std::to_string(sums.blocks), std::to_string(sums.bytes)});
        out << "\nBy module:\n";
        byModule.WriteText(out);
    }
    if (!stacks.sites.empty()) {
        out << "\nBy call stack, largest first:\n";
        // The same --top number limits the stacks here, counted after folding and joining; without
        // it all of them are listed. The JSON answer passes no limit for its stacks.
        run::WriteSitesText(stacks, options.top ? *options.top : stacks.sites.size(), out);
    }
    return 0;
}

}  // namespace zindle::logtool
