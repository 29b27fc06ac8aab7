// The helpers of zindle/zindle.h and zindle/zindle.hpp in each allocation method, as a client
// linked against the library uses them. Every block the library hands out is checked for the
// target's block alignment through the log's ALLOCATE lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "report/ReportContextName.h"
#include "settings/RegistryFormat.h"
#include "stress/ReportTable.h"
#include "support/HostFolder.h"
#include "zindle/zindle.h"

namespace zindle::testing {
namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::size_t CountContaining(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (const auto& line : Lines(text))
        count += line.find(part) != std::string::npos ? 1 : 0;
    return count;
}

struct AlignmentTally {
    std::size_t blocks = 0;
    std::size_t notAligned = 0;  // to the target's block alignment
};

// Every block the library handed out, as its ALLOCATE lines show it.
AlignmentTally TallyLoggedBlocks(const std::string& log) {
    static const std::regex allocate(R"(ALLOCATE  addr=0x([0-9A-F]+), length=)");
    AlignmentTally tally;
    for (const auto& line : Lines(log)) {
        std::smatch match;
        if (!std::regex_search(line, match, allocate))
            continue;
        ++tally.blocks;
        if (std::stoull(match[1].str(), nullptr, 16) % ZINDLE_BLOCK_ALIGNMENT != 0)
            ++tally.notAligned;
    }
    return tally;
}

const char* MethodName(int method) {
    switch (method) {
        case ZINDLE_METHOD_CRT_HEAP:
            return "CrtHeap";
        case ZINDLE_METHOD_PRIVATE_HEAP:
            return "PrivateHeap";
        default:
            return "Pools";
    }
}

class HelpersTest : public ::testing::TestWithParam<int> {
  protected:
    // `moreKeys`: further sections of the settings file, after the settings key's.
    HostResult Run(const std::string& scenario, const std::string& moreKeys = "") {
        host_.WriteSettings("\"AllocationMode\"=dword:0000000" + std::to_string(GetParam()) +
                            "\r\n\"EnableLogging\"=dword:00000001\r\n"
                            // Balanced contexts stay in the report's table.
                            "\"SuppressZeroedContexts\"=dword:00000000\r\n"
                            "\"IgnoreEmptyContexts\"=dword:00000000\r\n" +
                            moreKeys);
        HostResult result = host_.Run({scenario});
        log_ = host_.LogText();
        const AlignmentTally tally = TallyLoggedBlocks(log_);
        // The figures of the closing table: blocks seen and blocks off the alignment.
        std::cout << "[alignment] " << MethodName(GetParam()) << " " << scenario << ": "
                  << tally.blocks << " blocks, " << tally.notAligned << " not aligned to "
                  << ZINDLE_BLOCK_ALIGNMENT << "\n";
        EXPECT_GT(tally.blocks, 0u);
        EXPECT_EQ(tally.notAligned, 0u);
        return result;
    }
    const std::string& Log() const { return log_; }

  private:
    HostFolder host_{"zindle-helpers-host"};
    std::string log_;
};

TEST_P(HelpersTest, CasesHoldInEveryMethod) {
    const HostResult result = Run("cases");
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(CountContaining(result.out, "FAIL"), 0u) << result.out;

    // File and line without typing them: the macro in C++17, source_location in C++20.
    std::smatch match;
    ASSERT_TRUE(std::regex_search(result.out, match, std::regex(R"(here-position (\d+))")));
    // The ALLOCATE line only: a delete-expression has no position to pass.
    EXPECT_EQ(CountContaining(Log(), "HelpersHost.cpp, " + match[1].str() + "]"), 1u) << Log();
    ASSERT_TRUE(std::regex_search(result.out, match, std::regex(R"(new-position (\d+|none))")));
    if (match[1] != "none") {
        EXPECT_EQ(CountContaining(Log(), "NewPosition.cpp, " + match[1].str() + "]"), 1u);
    }
    // Only the foreign pointer's size query tells of damage, in the pool method.
    EXPECT_EQ(CountContaining(Log(), "ERROR"), GetParam() == ZINDLE_METHOD_CUSTOM ? 1u : 0u)
        << Log();
    EXPECT_EQ(CountContaining(Log(), "Zindle helpers"), 0u);
}

TEST_P(HelpersTest, OneByteOverrunsAndUnderrunsAreCaughtOnRelease) {
    const HostResult result = Run("damaged");
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    const bool guarded = GetParam() == ZINDLE_METHOD_CUSTOM;
    EXPECT_NE(result.out.find(guarded ? "damaged guarded=1" : "damaged guarded=0"),
              std::string::npos);
    // Plain blocks of the helpers, of the allocator and of a class's new, each side once.
    EXPECT_EQ(CountContaining(
                  Log(), "ERROR    Custom Memory Manager (Fixed-Size Pool):  Memory Corruption."),
              guarded ? 6u : 0u)
        << Log();
    // Aligned blocks of the helpers and of an over-aligned class, in every method.
    EXPECT_EQ(CountContaining(Log(), "Zindle helpers: Memory Corruption in front of the aligned"),
              2u)
        << Log();
    EXPECT_EQ(CountContaining(Log(), "Zindle helpers: Memory Corruption after the aligned"), 2u)
        << Log();
}

TEST_P(HelpersTest, ContainersOnZindleMatchTheStandardAllocatorAndBalance) {
    const HostResult result = Run("containers");
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    std::smatch match;
    ASSERT_TRUE(
        std::regex_search(result.out, match, std::regex(R"(digest standard (\w+) zindle (\w+))")))
        << result.out;
    EXPECT_EQ(match[1], match[2]);
    EXPECT_NE(result.out.find("misaligned objects 0"), std::string::npos) << result.out;

    const std::vector<ReportRow> rows = ReadReportTable(result.err);
    for (std::uint32_t context = 40; context <= 46; ++context) {
        char name[kReportNameBufferSize];
        GetReportContextName(context, name);
        SCOPED_TRACE(name);
        const ReportRow* row = nullptr;
        for (const ReportRow& candidate : rows) {
            if (candidate.name == name)
                row = &candidate;
        }
        ASSERT_NE(row, nullptr) << result.err;
        EXPECT_GT(row->allocations, 0u);
        EXPECT_EQ(row->allocations, row->releases);
        EXPECT_EQ(row->difference, 0u);
        // The run-time heap method counts no released bytes.
        if (GetParam() != ZINDLE_METHOD_CRT_HEAP) {
            EXPECT_EQ(row->memoryUsed, 0u);
        }
    }
}

// Names from the helper and from the settings, in the log's context lines and the report's
// table; the settings' report name wins over the helper's for the report.
TEST_P(HelpersTest, ClientsNameTheirContextsForTheLogAndTheReport) {
    const std::string key = std::string("[HKEY_CURRENT_USER\\") + settings::kSettingsKeyPath;
    const HostResult result =
        Run("names", "\r\n" + key + "\\ContextNames]\r\n\"71\"=\"ShapedRun\"\r\n\r\n" + key +
                         "\\ReportContextNames]\r\n\"72\"=\"Glyph Cache of the Layout\"\r\n");
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(CountContaining(result.out, "FAIL"), 0u) << result.out;
    for (const char* name : {"Scratch", "Typeface", "ShapedRun", "Glyphs"}) {
        EXPECT_EQ(CountContaining(Log(), std::string("C=") + name + " "), 2u) << name << "\n"
                                                                              << Log();
    }
    const std::vector<ReportRow> rows = ReadReportTable(result.err);
    for (const char* name : {"Scratch", "Typeface", "ShapedRun", "Glyph Cache of the Layout"}) {
        size_t found = 0;
        for (const ReportRow& row : rows) {
            if (row.name == name) {
                ++found;
                EXPECT_EQ(row.allocations, 1u) << name;
            }
        }
        EXPECT_EQ(found, 1u) << name << "\n" << result.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, HelpersTest,
                         ::testing::Values(ZINDLE_METHOD_CRT_HEAP, ZINDLE_METHOD_PRIVATE_HEAP,
                                           ZINDLE_METHOD_CUSTOM),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(MethodName(info.param));
                         });

}  // namespace
}  // namespace zindle::testing
