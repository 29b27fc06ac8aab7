/*
 * Checks how a line of the memory log is turned into fields. Whole log lines are built as strings
 * and handed to ParseLogLine, and the kind it reports is looked at before the fields that depend
 * on it. Block lines run through one table of cases, while banners, messages and stack lists have
 * tests of their own. A stack line takes a second step, in which its text goes on to
 * ParseStackText. Damaged input has to come back as Unparsable or be refused, not be half read.
 */
#include "LogLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zindle::logtool {
namespace {

// The two blanks at the end belong to the layout: the next character is the first of the context
// column, so a case appends "C=" or 23 blanks directly.
constexpr const char* kPrefix = "03/07/2015 14:05:09.042  System Memory=1834M  ";

struct BlockCase {
    // Becomes part of the GoogleTest test name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    std::string line;
    LineKind kind;
    const char* context;
    uint64_t address;
    uint32_t length;
    const char* pool;
    const char* sourceFile;
    int32_t sourceLine;
};

class BlockLineTest : public ::testing::TestWithParam<BlockCase> {};

// The parsed line views the case's own string, which GetParam returns by reference, so the views
// stay valid for the whole test.
TEST_P(BlockLineTest, FieldsComeOutWhole) {
    const BlockCase& c = GetParam();
    const LogLine line = ParseLogLine(c.line);
    // Stops at a wrong kind, since the field checks after it would only add noise, and prints the
    // raw line to show which text failed.
    ASSERT_EQ(line.kind, c.kind) << c.line;
    EXPECT_EQ(line.context, c.context);
    EXPECT_EQ(line.address, c.address);
    EXPECT_EQ(line.length, c.length);
    EXPECT_EQ(line.pool, c.pool);
    EXPECT_EQ(line.sourceFile, c.sourceFile);
    EXPECT_EQ(line.sourceLine, c.sourceLine);
}

// A std::string, because two character pointers cannot be joined with +, and the lines below are
// all built as P + "...".
const std::string P = kPrefix;

// Fields a line leaves out are expected as "" or 0. A source line may be decimal or hex, so 0x11ad
// reads as 4525. The 23-character name overruns its 20-column field and pushes ALLOCATE three
// columns right, so fixed offsets would misread it. A length printed as -1073741824 is the 32-bit
// pattern of 4294967296 - 1073741824 = 3221225472.
INSTANTIATE_TEST_SUITE_P(
    Formats, BlockLineTest,
    ::testing::Values(
        BlockCase{"CustomAllocate",
                  P + "C=CDocument            ALLOCATE  addr=0x0A1B2C08, length=3000     Pool=FS "
                      "[doc.cpp, 42]\r",
                  LineKind::Allocate, "CDocument", 0x0A1B2C08, 3000, "FS", "doc.cpp", 42},
        BlockCase{"CustomReleaseWithSevenBlanks",
                  P + "C=CDocument            RELEASE   addr=0x0A1B2C08, length=3000             "
                      "[doc.cpp, 43]",
                  LineKind::Release, "CDocument", 0x0A1B2C08, 3000, "", "doc.cpp", 43},
        BlockCase{"UnnamedContextAndNoFile",
                  P + "C=                     ALLOCATE  addr=0x00402000, length=16       ",
                  LineKind::Allocate, "", 0x00402000, 16, "", "", 0},
        BlockCase{"NameWithBlanksAndSemicolon",
                  P + "C=Temp; 1              RELEASE   addr=0x00402000, length=0        "
                      "[a.cpp, 1]",
                  LineKind::Release, "Temp; 1", 0x00402000, 0, "", "a.cpp", 1},
        BlockCase{"NameOf23CharactersShiftsTheText",
                  P + "C=CParagraphStyleOverride ALLOCATE  addr=0x7F12AB340008, length=8        "
                      "Pool=XL [x.cpp, 7]",
                  LineKind::Allocate, "CParagraphStyleOverride", 0x7F12AB340008, 8, "XL", "x.cpp",
                  7},
        BlockCase{"FileNameHoldingCommaBlank",
                  P + "C=Viewer               ALLOCATE  addr=0x00402000, length=5        "
                      "[dir, with comma/f.cpp, 99]",
                  LineKind::Allocate, "Viewer", 0x00402000, 5, "", "dir, with comma/f.cpp", 99},
        BlockCase{"ModuleOffsetInHex",
                  P + "C=leaky                RELEASE   addr=0x7F0010, length=12               "
                      "[/bin/leaky, 0x11ad]",
                  LineKind::Release, "leaky", 0x7F0010, 12, "", "/bin/leaky", 0x11ad},
        BlockCase{"SizeOf3GBPrintedNegative",
                  P + "C=Viewer               ALLOCATE  addr=0x00000000, length=-1073741824 "
                      "Pool=XL",
                  LineKind::Allocate, "Viewer", 0, 3221225472u, "XL", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogLineTest, BannersInfoAndErrorLines) {
    const LogLine startup = ParseLogLine(
        "********** Zindle Memory Log 03/07/2015 14:05:09 STARTUP: System Memory=1834M\r");
    EXPECT_EQ(startup.kind, LineKind::Startup);
    const LogLine shutdown =
        ParseLogLine("********** Zindle Memory Log 03/07/2015 14:05:10 SHUTDOWN: System Memory=0M");
    EXPECT_EQ(shutdown.kind, LineKind::Shutdown);
    // Times count in milliseconds, so the banners' 14:05:09 and 14:05:10 lie 1000 apart.
    EXPECT_EQ(shutdown.time - startup.time, 1000);

    // A parsed line views the text it was given, so the texts outlive the lines.
    const std::string infoText = P + "                       INFO     Released XLSize Pool";
    const LogLine info = ParseLogLine(infoText);
    EXPECT_EQ(info.kind, LineKind::Info);
    EXPECT_EQ(info.text, "Released XLSize Pool");
    const std::string errorText =
        P + "                       ERROR    Custom Memory Manager (XL Pool): Memory Corruption.\r";
    const LogLine error = ParseLogLine(errorText);
    EXPECT_EQ(error.kind, LineKind::Error);
    EXPECT_EQ(error.text, "Custom Memory Manager (XL Pool): Memory Corruption.");
    // A message line may end after its level word and still keep its kind. Only the kind is read
    // here, because the joined string is gone once the statement ends.
    EXPECT_EQ(ParseLogLine(P + "                       ERROR   ").kind, LineKind::Error);
}

// The site runs from after the opening bracket to the end of the line without its CR. Without a
// stack the closing bracket is not part of it, as "/bin/leaky, 4525" shows.
TEST(LogLineTest, ABlockLineNamesItsStackAfterItsBracket) {
    const std::string text = P +
                             "C=leaky                ALLOCATE  addr=0x7F0010, length=12       "
                             "Pool=FS [/bin/leaky, 4525] stack=361463\r";
    const LogLine line = ParseLogLine(text);
    ASSERT_EQ(line.kind, LineKind::Allocate);
    EXPECT_EQ(line.sourceFile, "/bin/leaky");
    EXPECT_EQ(line.sourceLine, 4525);
    // The stack is part of the site, so that one place reached by two stacks is two sites.
    EXPECT_EQ(line.site, "/bin/leaky, 4525] stack=361463");
    EXPECT_EQ(StackOfSite(line.site), 361463u);
    EXPECT_EQ(StackOfSite("/bin/leaky, 4525"), 0u);
    // Each tail closes the bracket and then spoils the stack number: no digits, zero, a letter
    // after the digits, and a value above 4294967295, the largest 32 bits can hold. Zero is what
    // StackOfSite answers for a site without a stack, so it cannot serve as a number.
    for (const char* tail : {"] stack=", "] stack=0", "] stack=12x", "] stack=99999999999"}) {
        const std::string bad =
            P + "C=leaky                ALLOCATE  addr=0x10, length=1 [f, 1" + tail;
        EXPECT_EQ(ParseLogLine(bad).kind, LineKind::Unparsable) << bad;
    }
}

TEST(LogLineTest, StackLinesListModulesAndOffsets) {
    const std::string text = P +
                             "                       INFO     stack 7 [/bin/leaky, 0x11ad] "
                             "[/odd, 0x1 path/lib.so, 0x2a1ca]";
    const LogLine line = ParseLogLine(text);
    ASSERT_EQ(line.kind, LineKind::Stack);
    uint32_t number = 0;
    std::vector<StackFrameText> frames;
    // Must succeed before the frames are indexed, hence the assertion that ends the test.
    ASSERT_TRUE(ParseStackText(line.text, number, frames));
    EXPECT_EQ(number, 7u);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].module, "/bin/leaky");
    EXPECT_EQ(frames[0].offset, 0x11adu);
    // A module whose path holds ", 0x" itself ends at the first offset that closes a frame.
    EXPECT_EQ(frames[1].module, "/odd, 0x1 path/lib.so");
    EXPECT_EQ(frames[1].offset, 0x2a1cau);
    // Other INFO lines that start with the word stay INFO lines; damaged lists are refused.
    EXPECT_EQ(ParseLogLine(P + "                       INFO     stack overflow").kind,
              LineKind::Info);
    // In order: no frame at all, stack number zero, an offset without digits, a missing comma, and
    // text after the last frame.
    for (const char* bad : {"stack 7", "stack 0 [/a, 0x1]", "stack 7 [/a, 0x]", "stack 7 [/a 0x1]",
                            "stack 7 [/a, 0x1] x"}) {
        EXPECT_FALSE(ParseStackText(bad, number, frames)) << bad;
    }
}

TEST(LogLineTest, DamagedLinesAreUnparsable) {
    for (const std::string& text : {
             // The literals are wrapped in std::string because every element of the braced list
             // must have one type, and P + "..." already is a std::string.
             std::string("garbage"),
             std::string("********** Zindle Memory Log 03/07/2015 14:05:09 RESTART: x"),
             std::string("13/07/2015 14:05:09.042  System Memory=1834M  C=X  ALLOCATE  "
                         "addr=0x1, length=1"),
             P + "C=Viewer               ALLOCATE  addr=0xZZ, length=5",
             P + "C=Viewer               ALLOCATE  addr=0x10, length=",
             P + "C=Viewer               ALLOCATE  addr=0x10, length=5 [no line]",
             P + "C=Viewer               ALLOCATE  addr=0x10, length=5 [/bin/v, 0x]",
             P + "C=Viewer               ALLOCATE  addr=0x10, length=5 [/bin/v, 0x1g]",
             P + "C=Viewer               RESIZE    addr=0x10, length=5",
             P + "                       DEBUG    text",
         }) {
        EXPECT_EQ(ParseLogLine(text).kind, LineKind::Unparsable) << text;
    }
    // A line that holds nothing but its CR counts as empty, not as damaged.
    EXPECT_EQ(ParseLogLine("\r").kind, LineKind::Empty);
}

}  // namespace
}  // namespace zindle::logtool
