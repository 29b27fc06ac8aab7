/*
 * Checks which files the log's sweep removes, first as a bare date rule and then on real files.
 * The rule test hands SurvivesSweep made-up folder entries and a date for today. The others lay
 * out dated files before they start a MemoryLog, because the sweep runs when the log opens its
 * file, and then look at what is left. FakeSystem supplies the clock and the settings; the last
 * test also sets the process-wide log placement and clears it again.
 */
#include "log/LogSweep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "FakeSystem.h"
#include "log/LogPlacement.h"
#include "log/MemoryLog.h"

namespace zindle {
namespace {

using testing::FakeSystem;
namespace fs = std::filesystem;

// The cases differ by date alone, so all entries share one name.
platform::FolderEntry Written(int year, int month, int day) {
    platform::FolderEntry entry;
    entry.name = "f.txt";
    entry.year = static_cast<std::uint16_t>(year);
    entry.month = static_cast<std::uint16_t>(month);
    entry.day = static_cast<std::uint16_t>(day);
    return entry;
}

TEST(SurvivesSweepTest, KeepsFilesOfThisMonthAndLaterDaysOfTheLastOne) {
    struct Case {
        int today[3];
        int written[3];
        bool stays;
    };
    // A file of today's month stays, and one of the month before stays if its day is greater than
    // today's: on 15 March, 16 February stays and 15 February goes. In January the month before is
    // December of the previous year, and the same month of another year does not count as this
    // one.
    const Case cases[] = {
        {{2024, 3, 15}, {2024, 3, 1}, true},    {{2024, 3, 15}, {2024, 2, 16}, true},
        {{2024, 3, 15}, {2024, 2, 15}, false},  {{2024, 3, 15}, {2024, 1, 31}, false},
        {{2024, 3, 15}, {2023, 12, 31}, false}, {{2024, 3, 15}, {2023, 3, 20}, false},
        {{2024, 1, 10}, {2023, 12, 20}, true},  {{2024, 1, 10}, {2023, 12, 10}, false},
        {{2024, 1, 10}, {2023, 11, 30}, false}, {{2024, 1, 10}, {2024, 1, 1}, true},
        {{2024, 3, 31}, {2024, 2, 29}, false},  // no later day of February exists
    };
    for (const Case& c : cases) {
        const platform::SystemTime today = FakeSystem::Time(c.today[0], c.today[1], c.today[2]);
        EXPECT_EQ(SurvivesSweep(Written(c.written[0], c.written[1], c.written[2]), today), c.stays)
            << c.written[0] << "-" << c.written[1] << "-" << c.written[2] << " on " << c.today[0]
            << "-" << c.today[1] << "-" << c.today[2];
    }
}

void Touch(const fs::path& path, std::chrono::year_month_day date) {
    testing::WriteWholeFile(path, "x");
    // Noon UTC is twelve hours from either midnight, so the date still reads the same in a zone
    // less than twelve hours away.
    const std::chrono::sys_seconds noon = std::chrono::sys_days{date} + std::chrono::hours{12};
    fs::last_write_time(path, std::chrono::file_clock::from_sys(noon));
}

// Only the log's own day files go: a user's old text file beside the program stays.
TEST(SweepTest, OpeningTheLogDeletesOldLogsOfItsFolder) {
    using namespace std::chrono;
    FakeSystem system;  // today is 15 March 2024 (UTC)
    fs::create_directories(system.LogFolder());
    const fs::path folder = system.LogFolder();
    Touch(folder / "ZindleLog_02_16_2024.txt", 2024y / 2 / 16);
    Touch(folder / "ZindleLog_02_15_2024.txt", 2024y / 2 / 15);
    Touch(folder / "ZindleLog_12_31_2023.txt", 2023y / 12 / 31);
    Touch(folder / "notes.TXT", 2024y / 2 / 1);
    Touch(folder / "ZindleLog.txt.bak", 2023y / 1 / 1);
    Touch(folder / "keep.log", 2023y / 1 / 1);
    fs::create_directory(folder / "old.txt");  // a folder is not a file
    // The run-time on Windows cannot date a folder; a new one must stay all the same.
    std::error_code undated;
    // The error_code overload reports a failure instead of throwing, so the test goes on where the
    // folder cannot be dated.
    fs::last_write_time(folder / "old.txt",
                        file_clock::from_sys(sys_seconds{sys_days{2023y / 1 / 1}}), undated);

    system.WriteSettings("\"EnableLogging\"=dword:00000001\r\n");
    MemoryLog log;
    log.Initialize();
    log.CloseLogFile();

    EXPECT_TRUE(fs::exists(folder / "ZindleLog_02_16_2024.txt"));
    EXPECT_FALSE(fs::exists(folder / "ZindleLog_02_15_2024.txt"));
    EXPECT_FALSE(fs::exists(folder / "ZindleLog_12_31_2023.txt"));
    EXPECT_TRUE(fs::exists(folder / "notes.TXT"));
    EXPECT_TRUE(fs::exists(folder / "ZindleLog.txt.bak"));
    EXPECT_TRUE(fs::exists(folder / "keep.log"));
    EXPECT_TRUE(fs::exists(folder / "old.txt"));
    // Today's file shows that the log really opened, and with it that the sweep had its chance.
    EXPECT_TRUE(fs::exists(system.LogFile()));
}

// In a folder the host chose, other text files are not the log's: only old logs go.
TEST(SweepTest, InAFolderOfTheHostsOnlyOldLogsAreDeleted) {
    using namespace std::chrono;
    FakeSystem system;
    const fs::path folder = system.Root() / "chosen";
    fs::create_directories(folder);
    // Its tag differs from this run's `_88`, and the old log goes all the same.
    Touch(folder / "ZindleLog_12_31_2023_77.txt", 2023y / 12 / 31);
    Touch(folder / "notes.txt", 2023y / 12 / 31);
    Touch(folder / "zindle-report-77.txt", 2023y / 12 / 31);
    ASSERT_TRUE(SetLogPlacement(folder.string().c_str(), "_88"));
    system.WriteSettings("\"EnableLogging\"=dword:00000001\r\n");
    {
        MemoryLog log;
        log.Initialize();
        log.CloseLogFile();
    }
    // The placement outlives the log object, so it is cleared for the tests that follow.
    SetLogPlacement(nullptr, nullptr);
    EXPECT_FALSE(fs::exists(folder / "ZindleLog_12_31_2023_77.txt"));
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
    EXPECT_TRUE(fs::exists(folder / "zindle-report-77.txt"));
    EXPECT_TRUE(fs::exists(folder / "ZindleLog_03_15_2024_88.txt"));
}

}  // namespace
}  // namespace zindle
