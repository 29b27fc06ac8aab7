// The pieces the commands write with: JSON, CSV and the chart's series and axes.
#include <gtest/gtest.h>

#include <sstream>

#include "ChartAxes.h"
#include "JsonWriter.h"
#include "TextTable.h"
#include "UsageSeries.h"

namespace zindle::logtool {
namespace {

TEST(JsonWriterTest, SeparatesAndEscapes) {
    std::ostringstream out;
    JsonWriter json(out);
    json.BeginObject()
        .Field("name", "Temp; 1 \"q\" \\ \x01 \xE9")
        .Field("count", uint64_t{3})
        .Key("list")
        .BeginArray()
        .Number(int64_t{-1})
        .Bool(true)
        .Null()
        .BeginObject()
        .EndObject()
        .EndArray()
        .EndObject();
    EXPECT_EQ(out.str(),
              "{\"name\":\"Temp; 1 \\\"q\\\" \\\\ \\u0001 \\u00e9\",\"count\":3,"
              "\"list\":[-1,true,null,{}]}\n");
}

TEST(TextTableTest, CsvQuotesOnlyWhatNeedsIt) {
    EXPECT_EQ(TextTable::CsvField("plain"), "plain");
    EXPECT_EQ(TextTable::CsvField("a, b"), "\"a, b\"");
    EXPECT_EQ(TextTable::CsvField("say \"hi\""), "\"say \"\"hi\"\"\"");
}

// One value per millisecond gives 100,000 points, far more than the buckets can hold singly. The
// lone 5000 at t = 777 must survive the merging, and the last value is 99,999 % 10 = 9.
TEST(UsageSeriesTest, MergingBucketsKeepsPeaksAndLastValues) {
    UsageSeries series;
    for (Milliseconds t = 0; t < 100'000; ++t) {
        series.Add(0, t, t == 777 ? 5000 : static_cast<uint64_t>(t % 10));
    }
    series.Add(1, 99'999, 42);
    ASSERT_LE(series.BucketCount(), UsageSeries::kMaxBuckets);
    EXPECT_GE(series.End(), 100'000);
    uint64_t high = 0;
    for (const UsageBucket& bucket : series.Buckets(0))
        high = std::max(high, bucket.high);
    EXPECT_EQ(high, 5000u);
    EXPECT_EQ(series.Buckets(0).back().last, 9u);
    EXPECT_EQ(series.Buckets(1).back().last, 42u);
    // Asking for a context that was never added gives an empty list.
    EXPECT_TRUE(series.Buckets(7).empty());
}

// The first byte tick after the origin reads 1 MB for 4.29 MB of data, and an axis for no data
// still ends at 1 B.
TEST(ChartAxesTest, TicksCoverTheDataOnRoundValues) {
    const Axis bytes = ByteAxis(4'497'530);  // 4.29 MB
    EXPECT_GE(bytes.high, 4'497'530);
    ASSERT_GE(bytes.ticks.size(), 3u);
    EXPECT_EQ(bytes.ticks[1].label, "1 MB");
    EXPECT_EQ(ByteAxis(0).ticks.back().label, "1 B");

    const Milliseconds start = ToMilliseconds({2015, 3, 7, 14, 0, 10, 0});
    // The span runs from 14:00:10 to 14:50:10. Ten-minute ticks start at 14:10, since 14:00 lies
    // before the data, and give five ticks; five-minute ticks would give ten, over the limit of 8.
    const Axis time = TimeAxis(start, start + 50 * 60 * 1000);
    ASSERT_FALSE(time.ticks.empty());
    EXPECT_LE(time.ticks.size(), 8u);
    EXPECT_EQ(time.ticks[0].label, "14:10");
}

}  // namespace
}  // namespace zindle::logtool
