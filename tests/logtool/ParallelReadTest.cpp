// Reading a file in pieces on worker threads must answer exactly what reading it line by line
// answers: every command, in every format, wherever the pieces happen to be cut.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "CommandOptions.h"
#include "Commands.h"
#include "LogAnalyzer.h"
#include "support/TestSupport.h"

namespace zindle::logtool {
namespace {

namespace fs = std::filesystem;

// Takes a time without milliseconds, unlike Block and Level, because banner lines carry none.
std::string Banner(const char* word, const char* time) {
    return std::string("********** Zindle Memory Log 03/07/2015 ") + time + " " + word +
           ": System Memory=1834M\r\n";
}

// The name is padded to 20 characters but not cut, so a longer one shifts the rest of the line. A
// negative length or a zero address can be passed as it is.
std::string Block(const char* word, const char* time, const char* name, uint64_t address,
                  int length, const char* site) {
    // snprintf cuts what does not fit, and the CR LF would be lost first, so names and sites must
    // stay well below this size.
    char line[320];
    std::snprintf(line, sizeof line,
                  "03/07/2015 %s  System Memory=1834M  C=%-20s %-8s  addr=0x%08llX, length=%-8d "
                  "Pool=FS [%s]\r\n",
                  time, name, word, static_cast<unsigned long long>(address), length, site);
    return line;
}

// The blank argument is padded to 22 and followed by one more blank. That makes 23 columns, as
// wide as "C=", a 20-character name and a blank, so the level stands where Block puts ALLOCATE.
std::string Level(const char* time, const char* level, const char* text) {
    char line[256];
    std::snprintf(line, sizeof line, "03/07/2015 %s  System Memory=1834M  %-22s %-8s %s\r\n", time,
                  " ", level, text);
    return line;
}

// Two runs in one file, a rollover, errors with their blocks, a late release, a double and a
// stray release, long context names, lines that cannot be read and lines ended by LF alone.
std::string HandWrittenLog() {
    std::string log;
    log += "a line before any banner\r\n";
    log += Banner("STARTUP", "09:00:00");
    log += Block("ALLOCATE", "09:00:00.100", "CDocument", 0x1000, 100, "doc.cpp, 154");
    log += Block("ALLOCATE", "09:00:00.110", "", 0x2000, 8, "a, b.cpp, 3");
    log += Block("ALLOCATE", "09:00:00.120", "CAVeryLongContextName23", 0x3000, 30, "x.cpp, 9");
    // The release of 0x1000 one millisecond later is the block line that belongs to this error. An
    // analysis that cuts between the two lines has to bring them together again.
    log += Level("09:00:00.200", "ERROR",
                 "Custom Memory Manager (Fixed-Size Pool):  Memory Corruption.");
    log += Block("RELEASE", "09:00:00.201", "CDocument", 0x1000, 100, "doc.cpp, 157");
    log += "\r\n";
    log += Level("09:00:00.300", "ERROR",
                 "Custom Memory Manager (Fixed Pool): Memory Allocation Failed.");
    // A failed allocation is logged with address 0, right after its error.
    log += Block("ALLOCATE", "09:00:00.301", "Viewer", 0, 5000, "big.cpp, 3");
    // Takes address 0x2000 while the unnamed block from 09:00:00.110 still holds it. That block's
    // own release comes one millisecond later, so it must not be charged to Viewer.
    log += Block("ALLOCATE", "09:00:00.400", "Viewer", 0x2000, 16, "late.cpp, 1");
    log += Block("RELEASE", "09:00:00.401", "", 0x2000, 0, "a, b.cpp, 4");
    // The second release of 0x1000, which was already released at 09:00:00.201. The next line
    // releases 0x9000, which nothing ever allocated.
    log += Block("RELEASE", "09:00:00.500", "CDocument", 0x1000, 0, "doc.cpp, 160");
    log += Block("RELEASE", "09:00:00.600", "Stray", 0x9000, 0, "stray.cpp, 2");
    log += "03/07/2015 09:00:00.650  System Memory=1834M  C=Viewer               RESIZE\r\n";
    log += Level("09:00:00.700", "INFO", "Allocated FixedSize Pool at address: 7f12ab340000");
    // A new run begins here although the one before never logged a SHUTDOWN.
    log += Banner("STARTUP", "23:59:59");
    log += Block("ALLOCATE", "23:59:59.900", "Viewer", 0x4000, 7, "late.cpp, 2");
    log +=
        "03/07/2015 23:59:59.950  System Memory=1834M  C=Viewer               ALLOCATE  "
        "addr=0x00005000, length=12       [lf.cpp, 5]\n";
    log += Banner("SHUTDOWN", "23:59:59");
    log += Banner("STARTUP", "23:59:59");
    // Stays allocated when the log ends, in a run without a SHUTDOWN.
    log += Block("ALLOCATE", "23:59:59.990", "CDocument", 0x1000, 64, "doc.cpp, 200");
    return log;
}

// Many lines of many contexts on reused addresses, three runs, now and then an error.
std::string GeneratedLog(size_t lines) {
    // The seed is fixed and the generator's sequence is set by the C++ standard, so a failure can
    // be repeated with the same numbers.
    std::mt19937 random(7);
    std::string log = Banner("STARTUP", "10:00:00");
    // Holds the addresses open to a later release. It may list an address twice, and it is not
    // emptied at a banner, so a release can also name a block from an earlier run.
    std::vector<uint64_t> live;
    char time[16];
    char name[24];
    char site[40];
    for (size_t i = 0; i < lines; ++i) {
        std::snprintf(time, sizeof time, "10:%02zu:%02zu.%03zu", i / 60000 % 60, i / 1000 % 60,
                      i % 1000);
        std::snprintf(name, sizeof name, "CContext%u", static_cast<unsigned>(random() % 9));
        std::snprintf(site, sizeof site, "src/f%u.cpp, %u", static_cast<unsigned>(random() % 5),
                      static_cast<unsigned>(random() % 40));
        // Out of 100 rolls, about 50 allocate, 47 release, and one each gives an error, a banner
        // and garbage. With nothing live, every roll allocates, which also keeps the modulo by
        // live.size() below from dividing by zero.
        const unsigned roll = random() % 100;
        if (roll < 50 || live.empty()) {
            // Only 500 addresses, 8 bytes apart, are drawn from, so thousands of lines are bound
            // to use them again.
            const uint64_t address = 0x10000 + 8 * (random() % 500);
            live.push_back(address);
            log += Block("ALLOCATE", time, name, address, static_cast<int>(random() % 5000), site);
        } else if (roll < 97) {
            const size_t index = random() % live.size();
            log += Block("RELEASE", time, name, live[index], 0, site);
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(index));
        } else if (roll < 98) {
            log +=
                Level(time, "ERROR", "Custom Memory Manager (Vari-Size Pool): Memory Corruption.");
        } else if (roll < 99) {
            log += Banner(i % 2 == 0 ? "SHUTDOWN" : "STARTUP", "10:00:00");
        } else {
            log += "garbage " + std::to_string(i) + "\r\n";
        }
    }
    return log;
}

// Every command in every format, as the program would print them, and the series the chart
// is drawn from (drawing it would only repeat the series, slowly).
std::string Answers(const LogAnalyzer& analysis) {
    // Everything goes into one string, so a single comparison covers all of it. The contexts are
    // numbered in the output, so a different numbering shows up as a difference too.
    std::ostringstream out;
    CommandOptions options;
    for (const OutputFormat format : {OutputFormat::Text, OutputFormat::Json, OutputFormat::Csv}) {
        options.format = format;
        RunSummary(analysis, options, out);
        RunLeaks(analysis, options, out);
        RunErrors(analysis, options, out);
    }
    const UsageSeries& usage = analysis.Usage();
    // Start and width are printed as well, because equal buckets could otherwise hide series laid
    // out on different time scales.
    out << "usage from " << usage.Start() << " by " << usage.Width() << "\n";
    for (uint32_t context = 0; context < analysis.Contexts().size(); ++context) {
        for (const UsageBucket& bucket : usage.Buckets(context)) {
            out << context << ": " << bucket.used << " " << bucket.first << " " << bucket.low << " "
                << bucket.high << " " << bucket.last << "\n";
        }
    }
    return out.str();
}

class ParallelReadTest : public ::testing::Test {
  protected:
    std::string Write(const std::string& name, const std::string& content) {
        const fs::path path = folder_.Path() / name;
        testing::WriteWholeFile(path, content);
        return path.string();
    }

    // Feeds all files, in the order given, to one analysis. With threads at 0 the files are read
    // line by line and chunkBytes plays no part in the comparison.
    std::string Read(const std::vector<std::string>& files, unsigned threads, size_t chunkBytes,
                     bool joinFiles = false) {
        LogAnalyzer::Options options;
        options.joinFiles = joinFiles;
        // Needed for Answers, which prints the usage series as well as the commands.
        options.collectUsage = true;
        options.parseThreads = threads;
        options.chunkBytes = chunkBytes;
        LogAnalyzer analysis(options);
        for (const std::string& file : files) {
            std::string error;
            EXPECT_TRUE(analysis.ReadFile(file, error)) << error;
        }
        // Comes after the last file and before any answer is taken, so that the results cover the
        // whole input.
        analysis.Finish();
        return Answers(analysis);
    }

    // The answers line by line, then in pieces of each size given.
    void ExpectSameAnswers(const std::vector<std::string>& files,
                           const std::vector<size_t>& chunkSizes, bool joinFiles = false) {
        const std::string expected = Read(files, 0, 0, joinFiles);
        // One worker already takes the route through pieces; three also let pieces be worked on at
        // the same time.
        for (const unsigned threads : {1u, 3u}) {
            for (const size_t chunkBytes : chunkSizes) {
                EXPECT_EQ(Read(files, threads, chunkBytes, joinFiles), expected)
                    << threads << " thread(s), pieces of " << chunkBytes << " bytes";
            }
        }
    }

    testing::TemporaryFolder folder_;
};

TEST_F(ParallelReadTest, HandWrittenLogWhereverThePiecesAreCut) {
    const std::string log = HandWrittenLog();
    // Pieces of one byte cut every line and every CR LF; the first CR LF is cut on its own by
    // a block that ends right after the CR.
    const size_t firstCr = log.find("\r\n");
    // The first line has 24 characters, so a piece of 25 bytes ends on its CR and the next begins
    // with the LF. The last two sizes put the whole log in one piece, once exactly and once with
    // room to spare.
    std::vector<size_t> sizes = {1, 2, 3, firstCr + 1, 64, 100, 181, log.size(), 1 << 20};
    // Twenty neighbouring sizes move the cuts along byte by byte, so they fall on many different
    // places within the lines.
    for (size_t size = 150; size < 170; ++size)
        sizes.push_back(size);
    ExpectSameAnswers({Write("whole.txt", log)}, sizes);
}

TEST_F(ParallelReadTest, LastLinesWithoutTheirLineEnd) {
    const std::string log = HandWrittenLog();
    const std::string lastAllocate =
        Block("ALLOCATE", "23:59:59.995", "Viewer", 0x6000, 1234, "z.cpp, 77");
    // The log itself ends with a line end, so each of these stands as a last line of its own.
    const std::vector<std::string> ends = {
        lastAllocate.substr(0, 100),                      // cut inside the length
        lastAllocate.substr(0, lastAllocate.size() - 1),  // only the LF is missing: whole
        lastAllocate.substr(0, lastAllocate.size() - 3),  // cut inside the site's line number
        "garbage without a line end",
        "\r",
        Banner("SHUTDOWN", "23:59:59").substr(0, 40),
    };
    for (size_t i = 0; i < ends.size(); ++i) {
        SCOPED_TRACE(ends[i]);
        const std::string content = log + ends[i];
        // The size one below the content's leaves the final byte alone in a second piece, and the
        // full size leaves no cut at all.
        ExpectSameAnswers({Write("cut" + std::to_string(i) + ".txt", content)},
                          {1, 7, 97, content.size() - 1, content.size(), 1 << 16});
    }
}

TEST_F(ParallelReadTest, GeneratedLogsInSeveralFiles) {
    // Both logs start from the same seed, so the second repeats the beginning of the first. The
    // same contexts, addresses and times therefore turn up again in the second file.
    const std::vector<std::string> files = {Write("day1.txt", GeneratedLog(4000)),
                                            Write("day2.txt", GeneratedLog(1500))};
    for (const bool joinFiles : {false, true}) {
        SCOPED_TRACE(joinFiles ? "joined" : "apart");
        ExpectSameAnswers(files, {1, 333, 4096, 65536}, joinFiles);
    }
}

TEST_F(ParallelReadTest, MissingFileReportsLikeTheLineReader) {
    const std::string missing = (folder_.Path() / "none.txt").string();
    std::string sequential;
    std::string parallel;
    // The third value picks the reader: 0 for line by line, 4 for pieces on worker threads.
    LogAnalyzer lineByLine({false, false, 0});
    LogAnalyzer inPieces({false, false, 4});
    EXPECT_FALSE(lineByLine.ReadFile(missing, sequential));
    EXPECT_FALSE(inPieces.ReadFile(missing, parallel));
    // The message must name the file, and the next check then demands the same text from both
    // readers.
    EXPECT_NE(sequential.find("none.txt: "), std::string::npos) << sequential;
    EXPECT_EQ(parallel, sequential);
}

}  // namespace
}  // namespace zindle::logtool
