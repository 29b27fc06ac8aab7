// Bad input through every export in every method: pointers the library never handed out,
// pointers next to the ones it did, second releases, extreme sizes and contexts, odd file
// names and hostile log texts. Each gets a plain failure (or, where the input is valid, the
// ordinary answer), the debugger message it should, and leaves the live blocks and the
// statistics as they were.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "integration/ClientRun.h"
#include "log/ContextNames.h"
#include "log/MemoryLog.h"
#include "reliability/LoadedLibrary.h"
#include "settings/RegistryFormat.h"
#include "stress/LogLines.h"
#include "stress/ReportTable.h"
#include "stress/StressWorkload.h"

namespace zindle::testing {
namespace {

char gGlobalBuffer[256];

std::string Settings(int method) {
    return settings::DwordLine("AllocationMode", static_cast<std::uint32_t>(method)) +
           settings::DwordLine("IgnoreEmptyContexts", 0) +
           settings::DwordLine("SuppressZeroedContexts", 0);
}

std::string PointerText(const void* pointer) {
    char text[64];
    std::snprintf(text, sizeof text, "%p", pointer);
    return text;
}

constexpr std::uintptr_t kPage = 4096;
constexpr std::uintptr_t kFixedRegion32 = 2048 * 32;  // the 32-byte class
constexpr std::uintptr_t kVariableRegion = 4u << 20;  // 4096 slots of 1 KB

struct Block {
    unsigned char* data;
    std::uint32_t size;
};

class MethodTest : public ::testing::TestWithParam<int> {};

// The addresses below are laid out around pool regions; in the run-time heap method some of
// them would not be mapped at all, so that method's foreign pointers are SurvivalTest's.
class ForeignPointerTest : public ::testing::TestWithParam<int> {};

TEST_P(ForeignPointerTest, AreRefusedAndChangeNothing) {
    const int method = GetParam();
    LoadedLibrary library(Settings(method));
    ASSERT_TRUE(library.Loaded());

    // Each block is the first of a fresh pool, so its pool's region starts 8 bytes before it.
    std::vector<Block> live;
    for (std::uint32_t size : {16u, 6000u, 50000u, 100u}) {
        auto* data = static_cast<unsigned char*>(library.allocate(size, 7, 0, "live.cpp", 1));
        ASSERT_NE(data, nullptr) << size;
        std::memset(data, 0x5A, size);
        live.push_back({data, size});
    }
    unsigned char* const fixed = live[0].data;
    unsigned char* const variable = live[1].data;
    unsigned char* const extraLarge = live[2].data;
    // A second block of the 100-byte class keeps its pool alive once it is released.
    void* const released = library.allocate(100, 7, 0, "live.cpp", 2);
    ASSERT_TRUE(library.release(released, 7, 0, "live.cpp", 3));

    unsigned char stack[64];
    void* const system = std::malloc(64);
    const std::vector<std::pair<const char*, void*>> cases = {
        {"stack", stack + 8},
        {"global", gGlobalBuffer + 8},
        {"system allocator", system},
        {"inside a block", fixed + 1},
        {"a block's guard", fixed - 8},
        {"past a block's slot", fixed + 32},
        {"before the fixed region", fixed - 8 - 8},
        {"after the fixed region", fixed - 8 + kFixedRegion32 + 8},
        {"inside a variable run", variable + 1024},
        {"before the variable region", variable - 8 - 8},
        {"after the variable region", variable - 8 + kVariableRegion + 8},
        {"inside an extra-large item", extraLarge + 1},
        {"before an extra-large item", extraLarge - kPage},
        {"after an extra-large item", extraLarge + (50000 + kPage - 1) / kPage * kPage},
        {"released twice", released},
    };
    for (const auto& [what, candidate] : cases) {
        SCOPED_TRACE(what);
        void* const pointer = candidate;  // a structured binding cannot be captured by clang 14
        std::uint32_t size = 12345;
        EXPECT_FALSE(library.query(pointer, &size));
        EXPECT_EQ(size, 0u);
        bool result = true;
        const std::string message =
            CaptureStandardError([&] { result = library.release(pointer, 5, 0, "bad.cpp", 9); });
        EXPECT_FALSE(result);
        EXPECT_EQ(message, "bad.cpp(9) : Zindle failed to release memory " + PointerText(pointer) +
                               " for ContextID 5\n");
    }
    std::free(system);

    // The live blocks are untouched, and the failures were counted nowhere.
    for (const Block& block : live) {
        std::uint32_t size = 0;
        EXPECT_TRUE(library.query(block.data, &size));
        EXPECT_EQ(size, block.size);
        for (std::uint32_t i = 0; i < block.size; ++i)
            ASSERT_EQ(block.data[i], 0x5A) << block.size << " at " << i;
        EXPECT_TRUE(library.release(block.data, 7, 0, "live.cpp", 4));
    }
    const std::string report = CaptureStandardError([&] { library.report(); });
    const std::vector<ReportRow> rows = ReadReportTable(report);
    ASSERT_EQ(rows.size(), 1u + kContextCount) << report;
    EXPECT_EQ(rows[1 + 5].allocations, 0u);
    EXPECT_EQ(rows[1 + 5].releases, 0u);
    EXPECT_EQ(rows[1 + 7].allocations, 5u);
    EXPECT_EQ(rows[1 + 7].releases, 5u);
    EXPECT_EQ(rows[0].releases, 5u);
    EXPECT_TRUE(library.Unload());
}

INSTANTIATE_TEST_SUITE_P(PrivateHeapAndPools, ForeignPointerTest, ::testing::Values(1, 2));

TEST_P(MethodTest, ExtremeSizesContextsAndNames) {
    const int method = GetParam();
    LoadedLibrary library(Settings(method));
    ASSERT_TRUE(library.Loaded());
    const std::string longName(10000, 'n');

    // Size 0: null, and no message.
    void* block = reinterpret_cast<void*>(1);
    std::string message =
        CaptureStandardError([&] { block = library.allocate(0, 9, 0, nullptr, 0); });
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(message, "");

    // The largest size either fails with the message, or is a block like any other.
    message =
        CaptureStandardError([&] { block = library.allocate(0xFFFFFFFFu, 9, 0, nullptr, 3); });
    if (block == nullptr) {
        EXPECT_EQ(message,
                  ".\\Export(35) : Zindle failed to allocate 4294967295 bytes of memory for "
                  "ContextID 9\n");
    } else {
        EXPECT_EQ(message, "");
        std::uint32_t size = 0;
        EXPECT_TRUE(library.query(block, &size));
        EXPECT_EQ(size, 0xFFFFFFFFu);
        EXPECT_TRUE(library.release(block, 9, 0, nullptr, 4));
    }

    // Out-of-range contexts are counted as unknown memory, both ways.
    const std::int32_t odd[] = {-1, 130, 0x7FFFFFFF, INT_MIN};
    for (std::int32_t context : odd) {
        void* b = library.allocate(64, context, 0, longName.c_str(), 77);
        ASSERT_NE(b, nullptr) << context;
        EXPECT_TRUE(library.release(b, context, 0, nullptr, 78)) << context;
    }

    // Long and null file names pass through to the messages whole.
    if (method != 0) {
        message = CaptureStandardError(
            [&] { library.release(gGlobalBuffer, 130, 0, longName.c_str(), 5); });
        EXPECT_EQ(message, longName + "(5) : Zindle failed to release memory " +
                               PointerText(gGlobalBuffer) + " for ContextID 130\n");
        message = CaptureStandardError([&] { library.release(gGlobalBuffer, -1, 0, nullptr, 6); });
        EXPECT_EQ(message, "(null)(6) : Zindle failed to release memory " +
                               PointerText(gGlobalBuffer) + " for ContextID -1\n");
    }

    // Null blocks and sizes: released as a no-op, unknown to the size query.
    EXPECT_TRUE(library.release(nullptr, 9, 0, nullptr, 0));
    std::uint32_t size = 12345;
    EXPECT_FALSE(library.query(nullptr, &size));
    EXPECT_EQ(size, 0u);

    // With logging off the texts go nowhere, however they look.
    const std::string huge(1 << 20, 'x');
    library.log("%s%n%x%08X%%");
    library.log(huge.c_str());
    library.log("");

    const std::string report = CaptureStandardError([&] { library.report(); });
    const std::vector<ReportRow> rows = ReadReportTable(report);
    ASSERT_EQ(rows.size(), 1u + kContextCount) << report;
    EXPECT_EQ(rows[1 + kUnknownStressContext].allocations, std::size(odd));
    EXPECT_EQ(rows[1 + kUnknownStressContext].releases, std::size(odd));
    EXPECT_EQ(rows[1 + 9].allocations, 1u);  // the largest size, served or not
    EXPECT_TRUE(library.Unload());
}

INSTANTIATE_TEST_SUITE_P(EveryMethod, MethodTest, ::testing::Values(0, 1, 2));

// With logging on, in a host of its own: hostile texts and names are written as they are,
// framed like any other line.
TEST_P(MethodTest, HostileTextsAreLoggedVerbatim) {
    ClientFolder client;
    client.WriteSettings("\"EnableLogging\"=dword:00000001\r\n\"AllocationMode\"=dword:0000000" +
                         std::to_string(GetParam()) + "\r\n");
    const std::string directives = "%s%n%x%08X%% %p %99999d";
    const std::string huge = std::string(1 << 20, 'y') + "%n";
    const std::string longName(10000, 'f');
    const std::string script = "load\nlog " + directives + "\nlog " + huge + "\nalloc 64 -1 " +
                               longName + " 12\nrelease 0 2147483647 " + longName +
                               " 13\nalloc 64 130 - 0\nrelease 1 5 - 0\nunload\n";
    const ClientResult result = client.Run(script);
    ASSERT_EQ(result.exitCode, 0) << result.err;

    const ParsedLog log = ParseLog(client.LogText());
    EXPECT_TRUE(log.damaged.empty());
    char unknown[kContextNameSize] = {};
    MemoryLog::GetShortContextName(kUnknownStressContext, unknown);
    std::vector<std::string> infos;
    int contextLines = 0;
    for (const LogLine& line : log.lines) {
        if (line.kind == LogLineKind::Info)
            infos.push_back(line.text);
        if (line.kind != LogLineKind::Context)
            continue;
        contextLines += 1;
        EXPECT_EQ(line.name, contextLines == 4 ? "" : unknown) << contextLines;
        if (contextLines <= 2) {
            EXPECT_EQ(line.file, longName);
            EXPECT_EQ(line.line, 11 + contextLines);
        }
    }
    EXPECT_EQ(contextLines, 4);
    ASSERT_GE(infos.size(), 2u);
    EXPECT_EQ(infos[0], directives);
    EXPECT_EQ(infos[1], huge);
}

}  // namespace
}  // namespace zindle::testing
