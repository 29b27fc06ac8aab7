// The stress workload through the exports of the loaded library, in a host process of its
// own: the report it shows at the end and its log must agree with what the threads did.
#include <gtest/gtest.h>

#include <sstream>

#include "stress/LogLines.h"
#include "stress/LogTally.h"
#include "stress/ReportTable.h"
#include "support/HostFolder.h"

namespace zindle::testing {
namespace {

// The host's own account of the run, read from its standard output: counts for each context,
// totals over all threads, and the text of whatever went wrong.
struct HostTallies {
    std::array<StressTally, kStressContexts> contexts{};
    std::uint64_t allocations = 0, releases = 0, queries = 0, crossThread = 0, failures = 0;
    std::vector<std::string> problems;
};

// Reads word by word and skips words it does not know. For example, "tally 3 10 4096 10 4096" sets
// context 3 to 10 allocations and 10 releases of 4096 bytes each way.
HostTallies ReadHostOutput(const std::string& out) {
    HostTallies tallies;
    std::istringstream in(out);
    for (std::string word; in >> word;) {
        if (word == "tally") {
            int c = 0;
            in >> c;
            // Uses at() so that an index outside the array throws instead of writing past its end.
            StressTally& t = tallies.contexts.at(c);
            in >> t.allocationCount >> t.bytesAllocated >> t.releaseCount >> t.bytesReleased;
        } else if (word == "summary") {
            in >> tallies.allocations >> tallies.releases >> tallies.queries >>
                tallies.crossThread >> tallies.failures;
        } else if (word == "problem") {
            std::string rest;
            // Takes the rest of the line whole, so a word such as "tally" inside a problem's text
            // is not read as the start of a record.
            std::getline(in, rest);
            tallies.problems.push_back(rest);
        }
    }
    return tallies;
}

TEST(ExportStressTest, ReportAndLogAgreeWithTheThreads) {
    HostFolder host("zindle-stress-host");
    // The settings must be in place before the host runs. With logging off there would be no log
    // to compare, and with either filter on the report could leave out rows that the size check
    // below expects.
    host.WriteSettings(
        "\"EnableLogging\"=dword:00000001\r\n\"AllocationMode\"=dword:00000002\r\n"
        "\"IgnoreEmptyContexts\"=dword:00000000\r\n\"SuppressZeroedContexts\"=dword:00000000\r\n");
    // The 8 and 600 return below as 4800 expected allocations, and the 8 and 25 as 200 expected
    // client lines; change them together.
    const HostResult result = host.Run({"8", "600", "2", "25"});
    ASSERT_EQ(result.exitCode, 0) << result.err;

    const HostTallies done = ReadHostOutput(result.out);
    EXPECT_EQ(done.failures, 0u) << ::testing::PrintToString(done.problems);
    EXPECT_EQ(done.allocations, 8u * 600u);
    // Everything allocated is released again, which is why the memory figures in the report must
    // all be 0.
    EXPECT_EQ(done.releases, done.allocations);
    // With 4800 releases the cross-thread count must be at least 1201, so a run that barely
    // crossed threads does not pass.
    EXPECT_GT(done.crossThread, done.releases / 4);

    // Every context is printed with both filters off; the total row comes first.
    const std::vector<ReportRow> rows = ReadReportTable(result.err);
    // Stops the test on a wrong row count, since the rows are indexed without further checks.
    ASSERT_EQ(rows.size(), 1u + kStressContexts) << result.err;
    EXPECT_EQ(rows[0].allocations, done.allocations);
    EXPECT_EQ(rows[0].releases, done.releases);
    EXPECT_EQ(rows[0].memoryUsed, 0u);
    for (int c = 0; c < kStressContexts; ++c) {
        // Row 0 is the total, so context c sits in row c + 1.
        const ReportRow& shown = rows[1 + c];
        EXPECT_EQ(shown.allocations, done.contexts[c].allocationCount) << "context " << c;
        EXPECT_EQ(shown.releases, done.contexts[c].releaseCount) << "context " << c;
        EXPECT_EQ(shown.memoryUsed, 0u) << "context " << c;
        EXPECT_EQ(shown.difference, 0u) << "context " << c;
    }

    const ParsedLog log = ParseLog(host.LogText());
    // The tally sees just the parsed lines, so a damaged one would show up later as a wrong count;
    // stopping here names the real cause. The message is built on failure alone, when front() has
    // an element to return.
    ASSERT_TRUE(log.damaged.empty()) << log.damaged.size() << " damaged lines, the first:\n"
                                     << log.damaged.front();
    const LogTally logged = TallyStressLog(log);
    EXPECT_TRUE(logged.problems.empty()) << ::testing::PrintToString(logged.problems);
    EXPECT_EQ(logged.startups, 1);
    EXPECT_EQ(logged.shutdowns, 1);
    // The set holds distinct lines, so a repeat would not change its size. Together with the
    // duplicate count of 0 this shows that each of the 200 lines was logged exactly once.
    EXPECT_EQ(logged.clientLines.size(), 8u * 25u);
    EXPECT_EQ(logged.duplicateClientLines, 0);
    for (int c = 0; c < kStressContexts; ++c) {
        const StressTally& seen = logged.contexts[c];
        EXPECT_EQ(seen.allocationCount, done.contexts[c].allocationCount) << "context " << c;
        EXPECT_EQ(seen.bytesAllocated, done.contexts[c].bytesAllocated) << "context " << c;
        EXPECT_EQ(seen.releaseCount, done.contexts[c].releaseCount) << "context " << c;
        EXPECT_EQ(seen.bytesReleased, done.contexts[c].bytesReleased) << "context " << c;
    }
    // Copied because operator[] inserts a missing entry and the tally is const. A pool kind that
    // was never logged then compares 0 with 0.
    std::map<std::string, int> events = logged.poolEvents;
    EXPECT_EQ(events["Allocated FixedSize"], events["Released FixedSize"]);
    EXPECT_EQ(events["Allocated VariableSize"], events["Released VariableSize"]);
    EXPECT_EQ(events["Allocated XLSize"], events["Released XLSize"]);
}

}  // namespace
}  // namespace zindle::testing
