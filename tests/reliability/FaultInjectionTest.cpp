// Faults the system can hand the library, injected through the platform seam: each gives
// the one result it should (a null block, no manager, no log, a lost line, a zero memory
// figure) and nothing else breaks.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "frontend/MemoryManager.h"
#include "log/MemoryLog.h"
#include "platform/native.h"
#include "platform/testing.h"
#include "stress/LogLines.h"
#include "support/TestSupport.h"

namespace zindle {
namespace {

using testing::LogLineKind;
using testing::ParsedLog;
using testing::ParseLog;

// What the substitutes do; reset by each fixture.
struct Faults {
    std::string executable;
    int commits = 0;
    int failCommitAt = 0;  // 1-based call of CommitRegion that fails; 0 = none
    bool heapFails = false;
    bool folderFails = false;
    bool memoryFails = false;
    int writes = 0;
    int shortWriteAt = 0;                       // 1-based write that only gets half its bytes out
    std::optional<platform::SystemTime> clock;  // local and UTC alike; the system's when unset
};
Faults& State() {
    static Faults faults;
    return faults;
}

platform::Overrides FaultOverrides() {
    platform::Overrides overrides;
    overrides.hostExecutablePath = [](char* buffer, std::size_t capacity) {
        return testing::CopyExecutablePath(State().executable, buffer, capacity);
    };
    overrides.commitRegion = [](std::size_t size) -> void* {
        if (++State().commits == State().failCommitAt)
            return nullptr;
        return platform::native::CommitRegion(size);
    };
    overrides.createPrivateHeap = []() -> platform::PrivateHeap* {
        return State().heapFails ? nullptr : platform::native::CreatePrivateHeap();
    };
    overrides.createFolder = [](const char* path) {
        return !State().folderFails && platform::native::CreateFolder(path);
    };
    overrides.availablePhysicalMemory = [](std::uint64_t* bytes) {
        if (State().memoryFails)
            return false;
        return platform::native::AvailablePhysicalMemory(bytes);
    };
    overrides.localTime = [] { return State().clock.value_or(platform::native::LocalTime()); };
    overrides.utcTime = [] { return State().clock.value_or(platform::native::UtcTime()); };
    overrides.writeToFile = [](platform::FileHandle file, const void* data,
                               std::size_t length) -> long long {
        if (++State().writes == State().shortWriteAt) {
            const std::size_t half = length / 2;
            return platform::native::WriteToFile(file, data, half);
        }
        return platform::native::WriteToFile(file, data, length);
    };
    return overrides;
}

// A log beside a host executable in a temporary folder, a manager over it, and the faults.
class FaultFixture : public ::testing::Test {
  protected:
    FaultFixture() {
        State() = {};
        State().executable = (folder_.Path() / "host").string();
        overrides_.emplace(FaultOverrides());
    }
    ~FaultFixture() override {
        if (manager_ != nullptr)
            manager_->Destroy();
        log_.CloseLogFile();
    }

    // Opens the log (logging on) and creates a manager for `method` over it.
    MemoryManager* Start(std::int32_t method, bool logging = true) {
        log_.AllocationMode = method;
        log_.EnableLogging = logging;
        for (std::uint32_t id = kFirstNamedContext; id < kContextCount; ++id)
            MemoryLog::GetShortContextName(id, log_.ContextNames[id]);
        opened_ = log_.OpenLogFile();
        manager_ = MemoryManager::Create(log_);
        return manager_;
    }
    std::filesystem::path LogFolder() const { return folder_.Path() / "Log Files"; }
    std::string LogText() const {
        std::string text;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(LogFolder(), error))
            text += testing::ReadWholeFile(entry.path());
        return text;
    }
    StatisticsSnapshot Statistics(PoolStatistics* pools = nullptr) {
        StatisticsSnapshot snapshot;
        PoolStatistics ignored;
        manager_->TakeStatistics(snapshot, pools != nullptr ? *pools : ignored);
        return snapshot;
    }
    // A round of requests that must all succeed, released again.
    void ExpectStillWorking() {
        ASSERT_NE(manager_, nullptr);
        for (std::uint32_t size : {16u, 3000u, 6000u, 50000u}) {
            void* block = manager_->Allocate(size, 9, 0, "after.cpp", 1);
            ASSERT_NE(block, nullptr) << size;
            std::uint32_t known = 0;
            EXPECT_TRUE(manager_->QuerySize(block, &known));
            EXPECT_EQ(known, size);
            EXPECT_TRUE(manager_->Release(block, 9, 0, "after.cpp", 2)) << size;
        }
    }

    testing::TemporaryFolder folder_;
    std::optional<platform::ScopedOverridesForTesting> overrides_;
    MemoryLog log_;
    MemoryManager* manager_ = nullptr;
    bool opened_ = false;
};

// Requests in the order they need regions: a row that commits commits the next region.
struct CommitStep {
    std::uint32_t size;
    bool commits;
};
constexpr CommitStep kCommitSteps[] = {
    {100, true},     // the first fixed-size pool of its class
    {100, false},    // the same pool
    {6000, true},    // the first variable-size pool
    {50000, true},   // an extra-large item
    {3000, true},    // a fixed-size pool of another class
    {70000, false},  // variable-size band, served by the existing pool
    {300000, true},  // another extra-large item
};

TEST_F(FaultFixture, RegionCommitFailingAtEachCall) {
    int commitsInTable = 0;
    for (const auto& step : kCommitSteps)
        commitsInTable += step.commits ? 1 : 0;
    for (int failAt = 1; failAt <= commitsInTable; ++failAt) {
        SCOPED_TRACE("commit " + std::to_string(failAt) + " fails");
        {
            // A fresh log folder and manager each round.
            std::error_code ignored;
            std::filesystem::remove_all(LogFolder(), ignored);
            if (manager_ != nullptr)
                manager_->Destroy();
            log_.CloseLogFile();
            State().commits = 0;
            State().failCommitAt = failAt;
            ASSERT_NE(Start(kMethodCustom), nullptr);
        }
        std::vector<void*> blocks;
        int commitsSoFar = 0;
        std::uint64_t bytes = 0;
        for (const auto& step : kCommitSteps) {
            commitsSoFar += step.commits ? 1 : 0;
            void* block = manager_->Allocate(step.size, 20, 0, "fault.cpp", 7);
            bytes += step.size;
            const bool failing = step.commits && commitsSoFar == failAt;
            EXPECT_EQ(block == nullptr, failing) << step.size;
            if (block != nullptr)
                blocks.push_back(block);
        }
        // Counted whether or not they were served.
        const StatisticsSnapshot counted = Statistics();
        EXPECT_EQ(counted.contexts[20].allocationCount, std::size(kCommitSteps));
        EXPECT_EQ(counted.contexts[20].bytesAllocated, bytes);
        for (void* block : blocks)
            EXPECT_TRUE(manager_->Release(block, 20, 0, "fault.cpp", 8));
        State().failCommitAt = 0;
        ExpectStillWorking();
        PoolStatistics pools;
        Statistics(&pools);
        EXPECT_EQ(pools.kindTotals[kPoolFixed].poolCount, 0u);
        EXPECT_EQ(pools.kindTotals[kPoolVariable].poolCount, 0u);
        EXPECT_EQ(pools.kindTotals[kPoolExtraLarge].poolCount, 0u);

        log_.CloseLogFile();
        const ParsedLog log = ParseLog(LogText());
        EXPECT_TRUE(log.damaged.empty());
        int failedLines = 0;
        for (const auto& line : log.lines) {
            if (line.kind == LogLineKind::Error)
                ADD_FAILURE() << "error line: " << line.text;
            if (line.kind == LogLineKind::Context && line.address == 0)
                failedLines += 1;
        }
        EXPECT_EQ(failedLines, 1);
    }
}

TEST_F(FaultFixture, FailedCreationsLogTheirPoolCode) {
    State().failCommitAt = 1;
    ASSERT_NE(Start(kMethodCustom), nullptr);
    EXPECT_EQ(manager_->Allocate(100, 20, 0, nullptr, 0), nullptr);
    State().commits = 0;
    State().failCommitAt = 1;
    EXPECT_EQ(manager_->Allocate(50000, 20, 0, nullptr, 0), nullptr);
    log_.CloseLogFile();
    const std::string text = LogText();
    EXPECT_NE(text.find("ALLOCATE  addr=0x00000000, length=100      Pool=UK\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("INFO     Allocated XLSize Pool (single item) at address: 00000000, "
                        "and size: 50000\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("ALLOCATE  addr=0x00000000, length=50000    Pool=XL\r\n"),
              std::string::npos);
}

TEST_F(FaultFixture, PrivateHeapNotCreatable) {
    State().heapFails = true;
    EXPECT_EQ(Start(kMethodPrivateHeap), nullptr);
    // The other methods need no heap of their own.
    for (std::int32_t method : {kMethodCrtHeap, kMethodCustom}) {
        log_.CloseLogFile();
        manager_ = nullptr;
        ASSERT_NE(Start(method), nullptr) << method;
        ExpectStillWorking();
        manager_->Destroy();
        manager_ = nullptr;
    }
    State().heapFails = false;
    ASSERT_NE(Start(kMethodPrivateHeap), nullptr);
    ExpectStillWorking();
}

TEST_F(FaultFixture, LogFolderNotCreatable) {
    State().folderFails = true;
    ASSERT_NE(Start(kMethodCustom), nullptr);
    EXPECT_FALSE(opened_);
    EXPECT_EQ(log_.LogFile, platform::kInvalidFile);
    ExpectStillWorking();
    log_.WriteInfoLine("nowhere to go");
    log_.WriteErrorLine("nowhere to go");
    log_.CloseLogFile();
    EXPECT_FALSE(std::filesystem::exists(LogFolder()));
}

// The day's file held by another writer: the library gets no log, as a second writer does
// on the other system, and works on without it.
TEST_F(FaultFixture, LogFileHeldByAnotherWriter) {
    for (const bool otherProcess : {false, true}) {
        SCOPED_TRACE(otherProcess ? "another process" : "another descriptor");
        std::filesystem::create_directories(LogFolder());
        // Opening once, with nobody holding it, tells the file's name for the day.
        {
            MemoryLog probe;
            probe.EnableLogging = true;
            ASSERT_TRUE(probe.OpenLogFile());
            probe.CloseLogFile();
        }
        std::string day;
        for (const auto& entry : std::filesystem::directory_iterator(LogFolder()))
            day = entry.path().string();
        ASSERT_FALSE(day.empty());
        const std::uintmax_t sizeBefore = std::filesystem::file_size(day);

        int holder = -1;
        pid_t child = -1;
        int ready[2] = {-1, -1};
        int release[2] = {-1, -1};
        if (!otherProcess) {
            holder = open(day.c_str(), O_WRONLY | O_APPEND);
            ASSERT_GE(holder, 0);
            ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
        } else {
            ASSERT_EQ(pipe(ready), 0);
            ASSERT_EQ(pipe(release), 0);
            child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                const int fd = open(day.c_str(), O_WRONLY | O_APPEND);
                const char ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
                (void)!write(ready[1], &ok, 1);
                char done = 0;
                (void)!read(release[0], &done, 1);
                _exit(0);
            }
            char ok = 0;
            ASSERT_EQ(read(ready[0], &ok, 1), 1);
            ASSERT_EQ(ok, 1);
        }

        if (manager_ != nullptr)
            manager_->Destroy();
        manager_ = nullptr;
        ASSERT_NE(Start(kMethodCustom), nullptr);
        EXPECT_FALSE(opened_);
        EXPECT_EQ(log_.LogFile, platform::kInvalidFile);
        ExpectStillWorking();
        log_.CloseLogFile();
        EXPECT_EQ(std::filesystem::file_size(day), sizeBefore);  // nothing was written

        if (!otherProcess) {
            close(holder);
        } else {
            const char done = 1;
            ASSERT_EQ(write(release[1], &done, 1), 1);
            int status = 0;
            waitpid(child, &status, 0);
            for (int fd : {ready[0], ready[1], release[0], release[1]})
                close(fd);
        }
    }
}

// A write that gets only half its bytes out loses that line and no other.
// The next day's file is a FIFO: the rollover, with the log's lock held, must neither block on
// it nor write into it; logging ends.
TEST_F(FaultFixture, RolloverToAFifoEndsLoggingAtOnce) {
    platform::SystemTime day;
    day.year = 2024;
    day.month = 3;
    day.day = 15;
    State().clock = day;
    ASSERT_NE(Start(kMethodCustom), nullptr);
    ASSERT_TRUE(opened_);
    const auto next = LogFolder() / "ZindleLog_03_16_2024.txt";
    ASSERT_EQ(mkfifo(next.c_str(), 0600), 0);
    day.day = 16;
    State().clock = day;
    log_.WriteContextLine(7, "%s", "after midnight");
    EXPECT_EQ(log_.LogFile, platform::kInvalidFile);
    EXPECT_TRUE(std::filesystem::is_fifo(next));
    ExpectStillWorking();
}

TEST_F(FaultFixture, ShortWriteLosesOnlyItsLine) {
    State().shortWriteAt = 4;  // the banner, two lines, then this one
    ASSERT_NE(Start(kMethodCustom), nullptr);
    EXPECT_TRUE(opened_);
    for (int i = 0; i < 6; ++i)
        log_.WriteInfoLine(("line " + std::to_string(i)).c_str());
    ExpectStillWorking();
    log_.CloseLogFile();
    const ParsedLog log = ParseLog(LogText());
    // The half line runs into the next one: one damaged line, the rest whole.
    ASSERT_EQ(log.damaged.size(), 1u);
    EXPECT_EQ(log.damaged[0].rfind("line 2", 0), std::string::npos);
    std::vector<std::string> infos;
    for (const auto& line : log.lines) {
        if (line.kind == LogLineKind::Info && line.text.rfind("line ", 0) == 0)
            infos.push_back(line.text);
    }
    EXPECT_EQ(infos, (std::vector<std::string>{"line 0", "line 1", "line 4", "line 5"}));
}

TEST_F(FaultFixture, ShortBannerLeavesTheFileOpen) {
    State().shortWriteAt = 1;
    ASSERT_NE(Start(kMethodCustom), nullptr);
    EXPECT_FALSE(opened_);
    EXPECT_NE(log_.LogFile, platform::kInvalidFile);
    log_.WriteInfoLine("after the banner");
    log_.CloseLogFile();
    EXPECT_NE(LogText().find("INFO     after the banner\r\n"), std::string::npos);
}

// The file size limit cuts a write off part-way (SIGXFSZ ignored, so the write fails with
// EFBIG instead of killing the process): the lines before are whole, the writer goes on.
TEST_F(FaultFixture, FileSizeLimitCutsTheLogShort) {
    constexpr rlim_t kLimit = 4000;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit = {kLimit, kLimit};
        setrlimit(RLIMIT_FSIZE, &limit);
        MemoryLog log;
        log.EnableLogging = true;
        log.OpenLogFile();
        MemoryManager* manager = MemoryManager::Create(log);
        int failures = manager == nullptr ? 1 : 0;
        for (int i = 0; i < 100 && manager != nullptr; ++i) {
            log.WriteInfoLine(("line " + std::to_string(i)).c_str());
            void* block = manager->Allocate(64, 8, 0, "limit.cpp", i);
            failures += block == nullptr || !manager->Release(block, 8, 0, "limit.cpp", i) ? 1 : 0;
        }
        if (manager != nullptr)
            manager->Destroy();
        log.CloseLogFile();
        _exit(failures == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string text = LogText();
    EXPECT_EQ(text.size(), kLimit);
    const ParsedLog log = ParseLog(text);
    EXPECT_EQ(log.damaged.size(), 1u);  // the line the limit cut
    EXPECT_GT(log.lines.size(), 10u);
}

TEST_F(FaultFixture, MemoryFigureUnreadable) {
    State().memoryFails = true;
    ASSERT_NE(Start(kMethodCustom), nullptr);
    ExpectStillWorking();
    log_.WriteInfoLine("client");
    log_.CloseLogFile();
    const ParsedLog log = ParseLog(LogText());
    EXPECT_TRUE(log.damaged.empty());
    ASSERT_GT(log.lines.size(), 8u);
    for (const auto& line : log.lines)
        EXPECT_EQ(line.memory, 0u);
    EXPECT_NE(LogText().find("STARTUP: System Memory=0M\r\n"), std::string::npos);
    EXPECT_NE(LogText().find("SHUTDOWN: System Memory=0M\r\n"), std::string::npos);
}

}  // namespace
}  // namespace zindle
