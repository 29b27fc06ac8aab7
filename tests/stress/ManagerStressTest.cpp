// Many threads on one MemoryManager in each method: blocks released by other threads than
// their allocators, contents and guards checked at every release, and the statistics
// reconciled exactly against what the threads did; with logging on, every line of the log
// read back strictly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "frontend/MemoryManager.h"
#include "log/MemoryLog.h"
#include "platform/testing.h"
#include "stress/LogLines.h"
#include "stress/LogTally.h"
#include "stress/StressWorkload.h"
#include "support/TestSupport.h"

namespace zindle {
namespace {

using testing::StressOptions;
using testing::StressOutcome;

// Passes the workload's calls straight to one manager and one log, with no lock of its own, so
// calls from all the worker threads meet inside the manager. It holds references, so both must
// outlive it.
class ManagerTarget final : public testing::StressTarget {
  public:
    explicit ManagerTarget(MemoryManager& manager, MemoryLog& log) : manager_(manager), log_(log) {}
    void* Allocate(std::uint32_t size, std::int32_t context, const char* file,
                   std::int32_t line) override {
        return manager_.Allocate(size, context, 0, file, line);
    }
    bool Release(void* block, std::int32_t context, const char* file, std::int32_t line) override {
        return manager_.Release(block, context, 0, file, line);
    }
    bool Query(void* block, std::uint32_t* size) override {
        return manager_.QuerySize(block, size);
    }
    void Log(const char* text) override { log_.WriteInfoLine(text); }

  private:
    MemoryManager& manager_;
    MemoryLog& log_;
};

// The log beside a host executable in a temporary folder. The folder is on a memory file
// system when there is one: every line is flushed to the disk, and the test is about the
// lines, not the disk.
class LogBeside {
  public:
    // The path is stored before the overrides are installed, and the lambda, which captures
    // nothing, reads it back from the static string.
    LogBeside() {
        ExecutablePath() = (folder_.Path() / "host").string();
        platform::Overrides overrides;
        overrides.hostExecutablePath = [](char* buffer, std::size_t capacity) -> std::size_t {
            const std::string& path = ExecutablePath();
            // The terminating zero needs a place too: with a capacity of 10, a path of 9
            // characters is copied and 9 returned, while one of 10 copies nothing and returns 10.
            if (path.size() >= capacity)
                return capacity;
            path.copy(buffer, path.size());
            buffer[path.size()] = '\0';
            return path.size();
        };
        overrides_.emplace(overrides);
    }
    // Joins the files in whatever order the directory lists them. The iterator throws if "Log
    // Files" does not exist, so a log must have been opened first.
    std::string Text() const {
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(folder_.Path() / "Log Files"))
            text += testing::ReadWholeFile(entry.path());
        return text;
    }

  private:
    // One string serves every LogBeside in the process, so a second one alive at the same time
    // would redirect the first.
    static std::string& ExecutablePath() {
        static std::string path;
        return path;
    }
    struct Folder {
        Folder() {
            // The process id keeps test processes running side by side apart. Within one process
            // the name repeats, and the destructor's removal is what gives the next test an empty
            // folder.
            const char* memory = "/dev/shm";
            std::error_code error;
            if (std::filesystem::is_directory(memory, error)) {
                path =
                    std::filesystem::path(memory) / ("zindle-stress-" + std::to_string(getpid()));
                std::filesystem::create_directories(path);
            } else {
                path = std::filesystem::temp_directory_path() /
                       ("zindle-stress-" + std::to_string(getpid()));
                std::filesystem::create_directories(path);
            }
        }
        ~Folder() {
            // The overload that takes an error code is used so that a failed removal does not
            // throw out of a destructor.
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
        const std::filesystem::path& Path() const { return path; }
        std::filesystem::path path;
    } folder_;
    // Declared after folder_, so it is destroyed first, while the folder still exists. It is
    // optional because it can only be built once the constructor has set the path.
    std::optional<platform::ScopedOverridesForTesting> overrides_;
};

struct StressRun {
    StressOutcome outcome;
    StatisticsSnapshot statistics;
    PoolStatistics pools;
};

// Runs the whole life of one manager. The log's settings are made before Create receives the log,
// the statistics are taken after the workers have been joined but before Destroy ends the manager,
// and the log stays open until Destroy has returned.
StressRun RunOnManager(std::int32_t method, bool logging, const StressOptions& options) {
    MemoryLog log;
    log.AllocationMode = method;
    log.EnableLogging = logging;
    if (logging) {
        for (std::uint32_t id = kFirstNamedContext; id < kContextCount; ++id)
            MemoryLog::GetShortContextName(id, log.ContextNames[id]);
        EXPECT_TRUE(log.OpenLogFile());
    }
    MemoryManager* manager = MemoryManager::Create(log);
    EXPECT_NE(manager, nullptr);
    StressRun run;
    // EXPECT_NE records the failure but carries on, and the ASSERT_ forms cannot be used in a
    // function that returns a value, so null needs its own way out.
    if (manager == nullptr)
        return run;
    ManagerTarget target(*manager, log);
    run.outcome = testing::RunStress(target, options);
    manager->TakeStatistics(run.statistics, run.pools);
    manager->Destroy();
    log.CloseLogFile();
    return run;
}

// Bytes released as each method can know them: the pools exactly, the private heap only
// while logging asks it for the size, the run-time heap never.
bool KnowsReleasedBytes(std::int32_t method, bool logging) {
    return method == kMethodCustom || (method == kMethodPrivateHeap && logging);
}

// Compares the manager's counters with the workers' own tallies, context by context. Equality is
// exact, so a single lost or doubled count fails the test.
void ExpectReconciled(const StressRun& run, std::int32_t method, bool logging) {
    const StressOutcome& outcome = run.outcome;
    EXPECT_EQ(outcome.failures, 0u) << ::testing::PrintToString(outcome.problems);
    EXPECT_EQ(outcome.allocations, outcome.releases);
    // Workers hand on about half of their blocks, so a quarter leaves a wide margin: of 320000
    // releases some 160000 are expected and more than 80000 required. A run without releases fails
    // too, as 0 is not greater than 0.
    EXPECT_GT(outcome.crossThreadReleases, outcome.releases / 4);
    // Any method other than 0 and 1 is expected to be reported as kMethodCustom.
    EXPECT_EQ(run.statistics.method, method == 1 || method == 0 ? method : kMethodCustom);
    for (std::uint32_t c = 0; c < kContextCount; ++c) {
        const ContextStats& counted = run.statistics.contexts[c];
        // The same index is used for both arrays, so kContextCount must not exceed
        // kStressContexts.
        const testing::StressTally& done = outcome.tallies[c];
        EXPECT_EQ(counted.allocationCount, done.allocationCount) << "context " << c;
        EXPECT_EQ(counted.bytesAllocated, done.bytesAllocated) << "context " << c;
        EXPECT_EQ(counted.releaseCount, done.releaseCount) << "context " << c;
        EXPECT_EQ(counted.bytesReleased,
                  KnowsReleasedBytes(method, logging) ? done.bytesReleased : 0)
            << "context " << c;
    }
    // Every block came back, so no pool is left but the extra-large pool, empty.
    EXPECT_EQ(run.pools.kindTotals[kPoolFixed].poolCount, 0u);
    EXPECT_EQ(run.pools.kindTotals[kPoolVariable].poolCount, 0u);
    EXPECT_EQ(run.pools.kindTotals[kPoolExtraLarge].poolCount, 0u);
    EXPECT_EQ(run.pools.kindTotals[kPoolExtraLarge].regionSize, 0u);
}

// The parameter is the allocation method, and each test runs once for each value listed at the
// end.
class ManagerStress : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(ManagerStress, EightThreadsReconcileExactly) {
    StressOptions options;
    options.operationsPerThread = 40000;
    const StressRun run = RunOnManager(GetParam(), false, options);
    // The 8 is the thread count that StressOptions has by default, as the test does not set one.
    // Changing that default breaks this figure and the client line count below.
    EXPECT_EQ(run.outcome.allocations, 8u * 40000u);
    ExpectReconciled(run, GetParam(), false);
}

TEST_P(ManagerStress, EveryRequestHasOneWholeLogLine) {
    // Must come before the run, because the log is opened inside RunOnManager and has to find the
    // overridden path.
    LogBeside where;
    StressOptions options;
    options.operationsPerThread = 800;
    // Of 8 * 800 = 6400 requests about 128 are extra-large, enough for the check below that some
    // XLSize pool was allocated.
    options.extraLargePercent = 2;
    options.logLinesPerThread = 50;
    const std::int32_t method = GetParam();
    const StressRun run = RunOnManager(method, true, options);
    ExpectReconciled(run, method, true);

    const testing::ParsedLog log = testing::ParseLog(where.Text());
    // The message is evaluated only on failure, so front() is not called on an empty list. ASSERT
    // stops here because counts taken from damaged lines would mean nothing.
    ASSERT_TRUE(log.damaged.empty()) << log.damaged.size() << " damaged lines, the first:\n"
                                     << log.damaged.front();

    const testing::LogTally logged = testing::TallyStressLog(log);
    EXPECT_TRUE(logged.problems.empty()) << ::testing::PrintToString(logged.problems);
    EXPECT_EQ(logged.startups, 1);
    EXPECT_EQ(logged.shutdowns, 1);
    // The set holds each text once, so its size shows that none is missing, and the duplicate
    // count shows that none was written twice.
    EXPECT_EQ(logged.clientLines.size(), 8u * 50u);
    EXPECT_EQ(logged.duplicateClientLines, 0);
    EXPECT_EQ(logged.poolFields, method == kMethodCustom ? run.outcome.allocations : 0u);
    for (std::uint32_t c = 0; c < kContextCount; ++c) {
        const testing::StressTally& done = run.outcome.tallies[c];
        const testing::StressTally& seen = logged.contexts[c];
        EXPECT_EQ(seen.allocationCount, done.allocationCount) << "context " << c;
        EXPECT_EQ(seen.bytesAllocated, done.bytesAllocated) << "context " << c;
        EXPECT_EQ(seen.releaseCount, done.releaseCount) << "context " << c;
        EXPECT_EQ(seen.bytesReleased, KnowsReleasedBytes(method, true) ? done.bytesReleased : 0)
            << "context " << c;
    }
    // A copy, because operator[] inserts missing names and cannot be used on the const tally. A
    // name that was never logged therefore reads as 0.
    std::map<std::string, int> poolEvents = logged.poolEvents;
    if (method == kMethodCustom) {
        EXPECT_GT(poolEvents["Allocated FixedSize"], 0);
        EXPECT_EQ(poolEvents["Allocated FixedSize"], poolEvents["Released FixedSize"]);
        EXPECT_EQ(poolEvents["Allocated VariableSize"], poolEvents["Released VariableSize"]);
        EXPECT_GT(poolEvents["Allocated XLSize"], 0);
        EXPECT_EQ(poolEvents["Allocated XLSize"], poolEvents["Released XLSize"]);
    } else {
        EXPECT_TRUE(poolEvents.empty());
    }
}

// The lambda supplies the last part of each test's name, so method 0 appears as
// EveryMethod/ManagerStress.EightThreadsReconcileExactly/CrtHeap.
INSTANTIATE_TEST_SUITE_P(EveryMethod, ManagerStress, ::testing::Values(0, 1, 2),
                         [](const auto& info) {
                             return std::string(info.param == 0   ? "CrtHeap"
                                                : info.param == 1 ? "PrivateHeap"
                                                                  : "Custom");
                         });

}  // namespace
}  // namespace zindle
