// A thousand loads and unloads in one process: each really unloads, and nothing is left
// behind but the loader's own small caches.
#include <gtest/gtest.h>

#include <sstream>

#include "stress/LogLines.h"
#include "support/HostFolder.h"

namespace zindle::testing {
namespace {

constexpr int kRounds = 1000;
// The loader and the C library keep a little of their own across loads (name caches, the
// scope lists); a leaked pool region would be 64 KB at the least, a leaked item 52 KB.
constexpr long long kSlackBytes = 48 * 1024;
constexpr int kSlackMappings = 2;

TEST(ReloadTest, AThousandLoadsLeaveNothingBehind) {
    HostFolder host("zindle-reload-host");
    // Freed memory goes straight back under the address sanitizer, so that its quarantine
    // does not read as address space lost.
    const HostResult result = host.Run({host.SettingsPath().string(), std::to_string(kRounds)}, "",
                                       {"ASAN_OPTIONS=quarantine_size_mb=0"});
    ASSERT_EQ(result.exitCode, 0) << result.err;

    std::istringstream out(result.out);
    std::string word;
    int stillLoaded = -1, failures = -1, countBefore = 0, countAfter = 0, fdsBefore = 0,
        fdsAfter = 0, sanitized = 0;
    long long bytesBefore = 0, bytesAfter = 0;
    out >> word >> stillLoaded >> word >> failures >> word >> bytesBefore >> countBefore >>
        bytesAfter >> countAfter >> word >> fdsBefore >> fdsAfter >> word >> sanitized;
    EXPECT_EQ(stillLoaded, 0);
    EXPECT_EQ(failures, 0);
    if (sanitized == 0) {
        EXPECT_LE(bytesAfter - bytesBefore, kSlackBytes) << result.out;
        EXPECT_LE(countAfter - countBefore, kSlackMappings) << result.out;
    }
    EXPECT_EQ(fdsAfter, fdsBefore);

    // One run of the log per logged round, each opened and closed, with its client line.
    const ParsedLog log = ParseLog(host.LogText());
    EXPECT_TRUE(log.damaged.empty());
    int startups = 0, shutdowns = 0, rounds = 0;
    for (const LogLine& line : log.lines) {
        startups += line.event == LogEvent::Startup ? 1 : 0;
        shutdowns += line.event == LogEvent::Shutdown ? 1 : 0;
        rounds += line.kind == LogLineKind::Info && line.text.rfind("round ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(startups, kRounds / 10);
    EXPECT_EQ(shutdowns, kRounds / 10);
    EXPECT_EQ(rounds, kRounds / 10);
}

}  // namespace
}  // namespace zindle::testing
