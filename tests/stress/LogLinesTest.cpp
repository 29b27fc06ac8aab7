// The strict reader must tell whole lines from torn and interleaved ones, or the stress
// tests' "no damaged line" would prove nothing.
#include "stress/LogLines.h"

#include <gtest/gtest.h>

namespace zindle::testing {
namespace {

// Ends in two blanks because the reader finds the end of the stamp by searching for "M  "; the
// level columns or "C=" follow directly.
constexpr char kStamp[] = "03/15/2024 09:05:07.042  System Memory=1234M  ";

TEST(LogLinesTest, WholeLinesOfEveryLayoutParse) {
    // The blanks are part of the test. Length 3000 is padded by four to eight columns, then one
    // more blank precedes the pool field, while the custom RELEASE has four, eight more, and one
    // before its bracket. The last name has 23 characters, the longest the reader accepts.
    const std::string lines[] = {
        "********** Zindle Memory Log 03/15/2024 09:05:07 STARTUP: System Memory=1234M",
        std::string(kStamp) + "                       INFO     text with  blanks",
        std::string(kStamp) + "                       ERROR    ",
        std::string(kStamp) + "C=                     ALLOCATE  addr=0x00001000, length=3000     " +
            "Pool=FS [a.cpp, 12]",
        std::string(kStamp) + "C=UnknownMemory        RELEASE   addr=0x7F0000001000, length=3000" +
            "             [a.cpp, -1]",
        std::string(kStamp) + "C=PrintBuffer Ptr      RELEASE   addr=0x00001000, length=123456789",
        std::string(kStamp) +
            "C=ABCDEFGHIJKLMNOPQRSTUVW ALLOCATE  addr=0x00001000, length=1       " + " [b.cpp, 7]",
    };
    for (const auto& line : lines) {
        LogLine parsed;
        EXPECT_TRUE(ParseLogLine(line, &parsed)) << line;
    }
    LogLine parsed;
    // This line pairs an address wider than 32 bits with a negative source line, so it shows that
    // neither is cut or refused.
    ASSERT_TRUE(ParseLogLine(lines[4], &parsed));
    EXPECT_EQ(parsed.name, "UnknownMemory");
    EXPECT_EQ(parsed.event, LogEvent::Release);
    EXPECT_EQ(parsed.address, 0x7F0000001000u);
    EXPECT_EQ(parsed.length, 3000u);
    EXPECT_EQ(parsed.file, "a.cpp");
    EXPECT_EQ(parsed.line, -1);
}

TEST(LogLinesTest, TornAndInterleavedLinesAreDamaged) {
    const std::string allocate =
        std::string(kStamp) + "C=Foo                  ALLOCATE  addr=0x00001000, length=30      " +
        " Pool=FS [a.cpp, 12]\r\n";
    const std::string info = std::string(kStamp) + "                       INFO     hello\r\n";
    // The stamp takes 46 characters, so the cut at 60 falls in the padding after the name and the
    // cut at 70 just after the A of ALLOCATE. The later cases break one width each: an unpadded
    // name, a four-digit address, one blank instead of seven before the pool field, and 22 blanks
    // instead of 23 before the level.
    const std::string cases[] = {
        allocate.substr(0, 60) + info,  // cut short, then the next line
        allocate.substr(0, 70) + info.substr(0, 20) + allocate.substr(70),  // one inside another
        allocate.substr(0, allocate.size() - 2) + "\n",                     // no carriage return
        allocate.substr(0, allocate.size() - 1),  // file ends inside the line
        std::string(kStamp) + "C=Foo ALLOCATE  addr=0x00001000, length=30       Pool=FS\r\n",
        std::string(kStamp) + "C=Foo                  ALLOCATE  addr=0x1000, length=30       \r\n",
        std::string(kStamp) +
            "C=Foo                  ALLOCATE  addr=0x00001000, length=30 Pool=FS\r\n",
        std::string(kStamp) + "                      INFO     one column short\r\n",
    };
    for (const auto& content : cases) {
        const ParsedLog log = ParseLog(content);
        EXPECT_FALSE(log.damaged.empty()) << content;
    }
    // The same two lines uncut must pass, so the damage found above comes from the cuts and not
    // from the samples.
    EXPECT_TRUE(ParseLog(allocate + info).damaged.empty());
}

}  // namespace
}  // namespace zindle::testing
