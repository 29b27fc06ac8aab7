/*
 * Checks which fields of MemoryLog a registry store fills, and what RegistryKey records about each
 * open and query. A test sets up a FakeSystem, gives it registry text, creates a MemoryLog and
 * lets ReadSettings or Initialize read the store. The resulting fields are compared either with
 * literal expectations or, in the test driven by the settings table, with the default each row
 * states and then with a changed value. The fake system is set up before the reading, and each
 * case makes its own, so that no value carries over to the next.
 */
#include <gtest/gtest.h>

#include <string>

#include "FakeSystem.h"
#include "log/ContextNames.h"
#include "log/MemoryLog.h"
#include "log/RegistryKey.h"
#include "settings/RegistryFormat.h"
#include "settings/SettingsTable.h"

namespace zindle {
namespace {

using testing::FakeSystem;

// The initialisers are the expected defaults, so a case names only the fields it changes:
// {.allocationMode = 7} still expects IgnoreEmptyContexts and SuppressZeroedContexts to be on.
struct Settings {
    bool enableLogging = false;
    bool autoReport = false;
    std::int32_t allocationMode = 2;
    bool ignoreEmpty = true;
    bool suppressZeroed = true;
};

// Filled by position, so the order here must follow the members of Settings; two swapped flags
// would still compile.
Settings Read(const MemoryLog& log) {
    return {log.EnableLogging, log.AutoGenerateReportOnExit, log.AllocationMode,
            log.IgnoreEmptyContexts, log.SuppressZeroedContexts};
}

// EXPECT rather than ASSERT, so one run reports each field that differs; the label tells which
// case of the calling loop it was.
void ExpectSettings(const Settings& actual, const Settings& expected, const std::string& label) {
    EXPECT_EQ(actual.enableLogging, expected.enableLogging) << label;
    EXPECT_EQ(actual.autoReport, expected.autoReport) << label;
    EXPECT_EQ(actual.allocationMode, expected.allocationMode) << label;
    EXPECT_EQ(actual.ignoreEmpty, expected.ignoreEmpty) << label;
    EXPECT_EQ(actual.suppressZeroed, expected.suppressZeroed) << label;
}

TEST(ReadSettingsTest, ValuesOfTheConfigKey) {
    struct Case {
        const char* label;
        const char* values;
        Settings expected;
    };
    // A value counts only if it fits in four bytes, with the lowest byte first. "yes!" takes five
    // bytes with its NUL and leaves the default; "1" takes two, 0x31 and 0, and so reads as
    // non-zero. The bytes 01,01 give 1 + 256 = 257. The value 0x100 has a zero low byte, so a
    // reader that looked at one byte alone would call it off.
    const Case cases[] = {
        {"empty key", "", {}},
        {"any non-zero number is on",
         "\"EnableLogging\"=dword:00000100\r\n",
         {.enableLogging = true}},
        {"zero turns a filter off",
         "\"IgnoreEmptyContexts\"=dword:00000000\r\n",
         {.ignoreEmpty = false}},
        {"mode kept as read", "\"AllocationMode\"=dword:00000007\r\n", {.allocationMode = 7}},
        {"negative mode", "\"AllocationMode\"=dword:ffffffff\r\n", {.allocationMode = -1}},
        {"64-bit value ignored", "\"AllocationMode\"=hex(b):01,00,00,00,00,00,00,00\r\n", {}},
        {"long string ignored", "\"EnableLogging\"=\"yes!\"\r\n", {}},
        {"short string read as bytes", "\"EnableLogging\"=\"1\"\r\n", {.enableLogging = true}},
        // One NUL byte: the three bytes it leaves undefined read as zero.
        {"one-byte zero", "\"SuppressZeroedContexts\"=\"\"\r\n", {.suppressZeroed = false}},
        {"binary of two bytes", "\"AllocationMode\"=hex:01,01\r\n", {.allocationMode = 257}},
        {"all five",
         "\"EnableLogging\"=dword:1\r\n\"AutoGenerateReportOnExit\"=dword:2\r\n"
         "\"AllocationMode\"=dword:0\r\n\"IgnoreEmptyContexts\"=dword:0\r\n"
         "\"SuppressZeroedContexts\"=dword:0\r\n",
         {true, true, 0, false, false}},
        {"one bad value does not stop the others",
         "\"EnableLogging\"=hex:01,00,00,00,00\r\n\"AutoGenerateReportOnExit\"=dword:1\r\n",
         {.autoReport = true}},
    };
    for (const Case& c : cases) {
        FakeSystem system;
        // The cases hold value lines only; the header and the key are not part of them, unlike the
        // complete files given to WriteSettingsFile below.
        system.WriteSettings(c.values);
        MemoryLog log;
        log.ReadSettings();
        ExpectSettings(Read(log), c.expected, c.label);
        // This field has no place in Settings, so it is checked apart: it must stay off whatever
        // the values say.
        EXPECT_FALSE(log.ZeroFillAllocations) << c.label;
    }
}

TEST(ReadSettingsTest, MissingOrUnusableStoreKeepsDefaults) {
    // Each text that is present sets EnableLogging to 1, against a default of off, so a store read
    // by mistake would show in the comparison.
    const char* files[] = {
        nullptr,                                                    // no file
        "garbage\x01\x02\r\n\"EnableLogging\"=dword:00000001\r\n",  // no header
        "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Tarvik\\Vorpel\\Zindle\\Config]\r\n"
        "\"EnableLogging\"=dword:00000001\r\n",  // another root
        "REGEDIT4\r\n[HKEY_CURRENT_USER\\Software\\Tarvik\\Vorpel\\Zindle]\r\n"
        "\"EnableLogging\"=dword:00000001\r\n",  // the parent key
    };
    for (const char* file : files) {
        FakeSystem system;
        // The null entry writes nothing at all, which differs from writing an empty file.
        if (file != nullptr)
            system.WriteSettingsFile(file);
        MemoryLog log;
        // Initialize, not ReadSettings alone: with logging left off by the defaults, the start
        // must also open no log file.
        log.Initialize();
        ExpectSettings(Read(log), {}, file != nullptr ? file : "no file");
        EXPECT_EQ(log.LogFile, platform::kInvalidFile);
    }
}

// The test's own view of where each registry row of the settings table lands in the
// interface object, so that a row the reader skips or a default of its own shows.
struct Landing {
    // Rows are matched by address, so this must point at the very object that settings::kSettings
    // lists, not at a copy of it.
    const settings::SettingRow* row;
    std::uint32_t (*read)(const MemoryLog& log);
};
// All getters return the same unsigned type, so flags and the signed mode can be compared with the
// table's numbers in one way.
const Landing kLandings[] = {
    {&settings::kEnableLogging,
     [](const MemoryLog& l) -> std::uint32_t { return l.EnableLogging; }},
    {&settings::kAutoGenerateReportOnExit,
     [](const MemoryLog& l) -> std::uint32_t { return l.AutoGenerateReportOnExit; }},
    {&settings::kAllocationMode,
     [](const MemoryLog& l) { return static_cast<std::uint32_t>(l.AllocationMode); }},
    {&settings::kIgnoreEmptyContexts,
     [](const MemoryLog& l) -> std::uint32_t { return l.IgnoreEmptyContexts; }},
    {&settings::kSuppressZeroedContexts,
     [](const MemoryLog& l) -> std::uint32_t { return l.SuppressZeroedContexts; }},
};

// The name context 9 shows after a start on the settings: in the log, and in the report.
struct NamesLanding {
    const settings::SettingRow* row;
    std::string (*read)(const MemoryLog& log);
};
const NamesLanding kNamesLandings[] = {
    {&settings::kContextNames, [](const MemoryLog& l) { return std::string(l.ContextNames[9]); }},
    {&settings::kReportContextNames,
     [](const MemoryLog& l) {
         // One byte more than the longest name, for the terminating NUL. When GetReportLongName
         // returns false the getter gives an empty string, which fails the comparison with
         // "Named".
         char buffer[kLongContextNameMax + 1] = {};
         return GetReportLongName(9, l.ContextNames[9], buffer) ? std::string(buffer) : "";
     }},
};

TEST(ReadSettingsTest, EveryRegistryRowOfTheSettingsTableIsReadByItsNameOverItsDefault) {
    for (const settings::SettingRow* row : settings::kSettings) {
        // A row without a registry value has nothing to read from the store.
        if (row->registryValue == nullptr)
            continue;
        SCOPED_TRACE(row->registryValue);
        // A row of names is a key of its own below the settings key, with the context number as
        // the value's name, so it needs a store of another shape than a number does.
        if (row->type == settings::SettingType::Names) {
            const NamesLanding* landing = nullptr;
            for (const NamesLanding& candidate : kNamesLandings)
                landing = candidate.row == row ? &candidate : landing;
            // A names row added to the table without an entry in kNamesLandings stops the test
            // here, so the table cannot grow past what is checked.
            ASSERT_NE(landing, nullptr) << "a key of names this test does not know";
            FakeSystem system;
            // The section for the subkey follows the exported settings text, so "9" belongs to the
            // subkey and not to the settings key itself.
            system.WriteSettingsFile(settings::SettingsExportText("") + "[HKEY_CURRENT_USER\\" +
                                     settings::kSettingsKeyPath + "\\" + row->registryValue +
                                     "]\r\n\"9\"=\"Named\"\r\n");
            MemoryLog log;
            log.Initialize();
            EXPECT_EQ(landing->read(log), "Named");
            continue;
        }
        const Landing* landing = nullptr;
        for (const Landing& candidate : kLandings)
            landing = candidate.row == row ? &candidate : landing;
        ASSERT_NE(landing, nullptr) << "a registry value this test does not know";
        // A method row states its default through DefaultMethod and the other rows through
        // DefaultNumber; both become one unsigned number here.
        const std::uint32_t byDefault =
            row->type == settings::SettingType::Method
                ? static_cast<std::uint32_t>(settings::DefaultMethod(*row))
                : settings::DefaultNumber(*row);
        // A log that has read nothing must already hold the table's default, which ties the
        // initial field values to the table.
        EXPECT_EQ(landing->read(MemoryLog()), byDefault);
        // Another method, or the other state of a flag.
        const std::uint32_t other = byDefault == 0 ? 1 : 0;
        FakeSystem system;
        system.WriteSettings(settings::DwordLine(row->registryValue, other));
        MemoryLog log;
        log.ReadSettings();
        EXPECT_EQ(landing->read(log), other);
    }
}

TEST(RegistryKeyTest, RecordsEachResult) {
    FakeSystem system;
    system.WriteSettings("\"Dword\"=dword:01020304\r\n\"Qword\"=hex(b):1,2,3,4,5,6,7,8\r\n");
    // The root given here differs from the one passed to Open below; the key under the current
    // user opens all the same, so the argument of Open decides.
    RegistryKey key(platform::kHkeyLocalMachine);
    EXPECT_FALSE(key.Open(platform::kHkeyCurrentUser, "Software\\Missing"));
    EXPECT_EQ(key.LastResult, platform::kErrorFileNotFound);
    // A failed open still records the path it tried, while the handle stays null.
    EXPECT_EQ(key.Path, "Software\\Missing");
    EXPECT_EQ(key.Handle, nullptr);

    ASSERT_TRUE(key.Open(platform::kHkeyCurrentUser, "Software\\Tarvik\\Vorpel\\Zindle\\Config"));
    EXPECT_EQ(key.LastResult, platform::kErrorSuccess);
    // Opening a key reads no value, so type and size are zero until the first query.
    EXPECT_EQ(key.LastType, 0u);
    EXPECT_EQ(key.LastSize, 0u);

    // 99 is in neither stored value, so it shows whether a query wrote to its output.
    std::uint32_t value = 99;
    EXPECT_TRUE(key.QueryValue("dword", &value));  // names are case-insensitive
    EXPECT_EQ(value, 0x01020304u);
    EXPECT_EQ(key.LastType, platform::kRegistryTypeDword);
    EXPECT_EQ(key.LastSize, 4u);

    value = 99;
    // Eight bytes do not fit the four of the output. The query fails and leaves the output alone,
    // yet it records the type and the full size of the value it met.
    EXPECT_FALSE(key.QueryValue("Qword", &value));
    EXPECT_EQ(key.LastResult, platform::kErrorMoreData);
    EXPECT_EQ(key.LastType, platform::kRegistryTypeQword);
    EXPECT_EQ(key.LastSize, 8u);
    EXPECT_EQ(value, 99u);

    EXPECT_FALSE(key.QueryValue("Absent", &value));
    EXPECT_EQ(key.LastResult, platform::kErrorFileNotFound);
    EXPECT_EQ(value, 99u);
}

}  // namespace
}  // namespace zindle
