#include "log/ContextNames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "FakeSystem.h"
#include "log/MemoryLog.h"
#include "settings/RegistryFormat.h"

namespace zindle {
namespace {

std::string ShortName(std::uint32_t id) {
    char buffer[kShortContextNameMax + 1];
    std::memset(buffer, '#', sizeof buffer);
    MemoryLog::GetShortContextName(id, buffer);
    return buffer;
}

std::string LongName(std::uint32_t id) {
    char buffer[kLongContextNameMax + 1];
    std::memset(buffer, '#', sizeof buffer);
    GetLongContextName(id, buffer);
    return buffer;
}

TEST(ContextNamesTest, FixedRowsAndFallback) {
    struct Case {
        std::uint32_t id;
        const char* shortForm;
        const char* longForm;
    };
    const Case cases[] = {
        {0, "Temp; 1", "Temp; 1"},
        {4, "Temp; 5", "Temp; 5"},
        {128, "UnknownMemory", "Unknown Memory"},
        {129, "AllMemory", "AllMemory"},
        {130, "ContextID_130", "ContextID_130"},
        {0x7FFFFFFFu, "ContextID_2147483647", "ContextID_2147483647"},
        {0x80000000u, "ContextID_-2147483648", "ContextID_-2147483648"},
        {0xFFFFFFFFu, "ContextID_-1", "ContextID_-1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ShortName(c.id), c.shortForm) << c.id;
        EXPECT_EQ(LongName(c.id), c.longForm) << c.id;
    }
}

// The groups between the fixed rows: modules alike in both forms, then object types whose
// long form adds what the memory is, then buffers whose short form abbreviates the pointer.
TEST(ContextNamesTest, EveryRowHasBothFormsWithinTheirLengths) {
    for (std::uint32_t id = 0; id < kContextCount; ++id) {
        const std::string shortForm = ShortName(id);
        const std::string longForm = LongName(id);
        EXPECT_FALSE(shortForm.empty()) << id;
        EXPECT_LE(shortForm.size(), static_cast<std::size_t>(kShortContextNameMax)) << id;
        EXPECT_LE(longForm.size(), static_cast<std::size_t>(kLongContextNameMax)) << id;
        EXPECT_EQ(shortForm.find("ContextID_"), std::string::npos) << id;
        if (id >= 5 && id < 25) {
            EXPECT_EQ(shortForm, longForm) << id;
        }
        if (id >= 25 && id < 117) {
            EXPECT_EQ(longForm.rfind(shortForm, 0), 0u) << id;
            EXPECT_TRUE(longForm.ends_with(" Object")) << id;
        }
        if (id >= 117 && id < 128) {
            EXPECT_NE(shortForm.find("Ptr"), std::string::npos) << id;
            EXPECT_TRUE(longForm.ends_with("Pointer")) << id;
        }
    }
}

// A host's source answers for the contexts it names; the table answers for the rest, and again
// for all once the source is removed.
TEST(ContextNamesTest, InstalledSourceNamesItsContextsAndLeavesTheOthers) {
    SetLongContextNameSource([](std::uint32_t id, char* buffer) {
        if (id != 9)
            return false;
        std::strcpy(buffer, "libexample.so.1");
        return true;
    });
    EXPECT_EQ(LongName(9), "libexample.so.1");
    EXPECT_EQ(LongName(10), "ColorServer");
    SetLongContextNameSource(nullptr);
    EXPECT_EQ(LongName(9), "VectorKit");
}

// The names a client's settings give: the log's entries and the report's names of a log
// started on them, and what the report shows when the client renames at run time.
class ClientContextNamesTest : public ::testing::Test {
  protected:
    void Start(const std::string& logNames, const std::string& reportNames = "") {
        std::string file = "REGEDIT4\r\n\r\n";
        file += "[HKEY_CURRENT_USER\\" + std::string(settings::kSettingsKeyPath) +
                "\\ContextNames]\r\n" + logNames;
        file += "[HKEY_CURRENT_USER\\" + std::string(settings::kSettingsKeyPath) +
                "\\ReportContextNames]\r\n" + reportNames;
        system_.WriteSettingsFile(file);
        log_.Initialize();
    }
    std::string LogName(std::uint32_t id) const { return log_.ContextNames[id]; }
    // The report's name, or "(none)" when the context has none.
    std::string ReportName(std::uint32_t id) const {
        char buffer[kLongContextNameMax + 1];
        std::memset(buffer, '#', sizeof buffer);
        if (!GetReportLongName(id, log_.ContextNames[id], buffer))
            return "(none)";
        return buffer;
    }

    testing::FakeSystem system_;
    MemoryLog log_;
};

TEST_F(ClientContextNamesTest, SettingsNameTheLogAndTheReport) {
    char builtIn44[kLongContextNameMax + 1];
    GetLongContextName(44, builtIn44);
    char builtIn46[kShortContextNameMax + 1];
    MemoryLog::GetShortContextName(46, builtIn46);
    Start(
        "\"40\"=\"Typeface\"\r\n\"41\"=\"ShapedRun\"\r\n\"3\"=\"Scratch\"\r\n"
        "\"42\"=\"ANameOfMoreThan23Characters\"\r\n\"46\"=\"" +
            std::string(builtIn46) + "\"\r\n",
        "\"41\"=\"Glyph Runs of the Layout\"\r\n\"50\"=\"Only In The Report\"\r\n"
        "\"43\"=\"A report name that is longer than 32\"\r\n");
    struct Case {
        std::uint32_t id;
        std::string logName;
        std::string reportName;
    };
    const Case cases[] = {
        {40, "Typeface", "Typeface"},                                // the log's name serves both
        {41, "ShapedRun", "Glyph Runs of the Layout"},               // a report name of its own
        {3, "Scratch", "Scratch"},                                   // below 7: shown once named
        {42, "ANameOfMoreThan23Charac", "ANameOfMoreThan23Charac"},  // cut to 23
        {43, LogName(43), "A report name that is longer tha"},       // cut to 32
        {50, LogName(50), "Only In The Report"},
        {44, LogName(44), builtIn44},  // unnamed: the built-in names
        {46, builtIn46, builtIn46},    // named as it was: that name in the report too
        {2, "", "(none)"},
        {128, "UnknownMemory", "Unknown Memory"},  // the library's own stay
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LogName(c.id), c.logName) << c.id;
        EXPECT_EQ(ReportName(c.id), c.reportName) << c.id;
    }
}

TEST_F(ClientContextNamesTest, ValuesThatNameNoContextAreSkipped) {
    Start(
        "\"40\"=dword:00000001\r\n"                       // not a string
        "\"41\"=\"\"\r\n"                                 // empty
        "\"42\"=\"Two\tWords\"\r\n"                       // a control character
        "\"128\"=\"Lost\"\r\n\"129\"=\"Everything\"\r\n"  // the library's own
        "\"040\"=\"Padded\"\r\n\"Fonts\"=\"NoNumber\"\r\n");
    char builtIn[kShortContextNameMax + 1];
    for (std::uint32_t id : {40u, 41u, 42u, 128u, 129u}) {
        MemoryLog::GetShortContextName(id, builtIn);
        EXPECT_EQ(LogName(id), builtIn) << id;
    }
    EXPECT_EQ(ReportName(129), "AllMemory");
}

TEST_F(ClientContextNamesTest, ARunTimeNameShowsInTheReportUnlessTheSettingsGaveOne) {
    Start("", "\"41\"=\"From The Settings\"\r\n");
    std::strcpy(log_.ContextNames[40], "Typeface");
    std::strcpy(log_.ContextNames[41], "ShapedRun");
    std::strcpy(log_.ContextNames[5], "Loader");
    EXPECT_EQ(ReportName(40), "Typeface");
    EXPECT_EQ(ReportName(41), "From The Settings");
    EXPECT_EQ(ReportName(5), "Loader");
    // An entry a client filled to the brim without its NUL is read within the entry.
    std::memset(log_.ContextNames[45], 'x', kContextNameSize);
    EXPECT_EQ(ReportName(45), std::string(kLongContextNameMax, 'x'));
}

TEST_F(ClientContextNamesTest, EachReadingForgetsTheLast) {
    Start("\"40\"=\"Typeface\"\r\n");
    ASSERT_EQ(LogName(40), "Typeface");
    system_.WriteSettings("");
    MemoryLog second;
    second.Initialize();
    char builtIn[kShortContextNameMax + 1];
    MemoryLog::GetShortContextName(40, builtIn);
    EXPECT_EQ(std::string(second.ContextNames[40]), builtIn);
}

}  // namespace
}  // namespace zindle
