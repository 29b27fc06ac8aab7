// The clock's calendar arithmetic and its table of zone offsets, against the C library's own
// conversions (which the log may not call, but a test may).
#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/posix/CivilTime.h"
#include "platform/posix/ZoneOffsets.h"

namespace zindle::platform::posix {
namespace {

void ExpectSameAsGmtime(std::int64_t seconds) {
    const time_t at = static_cast<time_t>(seconds);
    std::tm expected{};
    ASSERT_NE(gmtime_r(&at, &expected), nullptr);
    const SystemTime got = CivilTime(seconds, 123456789);
    EXPECT_EQ(got.year, expected.tm_year + 1900) << seconds;
    EXPECT_EQ(got.month, expected.tm_mon + 1) << seconds;
    EXPECT_EQ(got.day, expected.tm_mday) << seconds;
    EXPECT_EQ(got.dayOfWeek, expected.tm_wday) << seconds;
    EXPECT_EQ(got.hour, expected.tm_hour) << seconds;
    EXPECT_EQ(got.minute, expected.tm_min) << seconds;
    EXPECT_EQ(got.second, expected.tm_sec) << seconds;
    EXPECT_EQ(got.milliseconds, 123) << seconds;
}

TEST(PosixClockTest, CalendarMatchesTheCLibrary) {
    // The epoch, the second before it, leap days of 2000 and 2024, the non-leap 2100, the
    // end of 9999, a date of year 1.
    for (std::int64_t seconds : {0LL, -1LL, 951782400LL, 951868799LL, 1709164800LL, 4107542400LL,
                                 253402300799LL, -62135596800LL}) {
        ExpectSameAsGmtime(seconds);
    }
    // And a spread over four centuries either side of the epoch.
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (int i = 0; i < 20000; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        ExpectSameAsGmtime(static_cast<std::int64_t>(state >> 30) % 12622780800LL);
    }
}

class ZoneTest : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        const char* previous = std::getenv("TZ");
        hadZone_ = previous != nullptr;
        if (hadZone_)
            previous_ = previous;
        setenv("TZ", GetParam(), 1);
        RetakeZoneOffsetsForTesting();
    }
    void TearDown() override {
        if (hadZone_)
            setenv("TZ", previous_.c_str(), 1);
        else
            unsetenv("TZ");
        RetakeZoneOffsetsForTesting();
    }

  private:
    bool hadZone_ = false;
    std::string previous_;
};

// Every quarter hour of the coming year has the offset the C library gives, the seconds
// either side of each change included.
TEST_P(ZoneTest, OffsetsMatchTheCLibraryOverTheComingYear) {
    const std::int64_t start = static_cast<std::int64_t>(time(nullptr));
    auto libraryOffset = [](std::int64_t seconds) {
        const time_t at = static_cast<time_t>(seconds);
        std::tm calendar{};
        localtime_r(&at, &calendar);
        return static_cast<std::int32_t>(calendar.tm_gmtoff);
    };
    int changes = 0;
    std::int32_t last = libraryOffset(start);
    for (std::int64_t at = start; at < start + 365LL * 86400; at += 900) {
        const std::int32_t expected = libraryOffset(at);
        ASSERT_EQ(ZoneOffsetAt(at), expected) << GetParam() << " at " << at;
        if (expected != last) {
            ++changes;
            // The change lies within the last quarter hour; find its second.
            std::int64_t first = at - 900;
            while (libraryOffset(first) == last)
                ++first;
            EXPECT_EQ(ZoneOffsetAt(first - 1), last) << GetParam() << " before " << first;
            EXPECT_EQ(ZoneOffsetAt(first), expected) << GetParam() << " at " << first;
            last = expected;
        }
    }
    const std::string zone = GetParam();
    if (zone == "Europe/Berlin" || zone == "EST5EDT,M3.2.0,M11.1.0")
        EXPECT_EQ(changes, 2);
    else
        EXPECT_EQ(changes, 0);
}

INSTANTIATE_TEST_SUITE_P(Zones, ZoneTest,
                         ::testing::Values("UTC", "Europe/Berlin", "Asia/Kolkata",
                                           "EST5EDT,M3.2.0,M11.1.0"));

}  // namespace
}  // namespace zindle::platform::posix
