// The log written in batches: the same bytes as line by line, far fewer writes, a batch out at
// the first line of a new second and whenever the file is closed or rolled over, and the
// signal handler's and the forked child's ways with what a batch holds.
#include "log/LogBatching.h"

#include <gtest/gtest.h>

#include <string>

#include "FakeSystem.h"
#include "log/MemoryLog.h"

namespace zindle {
namespace {

using testing::FakeSystem;
using testing::ReadWholeFile;

int writes = 0;

long long CountingWrite(platform::FileHandle file, const void* data, std::size_t length) {
    ++writes;
    return platform::native::WriteToFile(file, data, length);
}

class LogBatchingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        writes = 0;
        FakeSystem::State().write = CountingWrite;
        system_.WriteSettings("\"EnableLogging\"=dword:00000001\r\n");
    }
    void TearDown() override {
        WriteLogInBatches(false);
        FakeSystem::State().write = nullptr;
    }
    std::string LogText(const char* name = "ZindleLog_03_15_2024.txt") const {
        return ReadWholeFile(system_.LogFile(name));
    }

    // A run with every kind of line, a long one, and a rollover to the next UTC day.
    static void WriteRun(MemoryLog& log) {
        log.Initialize();
        for (int i = 0; i < 800; ++i)
            log.WriteContextLine(7, "ALLOCATE  addr=0x%08X, length=%-8u [%s, %d]", 0x1000u + i,
                                 static_cast<unsigned>(i), "file.c", -i);
        log.WriteInfoLine("pool created");
        log.WriteErrorLine(std::string(5000, 'e').c_str());
        FakeSystem::State().utc = FakeSystem::Time(2024, 3, 16, 0, 0, 1);
        FakeSystem::State().local = FakeSystem::Time(2024, 3, 16, 1, 0, 1, 5);
        log.WriteContextLine(8, "%s", "next day");
        log.CloseLogFile();
    }

    FakeSystem system_;
};

TEST_F(LogBatchingTest, SameBytesAsLineByLineInAFewWrites) {
    {
        MemoryLog log;
        WriteRun(log);
    }
    const int lineByLineWrites = writes;
    const std::string first = LogText();
    const std::string second = LogText("ZindleLog_03_16_2024.txt");
    std::filesystem::remove_all(system_.LogFolder());
    FakeSystem::State().utc = FakeSystem::Time(2024, 3, 15, 8, 5, 7, 42);
    FakeSystem::State().local = FakeSystem::Time(2024, 3, 15, 9, 5, 7, 42);
    writes = 0;

    WriteLogInBatches(true);
    {
        MemoryLog log;
        WriteRun(log);
    }
    EXPECT_EQ(LogText(), first);
    EXPECT_EQ(LogText("ZindleLog_03_16_2024.txt"), second);
    EXPECT_GT(lineByLineWrites, 800);
    // About 90 KB in batches of 64 KB, and the two closings.
    EXPECT_LE(writes, 5);
}

TEST_F(LogBatchingTest, ABatchWaitsUntilTheFirstLineOfANewSecond) {
    WriteLogInBatches(true);
    MemoryLog log;
    log.Initialize();
    log.WriteContextLine(7, "%s", "first");
    FakeSystem::State().local = FakeSystem::Time(2024, 3, 15, 9, 5, 8, 41);
    log.WriteContextLine(7, "%s", "999 ms later");
    EXPECT_EQ(LogText(), "");
    FakeSystem::State().local = FakeSystem::Time(2024, 3, 15, 9, 5, 8, 42);
    log.WriteContextLine(7, "%s", "a second later");
    const std::string text = LogText();
    EXPECT_NE(text.find("STARTUP"), std::string::npos);
    EXPECT_NE(text.find("a second later\r\n"), std::string::npos);
    EXPECT_EQ(writes, 1);
}

TEST_F(LogBatchingTest, ExplicitSignalAndChildWrites) {
    WriteLogInBatches(true);
    MemoryLog log;
    log.Initialize();
    log.WriteInfoLine("one");
    WriteLogBatch(log);
    EXPECT_NE(LogText().find("INFO     one\r\n"), std::string::npos);
    log.WriteInfoLine("two");
    WriteLogBatchFromSignal(log);
    EXPECT_NE(LogText().find("INFO     two\r\n"), std::string::npos);
    // A forked child drops its parent's lines; its own go on as usual.
    log.WriteInfoLine("the parent's");
    DiscardLogBatch();
    log.WriteInfoLine("the child's");
    log.CloseLogFile();
    const std::string text = LogText();
    EXPECT_EQ(text.find("the parent's"), std::string::npos);
    EXPECT_NE(text.find("INFO     the child's\r\n"), std::string::npos);
    EXPECT_EQ(text.rfind("SHUTDOWN"), text.find("SHUTDOWN"));
}

}  // namespace
}  // namespace zindle
