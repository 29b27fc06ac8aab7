/*
 * Checks the text of the memory report: the line naming the allocation method, the pool lines of
 * the custom method, and the table of contexts. Each test fills a StatisticsSnapshot, and a
 * PoolStatistics where pools matter, then compares the built text with the expected one. A context
 * entry holds bytes allocated, bytes released, allocations and releases, in that order. Some texts
 * are spelled out in full to pin the layout, while others are put together from helpers that
 * repeat the table's format.
 */
#include "report/ReportText.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "report/ReportContextName.h"

namespace zindle {
namespace {

constexpr const char* kHeader =
    "Context Id              <Alloc, Release>  <Memory Used>      <Allocs, Releases> <Diff>"
    "\r\n\r\n";

// One table row as the report prints it.
std::string Row(const std::string& name, std::uint64_t allocMb, std::uint64_t releaseMb,
                std::uint64_t used, std::uint64_t allocs, std::uint64_t releases,
                std::uint64_t diff) {
    // A row has to fit in 255 characters, since snprintf cuts off the rest. The widths are
    // minimums, so a wrapped figure of 20 digits widens its column instead of losing digits.
    char row[256];
    std::snprintf(row, sizeof row,
                  "%-35s  <%14" PRIu64 " MB, %14" PRIu64 " MB>  <%8" PRIu64 ">   <%10" PRIu64
                  ", %10" PRIu64 ">  <%8" PRIu64 ">\r\n",
                  name.c_str(), allocMb, releaseMb, used, allocs, releases, diff);
    return row;
}

// Contexts without a name give an empty string here, and their rows start with 35 blanks.
std::string LongName(std::uint32_t id) {
    char name[kReportNameBufferSize];
    GetReportContextName(id, name);
    return name;
}

// Leaving out the pools gives empty lists and zero totals, which is enough for the methods that
// print no pool lines.
std::string Build(const StatisticsSnapshot& snapshot, const ReportSettings& settings,
                  const PoolStatistics& pools = {}) {
    std::string text;
    BuildReportText(text, snapshot, pools, settings);
    return text;
}

constexpr ReportSettings kBothOn{true, true};
constexpr ReportSettings kBothOff{false, false};

// Written out literally, without Row, so that a mistake in the helper's format can't hide one in
// the report. The total is converted from summed bytes, not from the rows: 5000001 bytes give 4
// MB, although the rows show 1 and 4. Context 6 is missing from the total as well, which would
// otherwise count 9 allocations and 3 releases.
TEST(ReportTextTest, CrtHeapMethodHasNoPoolLines) {
    StatisticsSnapshot snapshot;
    snapshot.method = kMethodCrtHeap;
    snapshot.contexts[0] = {1, 0, 1, 0};
    snapshot.contexts[4] = {5000000, 1000000, 7, 2};
    snapshot.contexts[6] = {64, 64, 1, 1};  // fully released: suppressed
    const std::string blank35(35, ' ');
    EXPECT_EQ(Build(snapshot, kBothOn),
              "Global Memory Method: CRT Heap\r\n"
              "\r\n"
              "Context Id              <Alloc, Release>  <Memory Used>      <Allocs, Releases> "
              "<Diff>\r\n"
              "\r\n"
              "Total Memory                         <             4 MB,              1 MB>  "
              "< 4000001>   <         8,          2>  <       6>\r\n"
              "\r\n" +
                  blank35 +
                  "  <             1 MB,              0 MB>  <       1>   <         1,          "
                  "0>  <       1>\r\n" +
                  blank35 +
                  "  <             4 MB,              1 MB>  < 4000000>   <         7,          "
                  "2>  <       5>\r\n"
                  "\r\n");
}

TEST(ReportTextTest, MethodNames) {
    const struct {
        std::int32_t method;
        const char* name;
    } cases[] = {{0, "CRT Heap"},
                 {1, "Private Heap"},
                 {2, "Custom"},
                 {3, "Unknown Name"},
                 {-1, "Unknown Name"}};
    for (const auto& c : cases) {
        // The old content shows that the name replaces the string and isn't appended to it.
        std::string name = "stale";
        GetAllocationMethodName(c.method, name);
        EXPECT_EQ(name, c.name) << c.method;
    }
}

// A megabyte is 1048576 bytes here and amounts round down, except that 1 to 1048575 bytes give 1.
// So 2097151 still gives 1 and 2097152 gives 2. The address-space survey differs, as it counts in
// units of 1000000 bytes.
TEST(ReportTextTest, MegabytesShowAnyNonzeroAmountAsAtLeastOne) {
    const struct {
        std::uint64_t bytes;
        std::uint64_t megabytes;
    } cases[] = {{0, 0},       {1, 1},       {1048575, 1},
                 {1048576, 1}, {1048577, 1}, {2097151, 1},
                 {2097152, 2}, {3145727, 2}, {std::uint64_t{1} << 40, std::uint64_t{1} << 20}};
    for (const auto& c : cases)
        EXPECT_EQ(ToReportMegabytes(c.bytes), c.megabytes) << c.bytes;

    // The same limits seen through the table. The four amounts add up to 5242880 bytes, exactly 5
    // MB.
    StatisticsSnapshot snapshot;
    snapshot.contexts[1] = {1, 0, 1, 0};
    snapshot.contexts[2] = {1048576, 0, 1, 0};
    snapshot.contexts[3] = {2097151, 0, 1, 0};
    snapshot.contexts[5] = {2097152, 0, 1, 0};
    EXPECT_EQ(Build(snapshot, kBothOn),
              "Global Memory Method: CRT Heap\r\n\r\n" + std::string(kHeader) +
                  Row("Total Memory", 5, 0, 5242880, 4, 0, 4) + "\r\n" + Row("", 1, 0, 1, 1, 0, 1) +
                  Row("", 1, 0, 1048576, 1, 0, 1) + Row("", 1, 0, 2097151, 1, 0, 1) +
                  Row("", 2, 0, 2097152, 1, 0, 1) + "\r\n");
}

// Context 1 only released, 2 fully released, 3 live, 9 named and live; the rest untouched.
StatisticsSnapshot FilterFixture() {
    StatisticsSnapshot snapshot;
    snapshot.method = kMethodPrivateHeap;
    snapshot.contexts[1] = {0, 10, 0, 1};
    snapshot.contexts[2] = {100, 100, 1, 1};
    snapshot.contexts[3] = {300, 100, 3, 1};
    snapshot.contexts[9] = {2000000, 0, 2, 0};
    return snapshot;
}

// The first setting drops contexts that never allocated, the second those whose releases balance
// their allocations. An untouched context meets both conditions, so either setting alone hides it.
TEST(ReportTextTest, TableSettingsChooseTheRowsAndTheTotalSumsOnlyThose) {
    // Used bytes and the count difference are unsigned, so a context with more released than
    // allocated prints wrapped values: 0 - 10 becomes 18446744073709551606.
    const std::string rowOnlyReleased =
        Row("", 0, 1, std::uint64_t(0) - 10, 0, 1, std::uint64_t(0) - 1);
    const std::string rowFullyReleased = Row("", 1, 1, 0, 1, 1, 0);
    const std::string rowLive = Row("", 1, 1, 200, 3, 1, 2);
    const std::string rowNamed = Row(LongName(9), 1, 0, 2000000, 2, 0, 2);
    const std::string prefix = "Global Memory Method: Private Heap\r\n\r\n" + std::string(kHeader);

    EXPECT_EQ(Build(FilterFixture(), kBothOn), prefix +
                                                   Row("Total Memory", 1, 1, 2000200, 5, 1, 4) +
                                                   "\r\n" + rowLive + rowNamed + "\r\n");
    // Context 2 comes back with 100 bytes on both sides. Used memory stays at 2000200, but
    // allocations rise to 6 and releases to 2.
    EXPECT_EQ(Build(FilterFixture(), {true, false}),
              prefix + Row("Total Memory", 1, 1, 2000300 - 100, 6, 2, 4) + "\r\n" +
                  rowFullyReleased + rowLive + rowNamed + "\r\n");
    // Context 1 comes back and lowers the used memory by its 10 released bytes, from 2000200 to
    // 2000190. The wrapped figure in its row cancels out in the total.
    EXPECT_EQ(Build(FilterFixture(), {false, true}),
              prefix + Row("Total Memory", 1, 1, 2000300 - 110, 5, 2, 3) + "\r\n" +
                  rowOnlyReleased + rowLive + rowNamed + "\r\n");

    // With both settings off, each of the 130 contexts has a row, in order of id, including those
    // with nothing but zeros.
    std::string allRows;
    for (std::uint32_t id = 0; id < 130; ++id) {
        switch (id) {
            case 1:
                allRows += rowOnlyReleased;
                break;
            case 2:
                allRows += rowFullyReleased;
                break;
            case 3:
                allRows += rowLive;
                break;
            case 9:
                allRows += rowNamed;
                break;
            default:
                allRows += Row(LongName(id), 0, 0, 0, 0, 0, 0);
        }
    }
    EXPECT_EQ(Build(FilterFixture(), kBothOff),
              prefix + Row("Total Memory", 1, 1, 2000190, 6, 3, 3) + "\r\n" + allRows + "\r\n");
}

// The summary lines and the empty lines around the pool lists are printed even when there is
// nothing to list. A total of zero bytes must give 0.00% wasted, not the result of a division by
// zero.
TEST(ReportTextTest, CustomMethodWithoutPoolsKeepsTheEmptyLinesOfThePoolBlocks) {
    StatisticsSnapshot snapshot;
    snapshot.method = kMethodCustom;
    EXPECT_EQ(Build(snapshot, kBothOn),
              "Global Memory Method: Custom\r\n"
              "\r\n"
              "Fixed Pools    Total Pools 0;   Total Alloc  0 KB;   Total Used 0 KB;  Wasted: 0 "
              "KB<0.00%>\r\n"
              "Variable Pools    Total Pools 0;   Total Alloc  0 KB;   Total Used 0 KB;  Wasted: 0 "
              "KB<0.00%>\r\n"
              "Extra Large Pool    Total Entries 0;   Total Alloc  0 KB;   Total Used 0 KB;  "
              "Wasted: 0 KB<0.00%>\r\n"
              "\r\n"
              "Total Alloc  0 MB;   Total Used 0 MB;  Total Wasted: 0 KB<0.00%>\r\n"
              "\r\n"
              "\r\n"
              "\r\n"
              "\r\n" +
                  std::string(kHeader) + Row("Total Memory", 0, 0, 0, 0, 0, 0) + "\r\n\r\n");
}

// Serves both for a single pool and for the totals of a kind. The totals leave the slot figures at
// 0, and the single pools pass a count of 0.
PoolStatEntry Pool(PoolKind kind, std::uint32_t count, std::uint64_t region, std::uint64_t used,
                   std::uint32_t slotsUsed = 0, std::uint32_t slotSize = 0) {
    PoolStatEntry entry;
    entry.kind = kind;
    entry.poolCount = count;
    entry.regionSize = region;
    entry.bytesUsed = used;
    entry.slotsUsed = slotsUsed;
    entry.slotSize = slotSize;
    return entry;
}

// The totals are filled in by hand and have to agree with the lists: 65536 + 4194304 bytes for two
// fixed pools, with 100 + 3000 used. The extra large kind has totals but no list.
PoolStatistics CustomRunPools() {
    PoolStatistics pools;
    pools.fixedPoolEntries = {Pool(kPoolFixed, 0, 65536, 100, 10, 32),
                              Pool(kPoolFixed, 0, 4194304, 3000, 1, 4096)};
    pools.variablePoolEntries = {Pool(kPoolVariable, 0, 4194304, 2097152, 2050)};
    pools.kindTotals[kPoolFixed] = Pool(kPoolFixed, 2, 65536 + 4194304, 3100);
    pools.kindTotals[kPoolVariable] = Pool(kPoolVariable, 1, 4194304, 2097152);
    pools.kindTotals[kPoolExtraLarge] = Pool(kPoolExtraLarge, 3, 3 * 8388608, 25000000);
    return pools;
}

// Waste is worked out in bytes and rounded down afterwards: the extra large pool wastes 165824
// bytes, printed as 161 KB, though the printed 24576 and 24414 KB differ by 162. Slot capacity is
// the region size over the slot size, so 65536 / 32 gives 2048. Variable pools count in slots of 1
// KB, so 4194304 bytes give 4096.
TEST(ReportTextTest, CustomRunListsEveryPool) {
    StatisticsSnapshot snapshot;
    snapshot.method = kMethodCustom;
    // The table draws on the contexts alone, so its 25003100 bytes needn't match the 27100252 used
    // in the pools.
    snapshot.contexts[8] = {25003100, 0, 3, 0};
    EXPECT_EQ(
        Build(snapshot, kBothOn, CustomRunPools()),
        "Global Memory Method: Custom\r\n"
        "\r\n"
        "Fixed Pools    Total Pools 2;   Total Alloc  4160 KB;   Total Used 3 KB;  Wasted: 4156 "
        "KB<99.93%>\r\n"
        "Variable Pools    Total Pools 1;   Total Alloc  4096 KB;   Total Used 2048 KB;  Wasted: "
        "2048 KB<50.00%>\r\n"
        "Extra Large Pool    Total Entries 3;   Total Alloc  24576 KB;   Total Used 24414 KB;  "
        "Wasted: 161 KB<0.66%>\r\n"
        "\r\n"
        "Total Alloc  32 MB;   Total Used 25 MB;  Total Wasted: 6366 KB<19.39%>\r\n"
        "\r\n"
        "Fixed Pools_0 : Slot Size 32 Bytes;   Slots Used 10/2048;   Total Alloc  64 KB;   Total "
        "Used 100 Bytes; Wasted 99.85%\r\n"
        "Fixed Pools_1 : Slot Size 4096 Bytes;   Slots Used 1/1024;   Total Alloc  4096 KB;   "
        "Total Used 3000 Bytes; Wasted 99.93%\r\n"
        "\r\n"
        "Variable Pools_0 : Slot Size 1K;   Slots Used 2050/4096;   Total Alloc 4 MB;   Total "
        "Used 2048 KB; Wasted 50.00%\r\n"
        "\r\n"
        "\r\n" +
            std::string(kHeader) + Row("Total Memory", 23, 0, 25003100, 3, 0, 3) + "\r\n" +
            Row(LongName(8), 23, 0, 25003100, 3, 0, 3) + "\r\n");
}

TEST(ReportTextTest, PoolCountsBeyondTheListsPrintOnlyTheListedPools) {
    PoolStatistics pools = CustomRunPools();
    // The counts now exceed the lists, which hold three fixed pools and one variable pool. The
    // listing has to stop at the end of the list, or it would read past it.
    pools.kindTotals[kPoolFixed].poolCount = 5;
    pools.kindTotals[kPoolVariable].poolCount = 4;
    pools.fixedPoolEntries.push_back(Pool(kPoolFixed, 0, 0, 0, 0, 0));  // never arises
    StatisticsSnapshot snapshot;
    snapshot.method = kMethodCustom;
    const std::string text = Build(snapshot, kBothOn, pools);
    // Finding the variable pools straight after Fixed Pools_2 shows that no fourth fixed pool was
    // printed. The zero slot size must give 0/0 slots and 0.00%, without dividing by zero.
    EXPECT_NE(text.find("\r\nFixed Pools_2 : Slot Size 0 Bytes;   Slots Used 0/0;   Total Alloc  0 "
                        "KB;   Total Used 0 Bytes; Wasted 0.00%\r\n\r\nVariable Pools_0 "),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Variable Pools_1"), std::string::npos) << text;
}

TEST(ReportTextTest, WithoutManagerTheMethodIsUnknownAndTheTableEmpty) {
    // The text already present must survive, because the dialog puts the survey in front of the
    // report in the same string.
    std::string text = "survey\r\n";
    BuildReportTextWithoutManager(text);
    EXPECT_EQ(text, "survey\r\nGlobal Memory Method: Unknown Name\r\n\r\n" + std::string(kHeader) +
                        Row("Total Memory", 0, 0, 0, 0, 0, 0) + "\r\n\r\n");
}

}  // namespace
}  // namespace zindle
