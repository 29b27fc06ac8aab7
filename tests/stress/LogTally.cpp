/*
 * Reduces a parsed log to the counts that the stress test compares with the threads' own. One pass
 * over the lines sorts them by kind into banner counts, client lines, pool events and totals for
 * each context. A context line is assigned by the number in its source file name, and the logged
 * name is then checked against the name table built beforehand. Disagreements are collected as
 * problems instead of ending the pass, so one run shows them all.
 */
#include "stress/LogTally.h"

#include "log/ContextNames.h"
#include "log/MemoryLog.h"

namespace zindle::testing {

LogTally TallyStressLog(const ParsedLog& log) {
    using zindle::kContextCount;
    using zindle::kFirstNamedContext;
    // Zeroed so that contexts below the first named one keep an empty name, which is what the
    // reader yields for a blank name column.
    char names[kContextCount][kContextNameSize] = {};
    for (std::uint32_t id = kFirstNamedContext; id < kContextCount; ++id)
        MemoryLog::GetShortContextName(id, names[id]);

    LogTally tally;
    for (const LogLine& line : log.lines) {
        switch (line.kind) {
            case LogLineKind::Banner:
                (line.event == LogEvent::Startup ? tally.startups : tally.shutdowns) += 1;
                break;
            case LogLineKind::Error:
                tally.problems.push_back("error line: " + line.text);
                break;
            case LogLineKind::Info:
                // The prefix tells the workload's own lines from the pool's, whose texts are
                // grouped by their opening words.
                if (line.text.rfind("thread ", 0) == 0) {
                    if (!tally.clientLines.insert(line.text).second)
                        tally.duplicateClientLines += 1;
                } else {
                    // The first two words: "Allocated FixedSize", "Released XLSize", ...
                    const std::size_t second = line.text.find(' ', line.text.find(' ') + 1);
                    tally.poolEvents[line.text.substr(0, second)] += 1;
                }
                break;
            case LogLineKind::Context: {
                // Without this file name the context is unknown, so the line is reported and left
                // out of the totals.
                if (!line.hasSource || line.file.rfind("context", 0) != 0) {
                    tally.problems.push_back("context line without the workload's file");
                    break;
                }
                // Skips the seven letters of "context", so "context12" gives 12, which is then
                // mapped to the context whose totals should receive it.
                const int counted = CountedStressContext(std::stoi(line.file.substr(7)));
                // A wrong name is reported, but the line still counts towards the context its file
                // names.
                if (line.name != names[counted])
                    tally.problems.push_back(line.file + " logged as " + line.name);
                if (!line.pool.empty())
                    tally.poolFields += 1;
                StressTally& context = tally.contexts[counted];
                if (line.event == LogEvent::Allocate) {
                    context.allocationCount += 1;
                    context.bytesAllocated += line.length;
                    if (line.address == 0)
                        tally.problems.push_back("allocation at address 0");
                } else {
                    context.releaseCount += 1;
                    context.bytesReleased += line.length;
                }
                break;
            }
        }
    }
    return tally;
}

}  // namespace zindle::testing
