/*
 * Feeds LogAnalyzer made-up log lines and checks the runs, contexts, leaks, unmatched releases and
 * errors it derives from them. The helpers at the top print lines in the log's column layout,
 * Analyze passes them through BeginFile, AddLine, EndFile and Finish in that order, and a test
 * then queries the finished analyzer. Line numbers in the expectations count from 1 within a file,
 * with the banner included, so inserting a line into a test's log shifts the numbers expected
 * after it. Several tests reuse one address on purpose, since telling apart the blocks that held
 * it is the hard part of the analysis.
 */
#include "LogAnalyzer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace zindle::logtool {
namespace {

// Lines as the library writes them, at 03/07/2015 and the time given.
std::string Banner(const char* word, const char* time) {
    // The line ends in CR without LF, because AddLine is told separately whether the LF was there.
    return std::string("********** Zindle Memory Log 03/07/2015 ") + time + " " + word +
           ": System Memory=1834M\r";
}

std::string Context(const char* time, const char* name, const std::string& text) {
    char line[256];
    // The name is padded to 20 columns, so "Viewer" is followed by 14 spaces before the separator.
    // The result must fit 256 bytes, or snprintf would cut off the CR that marks a whole line.
    std::snprintf(line, sizeof line, "03/07/2015 %s  System Memory=1834M  C=%-20s %s\r", time, name,
                  text.c_str());
    return line;
}

// An address of 0 makes the line of a failed allocation, with the length that was asked for.
std::string Allocate(const char* time, const char* name, uint64_t address, int length,
                     const char* file = "a.cpp", int line = 10) {
    char text[160];
    // The cast fits the argument to %llX, as uint64_t is another type than unsigned long long on
    // some platforms.
    std::snprintf(text, sizeof text, "ALLOCATE  addr=0x%08llX, length=%-8d Pool=FS [%s, %d]",
                  static_cast<unsigned long long>(address), length, file, line);
    return Context(time, name, text);
}

// The length is 0 unless given, as on lines that do not know the size, so a test passes one only
// where it matters.
std::string Release(const char* time, const char* name, uint64_t address, int length = 0,
                    const char* file = "a.cpp", int line = 20) {
    char text[160];
    // A release names no pool; seven blanks take the place of "Pool=FS" and keep the source in the
    // same column.
    std::snprintf(text, sizeof text, "RELEASE   addr=0x%08llX, length=%-8d %7s [%s, %d]",
                  static_cast<unsigned long long>(address), length, " ", file, line);
    return Context(time, name, text);
}

std::string Level(const char* time, const char* level, const char* text) {
    char line[256];
    // The 22 blanks stand where a context line has "C=" and its 20 columns of name.
    std::snprintf(line, sizeof line, "03/07/2015 %s  System Memory=1834M  %-22s %-8s %s\r", time,
                  " ", level, text);
    return line;
}

using File = std::vector<std::string>;

// Feeds the files; the last line of a file is given without its LF when cutLast is set.
LogAnalyzer Analyze(const std::vector<File>& files, bool joinFiles = false, bool cutLast = false) {
    LogAnalyzer::Options options;
    options.joinFiles = joinFiles;
    options.collectUsage = true;
    LogAnalyzer analyzer(options);
    for (size_t f = 0; f < files.size(); ++f) {
        // The files are named log0.txt, log1.txt and so on, in the order given.
        analyzer.BeginFile("log" + std::to_string(f) + ".txt");
        for (size_t i = 0; i < files[f].size(); ++i) {
            const bool last = i + 1 == files[f].size();
            // cutLast applies to the last line of each file, not only to that of the last file.
            analyzer.AddLine(files[f][i], i + 1, !(last && cutLast));
        }
        analyzer.EndFile();
    }
    // Called once after all files, so that a run still open at the end is counted in the results.
    analyzer.Finish();
    return analyzer;
}

// The reference points into the analyzer, which must outlive it. An unknown name gives a static
// placeholder, so a missing context shows as a failed comparison of its numbers and not as a
// crash.
const ContextSummary& Find(const LogAnalyzer& analyzer, const std::string& name) {
    for (const ContextSummary& context : analyzer.Contexts()) {
        if (context.name == name)
            return context;
    }
    static const ContextSummary kMissing{"<missing>"};
    return kMissing;
}

TEST(LogAnalyzerTest, CountsBytesAndPeaksPerContext) {
    const auto analyzer = Analyze({{
        Banner("STARTUP", "10:00:00"),
        Allocate("10:00:00.100", "Viewer", 0x1000, 100),
        Allocate("10:00:00.200", "Viewer", 0x2000, 50),
        Allocate("10:00:00.250", "CDocument", 0x3000, 500),
        // A release line of the CRT method shows length 0; the allocation's length counts.
        Release("10:00:00.300", "Viewer", 0x1000, 0),
        Allocate("10:00:00.400", "Viewer", 0x1000, 120),
        Release("10:00:00.500", "Viewer", 0x1000, 120),
        Release("10:00:00.600", "Viewer", 0x2000, 50),
        Release("10:00:00.700", "CDocument", 0x3000, 500),
        Banner("SHUTDOWN", "10:00:01"),
    }});
    const ContextSummary& viewer = Find(analyzer, "Viewer");
    EXPECT_EQ(viewer.allocations, 3u);
    EXPECT_EQ(viewer.releases, 3u);
    EXPECT_EQ(viewer.bytesAllocated, 270u);
    // The release at 00.300 says length 0 but counts as 100, the length of its allocation: 100 +
    // 120 + 50 = 270.
    EXPECT_EQ(viewer.bytesReleased, 270u);
    EXPECT_EQ(viewer.peakBytes, 170u);  // 50 + 120 at 00.400, above 150 at 00.200
    EXPECT_EQ(FormatLogTime(viewer.peakTime), "03/07/2015 10:00:00.400");
    EXPECT_EQ(Find(analyzer, "CDocument").peakBytes, 500u);
    // The peak over all contexts is at 00.400, with 170 bytes of Viewer and 500 of CDocument live
    // together; at 00.250 it was 150 + 500 = 650.
    EXPECT_EQ(analyzer.PeakBytes(), 670u);
    EXPECT_TRUE(analyzer.Leaks().empty());
    EXPECT_TRUE(analyzer.UnmatchedReleases().empty());
    ASSERT_EQ(analyzer.Runs().size(), 1u);
    EXPECT_TRUE(analyzer.Runs()[0].endedByShutdown);
}

TEST(LogAnalyzerTest, LeaksGroupBySourceLargestFirstAndDoubleReleasesAreUnmatched) {
    const auto analyzer = Analyze({{
        Banner("STARTUP", "10:00:00"),
        Allocate("10:00:00.100", "Viewer", 0x1000, 10, "small.cpp", 5),
        Allocate("10:00:00.101", "Viewer", 0x1100, 10, "small.cpp", 5),
        Allocate("10:00:00.102", "Viewer", 0x1200, 10, "small.cpp", 5),
        Allocate("10:00:00.103", "CDocument", 0x2000, 4000, "big.cpp", 9),
        Allocate("10:00:00.104", "CDocument", 0x3000, 7, "freed.cpp", 1),
        Release("10:00:00.200", "CDocument", 0x3000),
        Release("10:00:00.300", "CDocument", 0x3000, 0, "twice.cpp", 77),
        Release("10:00:00.400", "Viewer", 0x9000, 0, "stray.cpp", 3),
        // A failed allocation is no block: it never leaks.
        Allocate("10:00:00.500", "Viewer", 0, 64),
        Banner("SHUTDOWN", "10:00:01"),
        // Blocks released after the close belong to no run of the library: a new run.
        Allocate("10:00:02.000", "Viewer", 0x5000, 1, "late.cpp", 2),
    }});
    const std::vector<LeakGroup> leaks = analyzer.Leaks();
    // Three sources remain: 4000 bytes, 3 blocks of 10 bytes, and 1 byte. The 7 bytes of freed.cpp
    // were released, and the failed 64 bytes never became a block.
    ASSERT_EQ(leaks.size(), 3u);
    EXPECT_EQ(leaks[0].sourceFile, "big.cpp");
    EXPECT_EQ(leaks[0].bytes, 4000u);
    EXPECT_EQ(leaks[1].sourceFile, "small.cpp");
    EXPECT_EQ(leaks[1].sourceLine, 5);
    EXPECT_EQ(leaks[1].blocks, 3u);
    EXPECT_EQ(leaks[1].bytes, 30u);
    EXPECT_EQ(leaks[2].sourceFile, "late.cpp");
    EXPECT_EQ(Find(analyzer, "Viewer").failedAllocations, 1u);
    // Contexts add up over all runs: three blocks of small.cpp and the one of late.cpp.
    EXPECT_EQ(Find(analyzer, "Viewer").leakedBlocks, 4u);

    const auto& unmatched = analyzer.UnmatchedReleases();
    ASSERT_EQ(unmatched.size(), 2u);
    EXPECT_EQ(unmatched[0].sourceFile, "twice.cpp");
    EXPECT_TRUE(unmatched[0].previous.found);
    EXPECT_EQ(unmatched[0].previous.lineNumber, 6u);
    EXPECT_EQ(unmatched[0].previous.releaseLine, 7u);
    EXPECT_EQ(unmatched[1].address, 0x9000u);
    // Nothing was ever allocated at 0x9000, so there is no earlier block to point to.
    EXPECT_FALSE(unmatched[1].previous.found);
    ASSERT_EQ(analyzer.Runs().size(), 2u);
    // Also 4, but of other blocks: three of small.cpp and one of big.cpp, as late.cpp falls into
    // the second run.
    EXPECT_EQ(analyzer.Runs()[0].leakedBlocks, 4u);
    EXPECT_FALSE(analyzer.Runs()[1].hasStartupBanner);
}

TEST(LogAnalyzerTest, LeaksOfOnePlaceByTwoStacksStayApartWithTheirFrames) {
    const auto stacked = [](const char* time, uint64_t address, int length, int stack) {
        std::string line = Allocate(time, "leaky", address, length, "/bin/leaky", 4525);
        // Inserted before the final CR, which has to stay the last character for the line to count
        // as whole.
        line.insert(line.size() - 1, " stack=" + std::to_string(stack));
        return line;
    };
    const auto analyzer = Analyze({{
        Banner("STARTUP", "10:00:00"),
        stacked("10:00:00.100", 0x1000, 10, 3),
        // A stack line may follow the first block that names it.
        Level("10:00:00.100", "INFO", "stack 3 [/bin/leaky, 0x11ad] [/lib/libc.so.6, 0x2a1ca]"),
        Level("10:00:00.101", "INFO", "stack 4 [/bin/leaky, 0x11ad] [/bin/leaky, 0x1300]"),
        stacked("10:00:00.101", 0x1100, 20, 4),
        stacked("10:00:00.102", 0x1200, 30, 4),
        Banner("SHUTDOWN", "10:00:01"),
        // The next run numbers its stacks anew.
        Banner("STARTUP", "10:00:02"),
        Level("10:00:02.000", "INFO", "stack 3 [/bin/other, 0x10]"),
        stacked("10:00:02.001", 0x1000, 1, 3),
    }});
    const std::vector<LeakGroup> leaks = analyzer.Leaks();
    // One source line gives two groups here, because the stack is part of what sets groups apart;
    // the third group comes from the second run.
    ASSERT_EQ(leaks.size(), 3u);
    // 20 + 30 bytes share stack 4 and are ahead of the 10 bytes of stack 3.
    EXPECT_EQ(leaks[0].bytes, 50u);
    ASSERT_EQ(leaks[0].stack.size(), 2u);
    EXPECT_EQ(leaks[0].stack[1].offset, 0x1300u);
    EXPECT_EQ(leaks[1].bytes, 10u);
    ASSERT_EQ(leaks[1].stack.size(), 2u);
    EXPECT_EQ(leaks[1].stack[1].module, "/lib/libc.so.6");
    EXPECT_EQ(leaks[1].sourceFile, "/bin/leaky");
    // The source stays as the allocation line gives it: 4525 is 0x11ad, the first frame of both
    // stacks, so only the later frames tell the groups apart.
    EXPECT_EQ(leaks[1].sourceLine, 4525);
    ASSERT_EQ(leaks[2].stack.size(), 1u);
    // Stack 3 of the second run must not bring back the frames of stack 3 in the first, although
    // number, address and source are the same.
    EXPECT_EQ(leaks[2].stack[0].module, "/bin/other");
}

TEST(LogAnalyzerTest, RunsFollowTheBanners) {
    // A STARTUP after a SHUTDOWN begins a new run, while a STARTUP in a run that is still open
    // only counts as a reopening of its log.
    const File twoRunsAndARollover = {
        Banner("STARTUP", "09:00:00"),
        Allocate("09:00:00.100", "Viewer", 0x1000, 10),
        Banner("SHUTDOWN", "09:00:01"),
        Banner("STARTUP", "23:59:00"),
        Allocate("23:59:00.100", "Viewer", 0x1000, 20),
        // The log is reopened at the change of date: the same run goes on.
        Banner("STARTUP", "23:59:59"),
        Release("23:59:59.500", "Viewer", 0x1000),
        Banner("SHUTDOWN", "23:59:59"),
    };
    const auto analyzer = Analyze({twoRunsAndARollover});
    ASSERT_EQ(analyzer.Runs().size(), 2u);
    // The 10 bytes stay leaked although the second run puts a block at the same address and
    // releases it: live blocks do not carry over from run to run.
    EXPECT_EQ(analyzer.Runs()[0].leakedBlocks, 1u);
    EXPECT_EQ(analyzer.Runs()[0].leakedBytes, 10u);
    EXPECT_EQ(analyzer.Runs()[1].reopens, 1u);
    EXPECT_EQ(analyzer.Runs()[1].leakedBlocks, 0u);
    EXPECT_TRUE(analyzer.UnmatchedReleases().empty());
    // The 0x1000 of the first run was never released there; the second run's release
    // matches the second run's block only.
    EXPECT_EQ(Find(analyzer, "Viewer").releases, 1u);
}

TEST(LogAnalyzerTest, ARunEndsWithItsFileUnlessFilesAreJoined) {
    const std::vector<File> files = {
        {Banner("STARTUP", "23:00:00"), Allocate("23:59:59.900", "Viewer", 0x1000, 10)},
        {Banner("STARTUP", "00:00:00"), Release("00:00:00.100", "Viewer", 0x1000)},
    };
    // Read apart, the block leaks in the first file and its release in the second finds no
    // partner.
    const auto apart = Analyze(files);
    EXPECT_EQ(apart.Runs().size(), 2u);
    EXPECT_EQ(apart.Leaks().size(), 1u);
    EXPECT_EQ(apart.UnmatchedReleases().size(), 1u);

    // Joined, the second STARTUP is a reopening and the release finds the block of the first file.
    // Both lines carry the same date, so the release has the earlier time; the match follows the
    // order of lines, not the clock.
    const auto joined = Analyze(files, true);
    ASSERT_EQ(joined.Runs().size(), 1u);
    EXPECT_EQ(joined.Runs()[0].reopens, 1u);
    EXPECT_TRUE(joined.Leaks().empty());
    EXPECT_TRUE(joined.UnmatchedReleases().empty());
}

TEST(LogAnalyzerTest, ALeakGroupsExampleIsItsEarliestBlockWhateverTheAddresses) {
    // The same site leaks two blocks of different contexts; either address may come first.
    for (const auto& [first, second] : {std::pair<uint64_t, uint64_t>{0x1000, 0x9000},
                                        std::pair<uint64_t, uint64_t>{0x9000, 0x1000}}) {
        const auto analyzer = Analyze({{
            Banner("STARTUP", "10:00:00"),
            Allocate("10:00:00.100", "CDocument", first, 10, "site.cpp", 5),
            Allocate("10:00:00.101", "Viewer", second, 10, "site.cpp", 5),
            Banner("SHUTDOWN", "10:00:01"),
        }});
        const std::vector<LeakGroup> leaks = analyzer.Leaks();
        ASSERT_EQ(leaks.size(), 1u);
        EXPECT_EQ(leaks[0].exampleAddress, first);
    }
}

TEST(LogAnalyzerTest, UnreadableAndTruncatedLinesAreCountedNotFatal) {
    const File lines = {
        Banner("STARTUP", "10:00:00"),
        "this is not a log line\r",
        Allocate("10:00:00.100", "Viewer", 0x1000, 10),
        "",
        Context("10:00:00.150", "Viewer", "RESIZE    addr=0x1000"),
        Allocate("10:00:00.200", "Viewer", 0x2000, 20),
        // Cut inside the length: "length=12" of "length=1234".
        Allocate("10:00:00.300", "Viewer", 0x3000, 1234).substr(0, 100),
    };
    // The last argument takes the LF from the final line, which has lost its CR as well; only then
    // is it counted as truncated.
    const auto analyzer = Analyze({lines}, false, true);
    EXPECT_EQ(analyzer.Problems().unparsable, 2u);
    ASSERT_EQ(analyzer.Problems().samples.size(), 2u);
    EXPECT_EQ(analyzer.Problems().samples[0].lineNumber, 2u);
    // The sample keeps the text without its CR, ready to be shown.
    EXPECT_EQ(analyzer.Problems().samples[0].text, "this is not a log line");
    EXPECT_EQ(analyzer.Problems().truncatedLastLines, 1u);
    EXPECT_EQ(Find(analyzer, "Viewer").allocations, 2u);
    // 10 + 20 bytes: the cut line adds neither an allocation nor a length.
    EXPECT_EQ(Find(analyzer, "Viewer").bytesAllocated, 30u);

    // A last line that lacks only its LF is whole: its CR is there.
    const auto whole = Analyze({{Allocate("10:00:00.300", "Viewer", 0x3000, 1234)}}, false, true);
    EXPECT_EQ(whole.Problems().truncatedLastLines, 0u);
    EXPECT_EQ(Find(whole, "Viewer").bytesAllocated, 1234u);
}

TEST(LogAnalyzerTest, ErrorsFindTheBlockTheyConcern) {
    // An error line names no address, so its block has to come from a line nearby: for corruption
    // the next RELEASE, for a failed allocation the next ALLOCATE with address 0. The messages
    // differ in pool name and spacing, and each must still be recognised.
    const auto analyzer = Analyze({{
        Banner("STARTUP", "10:00:00"),
        Allocate("10:00:00.100", "CDocument", 0x1000, 100, "doc.cpp", 154),
        Allocate("10:00:00.110", "Viewer", 0x2000, 8),
        Level("10:00:00.200", "ERROR",
              "Custom Memory Manager (Fixed-Size Pool):  Memory Corruption."),
        Release("10:00:00.201", "CDocument", 0x1000, 100, "doc.cpp", 157),
        Level("10:00:00.300", "ERROR",
              "Custom Memory Manager (Fixed Pool): Memory Allocation Failed."),
        Allocate("10:00:00.300", "Viewer", 0x3000, 8),  // another thread's line came between
        Allocate("10:00:00.301", "Viewer", 0, 5000, "big.cpp", 3),
        Level("10:00:00.400", "ERROR",
              "Custom Memory Manager (Vari-Size Pool): Memory Corruption."),
        Release("10:00:00.401", "CDocument", 0x1000, 0, "doc.cpp", 160),
        Level("10:00:00.500", "ERROR", "Custom Memory Manager (XL Pool): Memory Corruption."),
        Banner("SHUTDOWN", "10:00:01"),
    }});
    const auto& errors = analyzer.Errors();
    ASSERT_EQ(errors.size(), 4u);

    EXPECT_EQ(errors[0].kind, ErrorKind::Corruption);
    ASSERT_TRUE(errors[0].resolved);
    EXPECT_EQ(errors[0].relatedLine, 5u);
    EXPECT_TRUE(errors[0].allocation.live);
    EXPECT_EQ(errors[0].allocation.lineNumber, 2u);
    EXPECT_EQ(errors[0].allocation.length, 100u);
    EXPECT_EQ(errors[0].allocation.sourceLine, 154);

    EXPECT_EQ(errors[1].kind, ErrorKind::AllocationFailed);
    ASSERT_TRUE(errors[1].resolved);
    EXPECT_EQ(errors[1].relatedLine, 8u);
    EXPECT_EQ(errors[1].allocation.length, 5000u);
    EXPECT_EQ(errors[1].allocation.sourceFile, "big.cpp");

    // A second release of the block: the allocation is found, already released.
    ASSERT_TRUE(errors[2].resolved);
    EXPECT_FALSE(errors[2].allocation.live);
    EXPECT_EQ(errors[2].allocation.releaseLine, 5u);

    EXPECT_FALSE(errors[3].resolved);  // no RELEASE line follows in its run
    EXPECT_EQ(analyzer.UnmatchedReleases().size(), 1u);
}

TEST(LogAnalyzerTest, ReleaseLoggedAfterTheAddressWasHandedOutAgain) {
    // Thread A releases 0x1000 and thread B gets it at once; B's ALLOCATE line is written
    // before A's RELEASE line.
    const auto analyzer = Analyze({{
        Banner("STARTUP", "10:00:00"),
        Allocate("10:00:00.100", "Viewer", 0x1000, 10),
        Allocate("10:00:00.200", "CDocument", 0x1000, 30),
        Release("10:00:00.201", "Viewer", 0x1000),
        Banner("SHUTDOWN", "10:00:01"),
    }});
    // The release has to end Viewer's older 10 bytes and not the newer block. Ending the newer one
    // would leave 10 bytes leaked under Viewer in place of the 30 bytes of CDocument.
    EXPECT_TRUE(analyzer.UnmatchedReleases().empty());
    const auto leaks = analyzer.Leaks();
    ASSERT_EQ(leaks.size(), 1u);
    EXPECT_EQ(leaks[0].bytes, 30u);
    EXPECT_EQ(leaks[0].context, "CDocument");
    EXPECT_EQ(Find(analyzer, "Viewer").releases, 1u);
    // The overlap is still counted: the second ALLOCATE came while a block at 0x1000 was live
    // according to the log.
    EXPECT_EQ(analyzer.Runs()[0].allocationsOverLiveBlocks, 1u);
}

}  // namespace
}  // namespace zindle::logtool
