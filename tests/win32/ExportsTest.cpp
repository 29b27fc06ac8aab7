// The library as a Windows client sees it: loaded by LoadLibraryA, its exports bound by
// ordinal, its settings from the registry, its log beside the host program and its
// diagnostics on the debugger channel.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "Win32TestSupport.h"
#include "support/TestSupport.h"

namespace zindle::win32test {
namespace {

using zindle::testing::ReadWholeFile;

TEST(Win32ExportsTest, OrdinalsOneToSixAreTheSixNamedExports) {
    // Declared before the library in each test, so the settings are in place when it loads and are
    // destroyed after it.
    ScopedSettings settings;
    LoadedLibrary library;
    ASSERT_TRUE(library.Loaded());
    const HMODULE module = GetModuleHandleA("Zindle.dll");
    const char* const names[] = {"ZindleGetInterface", "ZindleAllocate", "ZindleRelease",
                                 "ZindleQuery",        "ZindleLog",      "ZindleReport"};
    for (int ordinal = 1; ordinal <= 6; ++ordinal) {
        SCOPED_TRACE(names[ordinal - 1]);
        EXPECT_NE(library.ByOrdinal(ordinal), nullptr);
        EXPECT_EQ(library.ByOrdinal(ordinal), GetProcAddress(module, names[ordinal - 1]));
    }
    // A null seventh ordinal shows that the numbering stops at six.
    EXPECT_EQ(library.ByOrdinal(7), nullptr);
    // 32-bit stdcall decoration appends the size of the arguments, and five of 4 bytes make @20.
    // Clients look the export up by its plain name, so the decorated one must not appear.
    EXPECT_EQ(GetProcAddress(module, "ZindleAllocate@20"), nullptr);
}

// Every method serves, measures and releases through the stdcall exports, and a second
// release of the same block fails with its debugger message.
class Win32MethodTest : public ::testing::TestWithParam<int> {};

// Runs once per allocation mode. The four sizes go from a single byte to 300000, and each block
// must report exactly the size asked for, not a rounded one.
TEST_P(Win32MethodTest, AllocateQueryReleaseThroughTheExports) {
    ScopedSettings settings;
    // The mode has to be stored before the load, because the settings are read then.
    settings.SetDword("AllocationMode", static_cast<std::uint32_t>(GetParam()));
    LoadedLibrary library;
    ASSERT_TRUE(library.Loaded());
    EXPECT_EQ(library.getInterface()->AllocationMode, GetParam());

    DebugMessages messages;
    for (const std::uint32_t size : {1u, 3000u, 6000u, 300000u}) {
        SCOPED_TRACE(size);
        auto* block = static_cast<unsigned char*>(library.allocate(size, 42, 0, "Client.cpp", 7));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 8, 0u);
        // Writing both ends shows that the full length is usable. For size 1 they are the same
        // byte.
        block[0] = 1;
        block[size - 1] = 2;
        std::uint32_t known = 0;
        EXPECT_TRUE(library.query(block, &known));
        EXPECT_EQ(known, size);
        EXPECT_TRUE(library.release(block, 42, 0, "Client.cpp", 9));
    }
    // Successful calls must leave the debugger channel silent.
    EXPECT_TRUE(messages.Take().empty());

    // Context 131 lies past the last named index, 129, yet the calls succeed and the message below
    // shows the number as the caller gave it.
    void* block = library.allocate(64, 131, 0, "Client.cpp", 7);
    ASSERT_TRUE(library.release(block, 131, 0, "Client.cpp", 9));
    if (GetParam() == 2) {
        // A pool knows its freed slots; the system heaps may not survive the test of it.
        EXPECT_FALSE(library.release(block, 131, 0, "Client.cpp", 9));
        char expected[128];
        std::snprintf(expected, sizeof expected,
                      "Client.cpp(9) : Zindle failed to release memory %p for ContextID 131\n",
                      block);
        EXPECT_EQ(messages.Take(), std::vector<std::string>{expected});
    }
}

// Modes 0 and 1 skip the second release; mode 2 makes it.
INSTANTIATE_TEST_SUITE_P(Methods, Win32MethodTest, ::testing::Values(0, 1, 2));

TEST(Win32ExportsTest, FailuresAndNoOpsSendTheirDebuggerMessagesOnly) {
    ScopedSettings settings;
    LoadedLibrary library;
    ASSERT_TRUE(library.Loaded());
    DebugMessages messages;

    // A zero size yields null, releasing null counts as success and querying null as failure, all
    // three without a message.
    EXPECT_EQ(library.allocate(0, 5, 0, "Client.cpp", 3), nullptr);
    EXPECT_TRUE(library.release(nullptr, 5, 0, "Client.cpp", 4));
    std::uint32_t size = 77;
    EXPECT_FALSE(library.query(nullptr, &size));
    EXPECT_TRUE(messages.Take().empty());

    // Two thousand million bytes cannot be had in a 32-bit process.
    EXPECT_EQ(library.allocate(2000000000u, 140, 0, nullptr, 12), nullptr);
    EXPECT_EQ(messages.Take(),
              std::vector<std::string>{".\\Export(35) : Zindle failed to allocate 2000000000 bytes "
                                       "of memory for ContextID 140\n"});
}

// Nothing is stored, so these are the values the library falls back on. A change of default has to
// be made here and in the rows of kSettingsCases that expect it.
TEST(Win32ExportsTest, InterfaceObjectHoldsDefaultsAndNamesAndStaysPut) {
    ScopedSettings settings;
    LoadedLibrary library;
    ASSERT_TRUE(library.Loaded());
    const ZindleInterface* face = library.getInterface();
    // Repeated calls must return the same object, so a client may keep the pointer while the
    // library stays loaded.
    EXPECT_EQ(face, library.getInterface());
    EXPECT_EQ(face->AllocationMode, 2);
    EXPECT_FALSE(face->EnableLogging);
    EXPECT_TRUE(face->IgnoreEmptyContexts);
    EXPECT_TRUE(face->SuppressZeroedContexts);
    EXPECT_FALSE(face->AutoGenerateReportOnExit);
    EXPECT_FALSE(face->ZeroFillAllocations);
    EXPECT_EQ(face->LogFile, INVALID_HANDLE_VALUE);
    // A context without a name has an empty string, not a null pointer.
    EXPECT_STREQ(face->ContextNames[6], "");
    EXPECT_STREQ(face->ContextNames[128], "UnknownMemory");
    EXPECT_STREQ(face->ContextNames[129], "AllMemory");
}

// One row: `write` stores a value before the load, and the other members are what the interface
// object must then show. It is a plain function pointer, so the lambdas in the table cannot
// capture.
struct SettingsCase {
    const char* name;
    void (*write)(ScopedSettings& settings);
    int mode;
    bool logging;
    bool ignoreEmpty;
};

// Each row changes one value and expects defaults elsewhere: mode 2, logging off, empty contexts
// ignored. 256 has a zero low byte, so it would read as off if cut to one byte. Mode 7 is outside
// the 0 to 2 tested above and must still come through. The qword has the wrong type, so the mode
// stays 2.
const SettingsCase kSettingsCases[] = {
    {"AnyNonZeroTurnsLoggingOn", [](ScopedSettings& s) { s.SetDword("EnableLogging", 256); }, 2,
     true, true},
    {"ModeIsStoredUnchanged", [](ScopedSettings& s) { s.SetDword("AllocationMode", 7); }, 7, false,
     true},
    {"QwordModeIsIgnored", [](ScopedSettings& s) { s.SetQword("AllocationMode", 1); }, 2, false,
     true},
    {"ZeroTurnsAFilterOff", [](ScopedSettings& s) { s.SetDword("IgnoreEmptyContexts", 0); }, 2,
     false, false},
};

class Win32SettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(Win32SettingsTest, RegistryValuesReachTheInterfaceObject) {
    ScopedSettings settings;
    GetParam().write(settings);
    LoadedLibrary library;
    ASSERT_TRUE(library.Loaded());
    const ZindleInterface* face = library.getInterface();
    EXPECT_EQ(face->AllocationMode, GetParam().mode);
    EXPECT_EQ(face->EnableLogging, GetParam().logging);
    EXPECT_EQ(face->IgnoreEmptyContexts, GetParam().ignoreEmpty);
}

// The row's name becomes part of the test name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Values, Win32SettingsTest, ::testing::ValuesIn(kSettingsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The day's log beside this program: the run's lines in order, each ended by CR LF, and the
// settings read afresh at each load.
TEST(Win32ExportsTest, LogBesideTheHostHoldsTheRunsLines) {
    const std::filesystem::path folder = ProgramFolder() / "Log Files";
    std::error_code ignored;
    // Lines of earlier runs would upset the exact line count below, so the folder is removed
    // first.
    std::filesystem::remove_all(folder, ignored);
    {
        // The inner scope ends the library's life before the file is read; otherwise the SHUTDOWN
        // banner would be absent.
        ScopedSettings settings;
        settings.SetDword("EnableLogging", 1);
        LoadedLibrary library;
        ASSERT_TRUE(library.Loaded());
        ASSERT_NE(library.getInterface()->LogFile, INVALID_HANDLE_VALUE);
        void* block = library.allocate(3000, 42, 0, "Client.cpp", 7);
        library.log("hello from the client");
        library.release(block, 42, 0, "Client.cpp", 9);
        const std::string path = library.getInterface()->LogFilePath;
        EXPECT_EQ(std::filesystem::path(path).parent_path(), folder);
    }
    SYSTEMTIME today;
    GetLocalTime(&today);
    char name[64];
    // The name carries the local date as month, day and year, padded with zeros.
    std::snprintf(name, sizeof name, "ZindleLog_%02d_%02d_%04d.txt", today.wMonth, today.wDay,
                  today.wYear);
    const std::string log = ReadWholeFile(folder / name);
    const std::string stamp = R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3}  System Memory=\d+M  )";
    const std::string banner = R"(\*{10} Zindle Memory Log \d\d/\d\d/\d{4} \d\d:\d\d:\d\d )";
    // The 22 blanks and the one before INFO are as wide as "C=CKerningTable" with its 8 blanks, 23
    // characters, so INFO starts in the same column as ALLOCATE.
    const std::string info = stamp + std::string(22, ' ') + " INFO     ";
    // The order matters: the pool's own lines come before the ALLOCATE and RELEASE lines of the
    // block that caused them. Context 42 appears under its name, CKerningTable.
    const std::vector<std::string> expected = {
        banner + R"(STARTUP: System Memory=\d+M)",
        info + "Allocated FixedSize Pool .*",
        stamp + R"(C=CKerningTable        ALLOCATE  addr=0x[0-9A-F]{8}, length=3000     )" +
            R"(Pool=FS \[Client\.cpp, 7\])",
        info + "hello from the client",
        info + "Released FixedSize Pool .*",
        stamp + R"(C=CKerningTable        RELEASE   addr=0x[0-9A-F]{8}, length=3000 +)" +
            R"(\[Client\.cpp, 9\])",
        banner + R"(SHUTDOWN: System Memory=\d+M)",
    };
    std::vector<std::string> lines;
    // Splits at CR LF, stepping over both characters. A last line without them finds no end and
    // fails the test, while an empty log gives no lines and fails at the count.
    for (std::size_t start = 0; start < log.size();) {
        const std::size_t end = log.find("\r\n", start);
        ASSERT_NE(end, std::string::npos) << "every line ends in CR LF";
        lines.push_back(log.substr(start, end - start));
        start = end + 2;
    }
    // This has to stop the test on a mismatch, since the loop below indexes `expected` by line
    // number.
    ASSERT_EQ(lines.size(), expected.size()) << log;
    for (std::size_t at = 0; at < lines.size(); ++at) {
        // regex_match must cover the whole line, so stray text at either end fails too.
        EXPECT_TRUE(std::regex_match(lines[at], std::regex(expected[at]))) << lines[at];
    }

    // Logging off at the next load: the file is left as it was.
    {
        ScopedSettings settings;
        LoadedLibrary library;
        ASSERT_TRUE(library.Loaded());
        EXPECT_EQ(library.getInterface()->LogFile, INVALID_HANDLE_VALUE);
    }
    // Comparing the whole content shows that the second load added nothing, not even a banner.
    EXPECT_EQ(ReadWholeFile(folder / name), log);
}

}  // namespace
}  // namespace zindle::win32test
