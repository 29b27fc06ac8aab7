// The summary a run prints at exit: sizes people read at a glance, the live blocks by
// module largest first, and the modules past the first few summed in one line.
#include "preload/ExitSummary.h"

#include <gtest/gtest.h>

#include <string>

namespace zindle::preload {
namespace {

TEST(ExitSummaryTest, SizesReadAtAGlance) {
    const struct {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 bytes"},         {1, "1 byte"},
        {1023, "1023 bytes"},   {1024, "1.0 KB"},
        {1536, "1.5 KB"},       {10 * 1024 - 1, "10 KB"},
        {1048575, "1.0 MB"},    {1048576, "1.0 MB"},
        {5ull << 30, "5.0 GB"}, {(1024ull << 40) * 3, "3072 TB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadableBytes(c.bytes), c.text) << c.bytes;
}

const char* NameOf(std::uint32_t context) {
    static std::string names[kContextCount];
    if (context == 9)
        return nullptr;
    names[context] = "mod" + std::to_string(context);
    return names[context].c_str();
}

TEST(ExitSummaryTest, LiveBlocksByModuleLargestFirstTheRestInOneLine) {
    StatisticsSnapshot snapshot;
    // Seven modules with blocks left, one without; sizes rise with the context.
    for (std::uint32_t context = 7; context <= 14; ++context) {
        ContextStats& stats = snapshot.contexts[context];
        stats.allocationCount = 3;
        stats.releaseCount = context == 14 ? 3 : 1;
        stats.bytesAllocated = 100 * context + 50;
        stats.bytesReleased = context == 14 ? stats.bytesAllocated : 50;
    }
    ProcessFigures figures;
    figures.program = "prog";
    figures.processId = 42;
    figures.peakResidentBytes = 3 << 20;
    figures.residentBytes = 2 << 20;
    figures.faultsFound = 2;
    const std::string text = ComposeSummary(figures, snapshot, &NameOf, "/r/prog-42.report");
    EXPECT_EQ(text,
              "zindle: prog (process 42): resident memory 3.0 MB at peak, 2.0 MB at exit\n"
              "zindle: live at exit: 6.8 KB in 14 blocks\n"
              "zindle:       1.3 KB in 2 blocks  mod13\n"
              "zindle:       1.2 KB in 2 blocks  mod12\n"
              "zindle:       1.1 KB in 2 blocks  mod11\n"
              "zindle:   1000 bytes in 2 blocks  mod10\n"
              "zindle:    900 bytes in 2 blocks  context 9\n"
              "zindle:       1.5 KB in 4 blocks  2 other modules\n"
              "zindle: 2 faults found\n"
              "zindle: full report: /r/prog-42.report\n");
    EXPECT_EQ(ComposeSummaryLine(figures, snapshot),
              "prog (process 42): 3.0 MB resident at peak, 6.8 KB in 14 blocks live at exit, "
              "2 faults found\n");
}

TEST(ExitSummaryTest, ReleasesAboveAllocationsCountAsNoneLeft) {
    // The C run-time method may not know a released block's size.
    StatisticsSnapshot snapshot;
    snapshot.contexts[7] = {10, 40, 2, 1};
    const std::string text = ComposeSummary({}, snapshot, &NameOf, "");
    EXPECT_NE(text.find("live at exit: 0 bytes in 1 block\n"), std::string::npos) << text;
    EXPECT_NE(text.find("resident memory unknown"), std::string::npos) << text;
    EXPECT_NE(text.find("the full report was not kept"), std::string::npos) << text;
}

}  // namespace
}  // namespace zindle::preload
