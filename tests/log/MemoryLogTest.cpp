/*
 * Drives MemoryLog against a simulated system and compares the files it leaves, mostly byte for
 * byte, with text built by Banner, ContextLine and LevelLine. A test usually starts a log, writes
 * lines, closes it and reads the file back; changes to the clock, the memory figure or the failure
 * switches go through FakeSystem::State(). Two clocks matter: the local one names the file and
 * stamps the lines, while the UTC date decides when a context line rolls the file over. The log
 * placement is not part of that state, so a test that sets it must clear it itself.
 */
#include "log/MemoryLog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "FakeSystem.h"
#include "log/ContextNames.h"
#include "log/LogPlacement.h"

namespace zindle {
namespace {

using testing::FakeSystem;
using testing::ReadWholeFile;
using testing::WriteWholeFile;
namespace fs = std::filesystem;

// Opening and closing each write such a line, with the time to the second. The memory figure
// counts whole decimal millions: FakeSystem's 1234567890 bytes read as 1234M, the rest cut off.
std::string Banner(const char* event, const char* when = "03/15/2024 09:05:07",
                   const char* memory = "1234") {
    return std::string("********** Zindle Memory Log ") + when + " " + event +
           ": System Memory=" + memory + "M\r\n";
}

// The width is a minimum, as in printf: a longer text is kept whole and pushes what follows to the
// right.
std::string Padded(std::string text, std::size_t width) {
    if (text.size() < width)
        text.resize(width, ' ');
    return text;
}

// FakeSystem's initial local time and memory figure; a test that moves the local clock has to
// spell out its own prefix.
constexpr char kLinePrefix[] = "03/15/2024 09:05:07.042  System Memory=1234M  ";

std::string ContextLine(const std::string& name, const std::string& text) {
    // The inner parentheses make a std::string first; without them two plain character arrays
    // would be added, which does not compile.
    return kLinePrefix + ("C=" + Padded(name, 20)) + " " + text + "\r\n";
}

std::string LevelLine(const std::string& level, const std::string& text) {
    // The 22 blanks take the place of `C=` and the 20 columns of the name, so the level word lines
    // up with the text of context lines.
    return kLinePrefix + std::string(22, ' ') + " " + Padded(level, 8) + " " + text + "\r\n";
}

class MemoryLogTest : public ::testing::Test {
  protected:
    // Starts `log` as the library does, with logging switched on in the settings.
    void Start(MemoryLog& log) {
        // The settings must be in the store before Initialize, which reads them and opens the file
        // if logging is on.
        system_.WriteSettings("\"EnableLogging\"=dword:00000001\r\n");
        log.Initialize();
    }
    std::string LogText(const char* name = "ZindleLog_03_15_2024.txt") const {
        return ReadWholeFile(system_.LogFile(name));
    }

    // GoogleTest builds a new fixture for each test, and FakeSystem's constructor resets the
    // shared state, so no clock or failure setting carries over.
    FakeSystem system_;
};

// A host's placement: its folder in place of the one beside the executable, its tag after the
// date, and the usual place again once cleared. A folder too long for a path is refused.
TEST_F(MemoryLogTest, PlacementChoosesFolderAndNameTag) {
    const std::filesystem::path folder = system_.Root() / "elsewhere";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(SetLogPlacement(folder.string().c_str(), "_4242"));
    {
        MemoryLog log;
        Start(log);
        EXPECT_EQ(std::string(log.LogFilePath),
                  (folder / "ZindleLog_03_15_2024_4242.txt").string());
        EXPECT_TRUE(std::filesystem::exists(folder / "ZindleLog_03_15_2024_4242.txt"));
    }
    // The refused call must return false; the next one clears the placement set above, both for
    // the second log and for later tests.
    EXPECT_FALSE(SetLogPlacement(std::string(kMaxPath, 'x').c_str(), nullptr));
    ASSERT_TRUE(SetLogPlacement(nullptr, nullptr));
    MemoryLog log;
    Start(log);
    EXPECT_EQ(std::string(log.LogFilePath), system_.LogFile().string());
}

TEST_F(MemoryLogTest, ConstructionGivesDefaultsAndNoFile) {
    MemoryLog first;
    MemoryLog second;  // several objects in one process are independent
    // Both objects exist before either is looked at, so shared storage would show up here and in
    // the comparison of the LineText pointers below.
    for (const MemoryLog* log : {&first, &second}) {
        EXPECT_EQ(log->LogFile, platform::kInvalidFile);
        ASSERT_NE(log->LineText, nullptr);
        EXPECT_STREQ(log->LineText, "");
        EXPECT_EQ(log->LogFilePath[0], '\0');
        EXPECT_EQ(log->LogDate.year, 0);
        EXPECT_EQ(log->AllocationMode, 2);
        EXPECT_TRUE(log->IgnoreEmptyContexts);
        EXPECT_TRUE(log->SuppressZeroedContexts);
        EXPECT_FALSE(log->AutoGenerateReportOnExit);
        EXPECT_FALSE(log->ZeroFillAllocations);
        EXPECT_FALSE(log->EnableLogging);
        for (const auto& name : log->ContextNames)
            EXPECT_EQ(name[0], '\0');
    }
    EXPECT_NE(first.LineText, second.LineText);
}

TEST_F(MemoryLogTest, InitializeFillsNamesFromSevenUp) {
    MemoryLog log;
    log.Initialize();
    // Ids 0 to 6 have no name and stay empty even after Initialize.
    for (int id = 0; id < 7; ++id)
        EXPECT_STREQ(log.ContextNames[id], "") << id;
    // One more than the longest short name, for the terminating NUL.
    char expected[kShortContextNameMax + 1];
    MemoryLog::GetShortContextName(7, expected);
    EXPECT_STREQ(log.ContextNames[7], expected);
    EXPECT_STREQ(log.ContextNames[128], "UnknownMemory");
    EXPECT_STREQ(log.ContextNames[129], "AllMemory");
}

TEST_F(MemoryLogTest, LoggingOffCreatesNothing) {
    MemoryLog log;
    // Without settings logging stays off, so each call below must return quietly: no folder, no
    // handle, and no debugger message, since a log that is switched off is not a failure.
    log.Initialize();  // no settings file
    EXPECT_FALSE(log.OpenLogFile());
    log.WriteInfoLine("text");
    log.WriteContextLine(7, "%s", "text");
    log.CloseLogFile();
    EXPECT_EQ(log.LogFile, platform::kInvalidFile);
    EXPECT_FALSE(fs::exists(system_.LogFolder()));
    EXPECT_EQ(FakeSystem::State().debugOutput, "");
}

TEST_F(MemoryLogTest, EveryKindOfLineHasItsExactLayout) {
    MemoryLog log;
    Start(log);
    ASSERT_NE(log.LogFile, platform::kInvalidFile);
    EXPECT_EQ(std::string(log.LogFilePath), system_.LogFile().string());
    EXPECT_EQ(log.LogDate.day, 15);
    // The file name carries the local date, but LogDate keeps UTC: local 09:05 is 08:05 here.
    EXPECT_EQ(log.LogDate.hour, 8);  // the UTC time of the opening

    log.WriteContextLine(7, "%s", "ALLOCATE");
    // Id 3 has no name, yet the line is written, with 20 blanks in the name's place.
    log.WriteContextLine(3, "%s", "unnamed");
    // Three characters over the 20 columns: the name must appear uncut and its text start three
    // columns later. The check keeps the case meaningful should the name table change.
    ASSERT_EQ(std::strlen(log.ContextNames[36]), 23u);
    log.WriteContextLine(36, "%s", "long name");
    log.WriteInfoLine("pool created");
    log.WriteErrorLine("Memory Corruption.");
    // The interface object's LineText holds the last line written.
    EXPECT_EQ(std::string(log.LineText), LevelLine("ERROR", "Memory Corruption."));
    log.CloseLogFile();
    EXPECT_EQ(log.LogFile, platform::kInvalidFile);

    EXPECT_EQ(LogText(), Banner("STARTUP") +                          //
                             ContextLine("TypeEngine", "ALLOCATE") +  //
                             ContextLine("", "unnamed") +             //
                             ContextLine("CParagraphStyleOverride", "long name") +
                             LevelLine("INFO", "pool created") +         //
                             LevelLine("ERROR", "Memory Corruption.") +  //
                             Banner("SHUTDOWN"));
    // The level word starts where a context line's text does.
    EXPECT_EQ(LevelLine("INFO", "x").find("INFO"), ContextLine("", "x").rfind('x'));
}

TEST_F(MemoryLogTest, ClientTextsAreWrittenVerbatimWhateverTheirLength) {
    MemoryLog log;
    Start(log);
    const std::string directives = "100%s %d %n %%";
    std::string huge(1 << 20, 'q');
    // A leading percent sign would show if the text were taken for a format instead of an
    // argument.
    huge[0] = '%';
    log.WriteInfoLine(directives.c_str());
    log.WriteContextLine(7, "%s", huge.c_str());
    // A null text gives the same line as an empty one: prefix, level word and line end.
    log.WriteInfoLine(nullptr);
    log.WriteErrorLine("");
    log.CloseLogFile();
    EXPECT_EQ(LogText(), Banner("STARTUP") + LevelLine("INFO", directives) +
                             ContextLine("TypeEngine", huge) + LevelLine("INFO", "") +
                             LevelLine("ERROR", "") + Banner("SHUTDOWN"));
}

// Callers' texts and names never end a line or start one: their control characters are
// escaped, the library's own format text (the line end included) is not, and backslashes
// and bytes from 0x80 up stay as they are.
TEST_F(MemoryLogTest, ControlCharactersOfCallersTextsAreEscaped) {
    MemoryLog log;
    Start(log);
    log.WriteInfoLine("a\r\nb\x01\tc\x7f \\ \xC3\xA9");
    log.WriteErrorLine("\x1b[31m");
    // Set after Start, because Initialize fills the names and would overwrite it.
    std::strcpy(log.ContextNames[8], "two\nlines");
    // `%-8u` turns 5 into the digit and seven blanks, and the format's own blank makes eight
    // before the bracket. The line break inside the string argument is escaped, so `ERROR x`
    // cannot begin a line of its own.
    log.WriteContextLine(8, "ALLOCATE  length=%-8u [%s, %d]", 5u, "f\r\nERROR x", 3);
    log.CloseLogFile();
    EXPECT_EQ(LogText(),
              Banner("STARTUP") + LevelLine("INFO", "a\\r\\nb\\x01\\tc\\x7f \\ \xC3\xA9") +
                  LevelLine("ERROR", "\\x1b[31m") +
                  ContextLine("two\\nlines", "ALLOCATE  length=5        [f\\r\\nERROR x, 3]") +
                  Banner("SHUTDOWN"));
}

TEST_F(MemoryLogTest, ContextLinesWithoutFormatOrWithUnknownIdWriteNothing) {
    MemoryLog log;
    Start(log);
    // A new UTC day would roll the file over on any line that is written.
    FakeSystem::State().utc = FakeSystem::Time(2024, 3, 16, 0, 0, 1);
    const std::string empty;
    const char* none = empty.empty() ? nullptr : "x";
    log.WriteContextLine(7, none);
    log.WriteContextLine(7, empty.c_str());
    // The names end at id 129, so 130 is the first unknown id; the next call tries the largest
    // 32-bit value.
    log.WriteContextLine(130, "%s", "text");
    log.WriteContextLine(0xFFFFFFFFu, "%s", "text");
    // The one open is Start's: the calls were dropped before the date was compared, so neither the
    // file nor LogDate moved on.
    EXPECT_EQ(FakeSystem::State().opens, 1);
    EXPECT_EQ(log.LogDate.day, 15);
    EXPECT_EQ(LogText(), Banner("STARTUP"));
}

// The second run appends to the first run's file. Each run closes its log before the next begins,
// since a file still open for writing would refuse the second opening.
TEST_F(MemoryLogTest, TwoRunsOnOneDayShareTheFile) {
    for (int run = 0; run < 2; ++run) {
        MemoryLog log;
        Start(log);
        log.WriteContextLine(7, "%s", "run");
        log.CloseLogFile();
    }
    const std::string run =
        Banner("STARTUP") + ContextLine("TypeEngine", "run") + Banner("SHUTDOWN");
    EXPECT_EQ(LogText(), run + run);
}

TEST_F(MemoryLogTest, NewUtcDateRollsOverAtTheNextContextLine) {
    MemoryLog log;
    Start(log);
    auto& state = FakeSystem::State();
    // Both clocks move to the 16th: UTC triggers the rollover, and the local date gives the new
    // file its name.
    state.utc = FakeSystem::Time(2024, 3, 16, 0, 0, 1);
    state.local = FakeSystem::Time(2024, 3, 16, 1, 0, 1, 5);
    log.WriteInfoLine("before");  // information lines never check the date
    log.WriteContextLine(7, "%s", "after");
    log.CloseLogFile();

    // The information line still lands in the old file, under the new time. That file ends without
    // a SHUTDOWN banner, while the new one begins with STARTUP.
    EXPECT_EQ(LogText(), Banner("STARTUP") + "03/16/2024 01:00:01.005  System Memory=1234M  " +
                             std::string(22, ' ') + " INFO     before\r\n");
    EXPECT_EQ(LogText("ZindleLog_03_16_2024.txt"),
              Banner("STARTUP", "03/16/2024 01:00:01") +
                  "03/16/2024 01:00:01.005  System Memory=1234M  C=TypeEngine           after\r\n" +
                  Banner("SHUTDOWN", "03/16/2024 01:00:01"));
    EXPECT_EQ(log.LogDate.day, 16);
}

TEST_F(MemoryLogTest, RolloverOnTheSameLocalDayReopensTheSameFile) {
    MemoryLog log;
    Start(log);
    // UTC is past midnight but the local date is still the 15th, so the rollover computes the same
    // file name and appends a second STARTUP banner to it.
    FakeSystem::State().utc = FakeSystem::Time(2024, 3, 16, 0, 0, 1);  // local date unchanged
    log.WriteContextLine(7, "%s", "line");
    log.CloseLogFile();
    EXPECT_EQ(LogText(), Banner("STARTUP") + Banner("STARTUP") + ContextLine("TypeEngine", "line") +
                             Banner("SHUTDOWN"));
}

TEST_F(MemoryLogTest, FailedReopenAtRolloverEndsLogging) {
    MemoryLog log;
    Start(log);
    auto& state = FakeSystem::State();
    // Start made the first open, so the one at the rollover is the second and fails.
    state.failOpensFrom = 2;
    state.utc = FakeSystem::Time(2024, 3, 16);
    log.WriteContextLine(7, "%s", "lost");
    EXPECT_EQ(log.LogFile, platform::kInvalidFile);
    // Opening would work again from here; that the count stays at 2 shows that the log does not
    // try.
    state.failOpensFrom = 0;
    log.WriteContextLine(7, "%s", "lost too");
    log.WriteInfoLine("lost as well");
    log.CloseLogFile();
    EXPECT_EQ(state.opens, 2);
    EXPECT_EQ(LogText(), Banner("STARTUP"));
    // Said once, with the file it could not open.
    EXPECT_EQ(state.debugOutput,
              "Zindle: logging is on, but the memory log cannot be opened: " +
                  system_.LogFile().string() +
                  " cannot be opened for writing (no right to, not a plain file, or another "
                  "process writes it)\n");
}

TEST_F(MemoryLogTest, SecondWriterOfTheFileGetsNoLog) {
    MemoryLog first;
    MemoryLog second;
    Start(first);
    // The first log still holds the file, so this opening fails, and the second object then drops
    // its lines without disturbing the first.
    Start(second);
    EXPECT_NE(first.LogFile, platform::kInvalidFile);
    EXPECT_EQ(second.LogFile, platform::kInvalidFile);
    second.WriteInfoLine("second");
    first.WriteInfoLine("first");
    first.CloseLogFile();
    EXPECT_EQ(LogText(), Banner("STARTUP") + LevelLine("INFO", "first") + Banner("SHUTDOWN"));
    EXPECT_NE(FakeSystem::State().debugOutput.find(system_.LogFile().string() + " cannot be"),
              std::string::npos);
}

TEST_F(MemoryLogTest, AFolderThatCannotBeMadeIsNamed) {
    // A file where the folder should be, inside a folder that does not exist.
    FakeSystem::State().executable = (system_.Root() / "gone" / "host").string();
    MemoryLog log;
    Start(log);
    EXPECT_EQ(log.LogFile, platform::kInvalidFile);
    // With the parent folder absent the log folder cannot be made, and the message names that
    // folder instead of a log file.
    EXPECT_EQ(FakeSystem::State().debugOutput,
              "Zindle: logging is on, but the memory log cannot be opened: the folder " +
                  (system_.Root() / "gone" / "Log Files").string() + " cannot be created\n");
}

TEST_F(MemoryLogTest, DestroyingAnOpenLogReleasesTheFile) {
    {
        MemoryLog first;
        Start(first);
        ASSERT_NE(first.LogFile, platform::kInvalidFile);
    }
    // There was no CloseLogFile above. A handle left behind by the destroyed object would make
    // this opening fail, as it does for a second writer.
    MemoryLog second;
    Start(second);
    EXPECT_NE(second.LogFile, platform::kInvalidFile);
}

TEST_F(MemoryLogTest, UnknownMemoryFigureIsZero) {
    // The query now reports failure; the banners must show 0M and logging must go on.
    FakeSystem::State().memoryFails = true;
    MemoryLog log;
    Start(log);
    log.CloseLogFile();
    EXPECT_EQ(LogText(), Banner("STARTUP", "03/15/2024 09:05:07", "0") +
                             Banner("SHUTDOWN", "03/15/2024 09:05:07", "0"));
}

TEST_F(MemoryLogTest, FailedOrShortBannerWriteKeepsTheFileOpen) {
    struct Case {
        long long (*write)(platform::FileHandle, const void*, std::size_t);
        // The expected result of OpenLogFile, not the state of the handle: after a failed banner
        // write it returns false, though the file is open.
        bool opened;
    };
    // In turn: a write that fails, one that reports a byte too few, and the real one.
    const Case cases[] = {
        {[](platform::FileHandle, const void*, std::size_t) -> long long { return -1; }, false},
        {[](platform::FileHandle, const void*, std::size_t length) {
             return static_cast<long long>(length) - 1;
         },
         false},
        {nullptr, true},
    };
    for (const Case& c : cases) {
        FakeSystem::State().write = c.write;
        MemoryLog log;
        system_.WriteSettings("\"EnableLogging\"=dword:00000001\r\n");
        // ReadSettings and OpenLogFile are called directly instead of through Initialize, so that
        // the result of the opening can be checked.
        log.ReadSettings();
        EXPECT_EQ(log.OpenLogFile(), c.opened);
        EXPECT_NE(log.LogFile, platform::kInvalidFile);
        FakeSystem::State().write = nullptr;
        log.WriteInfoLine("next");  // only the failed write is lost
        log.CloseLogFile();
        EXPECT_NE(LogText().find(LevelLine("INFO", "next")), std::string::npos);
        // Each case starts with no file; it can go now because the log has closed it.
        fs::remove(system_.LogFile());
    }
}

TEST_F(MemoryLogTest, FailedLineWriteLosesThatLineOnly) {
    MemoryLog log;
    Start(log);
    // Installed after Start, so the STARTUP banner is already in the file and only the next line
    // is lost.
    FakeSystem::State().write = [](platform::FileHandle, const void*, std::size_t) -> long long {
        return -1;
    };
    log.WriteInfoLine("lost");
    FakeSystem::State().write = nullptr;
    log.WriteInfoLine("kept");
    log.CloseLogFile();
    EXPECT_EQ(LogText(), Banner("STARTUP") + LevelLine("INFO", "kept") + Banner("SHUTDOWN"));
}

// No path of the log may exceed 259 characters; one that would is not cut short.
TEST_F(MemoryLogTest, PathsTooLongForTheBufferGiveNoLog) {
    struct Case {
        std::size_t folderLength;  // of ".../Log Files/" with its separator
        bool folderCreated;
    };
    // The folder length counts its last separator. At 255 the five characters of `*.txt` give 260,
    // over the limit of 259; at 254 they give exactly 259, but the 24 of
    // `ZindleLog_03_15_2024.txt` give 278.
    const Case cases[] = {
        {255, false},  // "*.txt" after it would not fit
        {254, true},   // the sweep fits, the file name does not
    };
    for (const Case& c : cases) {
        const std::string sep(1, platform::kPathSeparator);
        const std::string root = system_.Root().string() + sep;
        const std::size_t fixed = root.size() + std::strlen("/Log Files/");
        // The subtraction below is unsigned and would wrap if the temporary folder's own path were
        // already too long.
        ASSERT_LT(fixed, c.folderLength);
        std::string deep = root;
        // Fills the missing length with folder names of at most 200 characters, since file systems
        // commonly limit a single name to 255. Separators count too: 205 left gives 200 letters, a
        // separator and 4 letters.
        for (std::size_t left = c.folderLength - fixed; left > 0;) {
            const std::size_t part = std::min<std::size_t>(left, 200);
            deep += std::string(part, 'd');
            left -= part;
            if (left > 0) {
                deep += sep;
                --left;
            }
        }
        // deep + "/x" names the executable; its folder must exist for the log folder.
        fs::create_directories(deep);
        FakeSystem::State().executable = deep + sep + "x";
        const std::string logFolder = deep + sep + "Log Files";
        ASSERT_EQ(logFolder.size() + 1, c.folderLength);

        MemoryLog log;
        Start(log);
        EXPECT_EQ(log.LogFile, platform::kInvalidFile);
        // The path stays empty instead of holding a shortened one, which would name some other
        // file.
        EXPECT_EQ(log.LogFilePath[0], '\0');
        EXPECT_EQ(fs::exists(logFolder), c.folderCreated);
        if (c.folderCreated) {
            EXPECT_TRUE(fs::is_empty(logFolder));
        }
    }
}

// A path of 300 characters does not fit the path buffer, so the log's folder is unknown and no
// open is even attempted.
TEST_F(MemoryLogTest, ExecutablePathThatDoesNotFitGivesNoLog) {
    FakeSystem::State().executable = std::string(300, 'x');
    MemoryLog log;
    Start(log);
    EXPECT_EQ(log.LogFile, platform::kInvalidFile);
    EXPECT_EQ(FakeSystem::State().opens, 0);
}

}  // namespace
}  // namespace zindle

namespace zindle {
namespace {

// Clients may write the names through the interface object; one without its NUL is written
// up to the end of its entry and no further.
TEST_F(MemoryLogTest, NameWithoutTerminatorStaysInItsEntry) {
    MemoryLog log;
    Start(log);
    // Fills the whole entry and leaves no NUL. As 129 is the last id, reading on would run past
    // the end of the name table.
    std::memset(log.ContextNames[129], 'n', kContextNameSize);
    log.WriteContextLine(129, "%s", "text");
    log.CloseLogFile();
    EXPECT_EQ(LogText(), Banner("STARTUP") +
                             ContextLine(std::string(kContextNameSize, 'n'), "text") +
                             Banner("SHUTDOWN"));
}

}  // namespace
}  // namespace zindle
