// The tool on a log the library itself wrote: the demo host runs a workload in a folder of
// its own, and the counts it prints must be the counts the tool reads back.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "LogAnalyzer.h"
#include "support/TestSupport.h"

namespace zindle::logtool {
namespace {

namespace fs = std::filesystem;

// Goes to the demo as --threads and also into the expected number of leaks, so the two cannot
// drift apart.
constexpr int kThreads = 3;
// Each worker of the demo leaves this many blocks live on purpose.
constexpr uint64_t kBlocksLeftPerThread = 3;

// Returns standard output and stores the raw result of pclose, or -1 if the command did not start.
// That is a wait status and not an exit code, so callers compare it with 0 only.
std::string RunCommand(const std::string& command, int& status) {
    std::string output;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return output;
    }
    char buffer[4096];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, count);
    status = pclose(pipe);
    return output;
}

// The quotes hold the path together as one shell word, which the space in "Log Files" makes
// necessary. The path itself must contain no single quote.
std::string Quote(const fs::path& path) {
    // Appended piece by piece: GCC 12 takes the operator+ chain for an overlapping copy at -O2.
    std::string quoted = "'";
    quoted += path.string();
    quoted += '\'';
    return quoted;
}

class DemoLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path bin = testing::BinaryFolder();
        for (const char* name : {"zindle-demo", "libzindle.so", "zindle-log"}) {
            if (!fs::exists(bin / name))
                GTEST_SKIP() << name << " is not built in " << bin;
        }
        // The demo runs as a copy because its log is expected in "Log Files" beside the program:
        // the command does not change folder, and the build folder stays free of logs.
        for (const char* name : {"zindle-demo", "libzindle.so"}) {
            fs::copy_file(bin / name, folder_.Path() / name);
        }
        tool_ = bin / "zindle-log";
        int status = 0;
        // ZINDLE_REGISTRY is removed from the environment so that the caller's value cannot change
        // the run. Standard error is dropped, leaving only the demo's own report of its counts.
        demoOutput_ = RunCommand("env -u ZINDLE_REGISTRY " + Quote(folder_.Path() / "zindle-demo") +
                                     " --no-report --threads " + std::to_string(kThreads) +
                                     " --operations 3000 2>/dev/null",
                                 status);
        ASSERT_EQ(status, 0) << demoOutput_;
        for (const auto& entry : fs::directory_iterator(folder_.Path() / "Log Files")) {
            log_ = entry.path();
        }
        // An empty path means that the folder exists but holds no file.
        ASSERT_FALSE(log_.empty()) << "the demo wrote no log";
    }

    testing::TemporaryFolder folder_;
    fs::path tool_;
    fs::path log_;
    std::string demoOutput_;
};

TEST_F(DemoLogTest, CountsLeaksAndTheDamagedBlockMatchTheWorkload) {
    // The matches refer to characters inside demoOutput_, so that string must stay unchanged while
    // counts is in use.
    std::smatch counts;
    ASSERT_TRUE(std::regex_search(demoOutput_, counts,
                                  std::regex("made ([0-9]+) allocations and ([0-9]+) releases")))
        << demoOutput_;
    LogAnalyzer analyzer({});
    std::string error;
    ASSERT_TRUE(analyzer.ReadFile(log_.string(), error)) << error;
    // Finish comes after the last file and before any result is asked for.
    analyzer.Finish();

    // A line the library writes and the tool cannot read would show here, which keeps the writer
    // and the parser in step.
    EXPECT_EQ(analyzer.Problems().unparsable, 0u);
    ASSERT_EQ(analyzer.Runs().size(), 1u);
    const RunSummary& run = analyzer.Runs()[0];
    EXPECT_TRUE(run.hasStartupBanner);
    EXPECT_TRUE(run.endedByShutdown);
    // The demo's counts leave out the one block it damages on purpose (allocated, released).
    EXPECT_EQ(run.allocations, std::stoull(counts[1]) + 1);
    EXPECT_EQ(run.releases, std::stoull(counts[2]) + 1);
    // 3 threads with 3 blocks each make 9; the damaged block is released and so is not among them.
    EXPECT_EQ(run.leakedBlocks, kThreads * kBlocksLeftPerThread);
    EXPECT_TRUE(analyzer.UnmatchedReleases().empty());

    ASSERT_EQ(analyzer.Errors().size(), 1u);
    const ErrorRecord& damaged = analyzer.Errors()[0];
    EXPECT_EQ(damaged.kind, ErrorKind::Corruption);
    ASSERT_TRUE(damaged.allocation.found);
    EXPECT_EQ(damaged.allocation.length, 100u);
    // The block counts as live at the time of the error: the damage was found at its first
    // release, not at a second one.
    EXPECT_TRUE(damaged.allocation.live);
    EXPECT_NE(damaged.allocation.sourceFile.find("DemoMain.cpp"), std::string::npos);
}

TEST_F(DemoLogTest, ProgramAnswersEveryCommandAndDrawsTheChart) {
    // The chart goes to a folder named by the build and not to the temporary one, so it can still
    // be looked at after the test.
    const fs::path artefacts = ZINDLE_ARTEFACT_DIR;
    fs::create_directories(artefacts);
    const fs::path chart = artefacts / "zindle-log-plot";
    // An image left by an earlier run would otherwise pass the checks below even if this run drew
    // none. Removing a file that does not exist is no error.
    fs::remove(chart.string() + ".png");
    int status = 0;
    const std::string plot = RunCommand(
        Quote(tool_) + " plot --top 8 --output " + Quote(chart) + " " + Quote(log_), status);
    ASSERT_EQ(status, 0) << plot;
    const std::string png = testing::ReadWholeFile(chart.string() + ".png");
    ASSERT_GT(png.size(), 8u);
    // The eight bytes that begin every PNG file. The first escape ends at the P, since that is no
    // hexadecimal digit.
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    const std::string svg = testing::ReadWholeFile(chart.string() + ".svg");
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    EXPECT_NE(svg.find("Bytes in use"), std::string::npos);

    for (const char* command : {"summary", "leaks", "errors"}) {
        // Each option brings its own leading space, so the empty entry adds no argument and tests
        // the plain text output.
        for (const char* format : {"", " --json", " --csv"}) {
            const std::string output =
                RunCommand(Quote(tool_) + " " + command + format + " " + Quote(log_), status);
            EXPECT_EQ(status, 0) << command << format;
            EXPECT_FALSE(output.empty()) << command << format;
        }
    }
    const std::string errors = RunCommand(Quote(tool_) + " errors --csv " + Quote(log_), status);
    EXPECT_NE(errors.find("corruption,"), std::string::npos) << errors;
    // The commas on both sides make this the whole field with the damaged block's 100 bytes, not
    // part of a longer number.
    EXPECT_NE(errors.find(",100,"), std::string::npos) << errors;
}

}  // namespace
}  // namespace zindle::logtool
