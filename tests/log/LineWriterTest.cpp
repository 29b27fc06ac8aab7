// The line writer prints the library's integer conversions itself; each must read exactly as
// the C library's printf reads it.
#include "log/LineWriter.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <string>

#include "FakeSystem.h"

namespace zindle {
namespace {

using testing::FakeSystem;

std::string written;

long long Capture(platform::FileHandle, const void* data, std::size_t length) {
    written.append(static_cast<const char*>(data), length);
    return static_cast<long long>(length);
}

template <typename Value>
void ExpectLikePrintf(const char* format, Value value) {
    written.clear();
    char buffer[16];  // small, so that a number also crosses a drain of the buffer
    LineWriter line(buffer, sizeof buffer, 3);
    line.Format("<");
    line.Format(format, value);
    line.Format(">");
    ASSERT_TRUE(line.Finish());
    char expected[128];
    std::snprintf(expected, sizeof expected, (std::string("<") + format + ">").c_str(), value);
    EXPECT_EQ(written, expected) << format;
}

TEST(LineWriterTest, IntegersReadAsPrintfPrintsThem) {
    FakeSystem system;
    FakeSystem::State().write = Capture;
    for (const char* format : {"%d", "%5d", "%-5d", "%05d", "%-05d", "%i", "%1d"}) {
        for (int value : {0, 7, -7, 12345, -12345, INT_MAX, INT_MIN})
            ExpectLikePrintf(format, value);
    }
    for (const char* format : {"%u", "%02u", "%-8u", "%x", "%08X", "%-10x", "%03u"}) {
        for (unsigned value : {0u, 9u, 0xABCDu, 4000000000u, UINT_MAX})
            ExpectLikePrintf(format, value);
    }
    for (const char* format : {"%" PRId64, "%20" PRId64, "%-3" PRId64})
        for (std::int64_t value : {std::int64_t{0}, INT64_MIN, INT64_MAX, std::int64_t{-42}})
            ExpectLikePrintf(format, value);
    const std::uintptr_t address = ~std::uintptr_t{0} / 3;
    ExpectLikePrintf("%08" PRIXPTR, address);
    ExpectLikePrintf("%" PRIxPTR, address);
    ExpectLikePrintf("%zu", ~std::size_t{0});
    ExpectLikePrintf("%lu", ~0ul);
    ExpectLikePrintf("%llX", ~0ull / 5);
    // The Windows run-time's I64 is the C library's ll.
    written.clear();
    char buffer[64];
    LineWriter line(buffer, sizeof buffer, 3);
    const char* windowsFormat = "%I64u|%I64d";  // not a literal: the compiler reads I as a flag
    line.Format(windowsFormat, ~0ull, -5ll);
    ASSERT_TRUE(line.Finish());
    EXPECT_EQ(written, "18446744073709551615|-5");
    // What the writer leaves to the C library still reads the same.
    ExpectLikePrintf("%+d", 5);
    ExpectLikePrintf("% d", 5);
    ExpectLikePrintf("%#x", 255u);
    ExpectLikePrintf("%.3d", 5);
    ExpectLikePrintf("%c", 'z');
    FakeSystem::State().write = nullptr;
}

}  // namespace
}  // namespace zindle
