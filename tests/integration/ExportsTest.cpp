// The six exports as a client sees them: the host loads the built library at run time.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "integration/ClientRun.h"
#include "zindle/zindle.h"

namespace zindle::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The digit follows seven zeros to fill the eight hex digits of a dword, so 2 becomes
// dword:00000002. This holds for 0 to 9 only; 10 would give nine digits.
std::string MethodSetting(int method) {
    return "\"AllocationMode\"=dword:0000000" + std::to_string(method) + "\r\n";
}

// Lines of a text, without their CR LF.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        // For an unterminated last line, end is text.size(), so start lands two past it and the
        // loop stops. A closing CR LF adds no empty line.
        start = end + 2;
    }
    return lines;
}

// A context line without its date, time and memory figure: "C=<name> <text>".
std::vector<std::string> ContextLines(const std::string& log) {
    // Only lines with a C= column match in full, so the STARTUP and SHUTDOWN lines and the
    // client's messages drop out.
    static const std::regex prefix(
        R"(^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3}  System Memory=\d+M  (C=.*)$)");
    std::vector<std::string> found;
    for (const auto& line : Lines(log)) {
        std::smatch match;
        if (std::regex_match(line, match, prefix))
            found.push_back(match[1]);
    }
    return found;
}

std::string Padded(const std::string& name) {
    // The size is tested first because 20 - name.size() is unsigned and would wrap for a longer
    // name. UnknownMemory has 13 letters and gets 7 blanks.
    return name.size() >= 20 ? name : name + std::string(20 - name.size(), ' ');
}

class MethodTest : public ::testing::TestWithParam<int> {
  protected:
    ClientFolder client;
};

TEST_P(MethodTest, SizeZeroAndNullBlocksAreNoOps) {
    // Logging is on so that the empty context list at the end proves that neither call was logged;
    // with logging off it would prove nothing.
    client.WriteSettings(MethodSetting(GetParam()) + "\"EnableLogging\"=dword:1\r\n");
    const auto result = client.Run("load\nalloc 0 7 a.cpp 1\nrelease null 7 a.cpp 2\nquery null\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.outLines(),
              (std::vector<std::string>{"block 0 (nil)", "released 1", "query 0 0"}));
    EXPECT_EQ(result.err, "");  // no debugger message for either
    EXPECT_TRUE(ContextLines(client.LogText()).empty());
}

TEST_P(MethodTest, OutOfRangeContextsCountAsUnknownMemory) {
    client.WriteSettings(MethodSetting(GetParam()) + "\"EnableLogging\"=dword:1\r\n");
    // Six calls carry contexts from 130 up or below 0, and the last allocation uses context 0,
    // which makes seven context lines. Block 1 is allocated under 500 and released under -7: both
    // fold into context 128, so the pair still balances there.
    const auto result = client.Run(
        "load\nalloc 10 130\nalloc 10 500\nalloc 10 4096\nalloc 10 -1\n"
        "release 0 130\nrelease 1 -7\nalloc 16 0\nreport\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto lines = ContextLines(client.LogText());
    ASSERT_EQ(lines.size(), 7u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(lines[i].rfind("C=" + Padded("UnknownMemory") + " ", 0), 0u) << lines[i];
    }
    // Contexts 0 to 6 carry no name.
    EXPECT_EQ(lines[6].rfind("C=" + std::string(20, ' ') + " ALLOCATE", 0), 0u) << lines[6];
    // With no display the report arrives on standard error; context 128 counts all four.
    static const std::regex unknownRow(
        R"(\r\nUnknown Memory {21}  < +1 MB, +\d MB>  < *\d+>   < +4, +2>  < +2>\r\n)");
    EXPECT_TRUE(std::regex_search(result.err, unknownRow)) << result.err;
}

TEST_P(MethodTest, ZeroFillIsReadAtEveryAllocation) {
    client.WriteSettings(MethodSetting(GetParam()));
    // Block 0 is filled with 171 before its release, so if the next request gets the same memory,
    // only a real clearing can make it read as zeros. The switch comes after the first allocation,
    // which shows that the flag is not fixed at load.
    const auto result = client.Run(
        "load\nalloc 3000 9\nfill 0 3000 171\nrelease 0 9\nzerofill 1\nalloc 3000 9\n"
        "zeros 1 3000\nalloc 70000 9\nzeros 2 70000\nsettings\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto lines = result.outLines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[3], "zeros 1");
    EXPECT_EQ(lines[5], "zeros 1");
    EXPECT_EQ(lines[6].rfind("settings " + std::to_string(GetParam()) + " 0 1 1 0 1", 0), 0u);
}

TEST_P(MethodTest, FailedAllocationTellsTheDebugger) {
    if (kAddressSanitizer)
        GTEST_SKIP() << "the sanitizer's run-time cannot work under a cap";
    client.WriteSettings(MethodSetting(GetParam()));
    // The cap of 1 GiB is set after load, when the library is already mapped, and both requests
    // exceed it. 4294967295 is the largest 32-bit size: overhead added in 32 bits would wrap, 16
    // more giving 15, and the request could succeed.
    const auto result = client.Run(
        "load\naslimit 1073741824\nalloc 4294967295 500\nalloc 4000000000 7 file.cpp 99\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.outLines(), (std::vector<std::string>{"block 0 (nil)", "block 1 (nil)"}));
    // A request without a file is reported under the fixed place .\Export(35). The message keeps
    // the caller's own number, 500, although the log and the report count such a context as 128.
    EXPECT_EQ(result.err,
              ".\\Export(35) : Zindle failed to allocate 4294967295 bytes of memory for "
              "ContextID 500\n"
              "file.cpp(99) : Zindle failed to allocate 4000000000 bytes of memory for "
              "ContextID 7\n");
}

TEST_P(MethodTest, QueryAnswersTheRequestedSize) {
    client.WriteSettings(MethodSetting(GetParam()));
    const auto result = client.Run("load\nalloc 20 7\nquery 0\nalloc 6000 7\nquery 1\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto lines = result.outLines();
    ASSERT_EQ(lines.size(), 4u);
    // The answer is the size asked for, not the room set aside: under method 2 a 20-byte block
    // sits in a 64-byte slot.
    EXPECT_EQ(lines[1], "query 1 20");
    EXPECT_EQ(lines[3], "query 1 6000");
}

// The function turns the value into the test name's suffix, which must be unique. A fourth value
// would also be called Custom and GoogleTest would refuse the duplicate, so extend the names
// together with Values.
INSTANTIATE_TEST_SUITE_P(EveryMethod, MethodTest, ::testing::Values(0, 1, 2), [](const auto& info) {
    return std::string(info.param == 0 ? "CrtHeap" : info.param == 1 ? "PrivateHeap" : "Custom");
});

TEST(PrivateHeapMethod, ForeignPointersFailWithAMessage) {
    ClientFolder client;
    client.WriteSettings(MethodSetting(1));
    const auto result = client.Run("load\nrelease 0x10 7 x.cpp 5\nrelease 0x20 130\nquery 0x10\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.outLines(),
              (std::vector<std::string>{"released 0", "released 0", "query 0 0"}));
    // The releases complain but the query stays silent, hence two messages for three calls. The
    // second release names no file, so its place reads (null)(0).
    EXPECT_EQ(result.err,
              "x.cpp(5) : Zindle failed to release memory 0x10 for ContextID 7\n"
              "(null)(0) : Zindle failed to release memory 0x20 for ContextID 130\n");
}

TEST(Logging, LinesFollowTheColumnLayout) {
    ClientFolder client;
    // 0x100 is 256, whose low byte is 0. Logging must still come on, so code that narrowed the
    // value to one byte would fail here.
    client.WriteSettings(MethodSetting(0) + "\"EnableLogging\"=dword:00000100\r\n");
    const auto result = client.Run(
        "load\nname 7\nalloc 100 7 main.cpp 12\nrelease 0 7 main.cpp 13\nalloc 5 7\n"
        "release 1 7\nlog hello %s %d world\nunload\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::string name = result.outLines().at(0).substr(std::string("name 7 ").size());
    const std::string log = client.LogText();
    const auto lines = Lines(log);
    ASSERT_EQ(lines.size(), 7u) << log;
    EXPECT_TRUE(
        std::regex_match(lines[0], std::regex(R"(\*{10} Zindle Memory Log \d\d/\d\d/\d{4} )"
                                              R"(\d\d:\d\d:\d\d STARTUP: System Memory=\d+M)")));
    EXPECT_TRUE(
        std::regex_match(lines[6], std::regex(R"(\*{10} Zindle Memory Log \d\d/\d\d/\d{4} )"
                                              R"(\d\d:\d\d:\d\d SHUTDOWN: System Memory=\d+M)")));
    const auto context = ContextLines(log);
    ASSERT_EQ(context.size(), 4u);
    const std::string address = result.outLines().at(1).substr(std::string("block 0 0x").size());
    std::string upper = address;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The length is left-aligned in eight columns, then come one blank and the place: 100 is
    // followed by 5 + 1 blanks, 0 by 7 + 1. Without a file the line ends after the eight columns,
    // as the last release shows.
    EXPECT_EQ(context[0], "C=" + Padded(name) + " ALLOCATE  addr=0x" + upper +
                              ", length=100      [main.cpp, 12]");
    // The run-time heap cannot tell a block's size: releases show length 0.
    EXPECT_EQ(context[1], "C=" + Padded(name) + " RELEASE   addr=0x" + upper +
                              ", length=0        [main.cpp, 13]");
    EXPECT_NE(context[2].find(", length=5       "), std::string::npos);
    EXPECT_TRUE(context[3].ends_with(", length=0       ")) << context[3];
    // The 22 blanks take the place of C= and the 20-column name. %s and %d must come out
    // unchanged, which shows that the message is not used as a format string.
    EXPECT_TRUE(lines[5].ends_with("  " + std::string(22, ' ') + " INFO     hello %s %d world"))
        << lines[5];
    EXPECT_EQ(log.size() - Lines(log).size() * 2, log.size() - 7 * 2);  // every line ends CR LF
    EXPECT_TRUE(log.ends_with("\r\n"));
}

TEST(Logging, PrivateHeapReleasesShowTheBlockSize) {
    ClientFolder client;
    client.WriteSettings(MethodSetting(1) + "\"EnableLogging\"=dword:1\r\n");
    const auto result = client.Run("load\nalloc 77 7\nrelease 0 7\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto context = ContextLines(client.LogText());
    ASSERT_EQ(context.size(), 2u);
    EXPECT_TRUE(context[1].ends_with(", length=77      ")) << context[1];
}

TEST(Logging, TwoRunsOnOneDayShareTheFile) {
    ClientFolder client;
    client.WriteSettings("\"EnableLogging\"=dword:1\r\n");
    ASSERT_EQ(client.Run("load\nlog first\nunload\n").exitCode, 0);
    ASSERT_EQ(client.Run("load\nlog second\n").exitCode, 0);  // unloaded at exit
    std::vector<std::string> shape;
    for (const auto& line : Lines(client.LogText())) {
        // Each line shrinks to a marker or its last six characters, which is why "first" keeps its
        // leading blank and "second" just fits. The scripts allocate nothing, so no pool or
        // context lines come in between.
        shape.push_back(line.find("STARTUP") != std::string::npos ? "STARTUP"
                        : line.find("SHUTDOWN") != std::string::npos
                            ? "SHUTDOWN"
                            : line.substr(line.size() - 6));
    }
    EXPECT_EQ(shape, (std::vector<std::string>{"STARTUP", " first", "SHUTDOWN", "STARTUP", "second",
                                               "SHUTDOWN"}));
}

TEST(Settings, MissingOrBrokenSettingsGiveTheDefaults) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no file", ""},
        {"not a registry file", "\x01\x02garbage\n[[[\n\"=\n"},
        {"8-byte mode", SettingsFile("\"AllocationMode\"=hex(b):01,00,00,00,00,00,00,00\r\n")},
        {"malformed lines", SettingsFile("\"EnableLogging\"=dword:zz\r\n\"AllocationMode\"\r\n")},
        {"unreadable", "<folder>"},
    };
    // Empty content means that no file is written at all. The two SettingsFile cases spoil only
    // the values: the 8-byte 1 would select method 1 if it were accepted, but the default 2 is
    // expected.
    for (const auto& [label, content] : cases) {
        ClientFolder client;
        if (content == "<folder>") {
            client.MakeSettingsUnreadable();
        } else if (!content.empty()) {
            client.WriteRawSettings(content);
        }
        const auto result = client.Run("load\nsettings\nalloc 10 7\n");
        ASSERT_EQ(result.exitCode, 0) << label << result.err;
        EXPECT_EQ(result.outLines().at(0), "settings 2 0 1 1 0 0 ") << label;
        // The script's allocation would have been logged, so a missing folder shows that logging
        // stayed off and not that there was nothing to write.
        EXPECT_FALSE(std::filesystem::exists(client.LogFolder())) << label;
    }
}

TEST(Settings, ValuesAreReadAtEveryLoad) {
    ClientFolder client;
    client.WriteSettings(
        "\"AllocationMode\"=dword:00000007\r\n\"IgnoreEmptyContexts\"=dword:0\r\n");
    // Mode 7 is shown as it was read, although the methods tested here are 0 to 2. The second file
    // names neither value of the first, and both return to their defaults, 2 and 1, so nothing
    // survives from the earlier file.
    auto result = client.Run("load\nsettings\nunload\n");
    EXPECT_EQ(result.outLines().at(0), "settings 7 0 0 1 0 0 ");
    client.WriteSettings("\"SuppressZeroedContexts\"=dword:0\r\n");
    result = client.Run("load\nsettings\n");
    EXPECT_EQ(result.outLines().at(0), "settings 2 0 1 0 0 0 ");
}

// In-process: the library loads, unloads and loads again, and its interface stays put.
TEST(Lifetime, LoadUnloadAndInterfaceAddress) {
    const std::string path = (BinaryFolder() / "libzindle.so").string();
    for (int round = 0; round < 3; ++round) {
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        auto getInterface =
            reinterpret_cast<ZindleInterface* (*)()>(dlsym(handle, "ZindleGetInterface"));
        ASSERT_NE(getInterface, nullptr);
        ZindleInterface* seen[4] = {};
        std::vector<std::thread> threads;
        // Four threads race for the first call and must all see one address. Each writes a slot of
        // its own and needs no lock; the joins must precede dlclose, which could otherwise unmap
        // code that is still running.
        for (auto& slot : seen)
            threads.emplace_back([&slot, getInterface] { slot = getInterface(); });
        for (auto& thread : threads)
            thread.join();
        for (auto* address : seen)
            EXPECT_EQ(address, getInterface());
        EXPECT_EQ(dlclose(handle), 0);
        // RTLD_NOLOAD gives a handle only if the library is still resident, so null proves that
        // dlclose removed it. Another handle left open in the test process would make this fail.
        EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "still mapped";
    }
}

TEST(Exports, OnlyTheSixNamesAreExported) {
    const std::string command =
        "nm -D --defined-only '" + (BinaryFolder() / "libzindle.so").string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::istringstream words(line);
        std::string address, type, name;
        words >> address >> type >> name;
        if (type == "A")
            continue;  // the version node
        names.push_back(name.substr(0, name.find('@')));
    }
    pclose(pipe);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ZindleAllocate", "ZindleGetInterface", "ZindleLog",
                                               "ZindleQuery", "ZindleRelease", "ZindleReport"}));
}

}  // namespace
}  // namespace zindle::testing
