// The custom method through the loaded library: pool events and corruption in the real log.
#include <gtest/gtest.h>

#include <regex>

#include "integration/ClientRun.h"

namespace zindle::testing {
namespace {

// The log's lines after the date, time and memory figure: "C=<name> <text>" for context lines,
// "INFO     <text>" / "ERROR    <text>" for the others.
std::vector<std::string> Events(const std::string& log) {
    // The name part is \S*, so the contexts used here must have names without blanks; the rest of
    // a name like "Temp; 1" would end up in the event text. STARTUP and SHUTDOWN lines do not
    // match and are left out.
    static const std::regex line(
        R"(^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3}  System Memory=\d+M  (?:C=\S*\s+|\s{23})(.*)$)");
    std::vector<std::string> events;
    std::size_t start = 0;
    while (start < log.size()) {
        const std::size_t end = log.find("\r\n", start);
        const std::string text = log.substr(start, end - start);
        std::smatch match;
        if (std::regex_match(text, match, line))
            events.push_back(match[1]);
        // Without this break an unterminated last line would loop forever: npos + 2 wraps to 1,
        // and the scan would start again near the beginning.
        if (end == std::string::npos)
            break;
        start = end + 2;
    }
    return events;
}

// Context lines write addresses in upper case and pool events in lower case, so the caller picks
// the form to compare with.
std::string Hex(const std::string& address, bool upper) {
    std::string digits = address.substr(2);  // without 0x
    for (auto& c : digits) {
        c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                    : std::tolower(static_cast<unsigned char>(c)));
    }
    return digits;
}

TEST(CustomMethodLog, PoolEventsAndCorruptionAreLoggedWordForWord) {
    ClientFolder client;
    client.WriteSettings("\"EnableLogging\"=dword:1\r\n");
    // Offsets count from the block's start: 100 is the first byte after a 100-byte block, and -1
    // is the byte just before block 2. The pokes print nothing, which leaves eleven lines of
    // output.
    const auto result = client.Run(
        "load\n"
        "alloc 20 7 f.cpp 1\nrelease 0 7 f.cpp 2\n"                 // a fixed pool comes and goes
        "alloc 100 8 g.cpp 3\npoke 1 100 0\nrelease 1 8 g.cpp 4\n"  // tail guard hit
        "alloc 6000 9\npoke 2 -1 0\nrelease 2 9\n"                  // head guard of a run hit
        "alloc 50000 10 h.cpp 5\nquery 3\nrelease 3 10 h.cpp 6\n"
        "query 0x10\nrelease 0x10 11\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto out = result.outLines();
    ASSERT_EQ(out.size(), 11u);
    // "block 0 " is eight characters long, so substr(8) leaves the address. This holds while block
    // numbers have one digit.
    const std::string small = out[0].substr(8), damaged = out[2].substr(8), mid = out[4].substr(8),
                      large = out[6].substr(8);
    EXPECT_EQ(out[1], "released 1");
    EXPECT_EQ(out[3], "released 0");
    EXPECT_EQ(out[5], "released 0");
    EXPECT_EQ(out[7], "query 1 50000");
    EXPECT_EQ(out[8], "released 1");
    EXPECT_EQ(out[9], "query 0 0");
    EXPECT_EQ(out[10], "released 0");

    const auto events = Events(client.LogText());
    // Each of the four blocks gives four events: its pool is set up, it is allocated, its pool is
    // released or reported corrupt, and its release is logged. The two calls on 0x10 add one each,
    // 4 * 4 + 2 = 18.
    ASSERT_EQ(events.size(), 18u) << client.LogText();
    std::smatch pool;
    ASSERT_TRUE(std::regex_match(
        events[0], pool,
        std::regex(
            R"(INFO     Allocated FixedSize Pool at address: ([0-9a-f]{8,}), pool size: 131072, and slot size=64)")));
    const std::string fixedPool = pool[1];
    EXPECT_EQ(events[1],
              "ALLOCATE  addr=0x" + Hex(small, true) + ", length=20       Pool=FS [f.cpp, 1]");
    EXPECT_EQ(events[2], "INFO     Released FixedSize Pool at address: " + fixedPool);
    // A release leaves the seven columns of Pool=FS blank, so 20 is followed by 6 blanks to fill
    // the length column, then 1 + 7 + 1 before the place.
    EXPECT_EQ(events[3],
              "RELEASE   addr=0x" + Hex(small, true) + ", length=20               [f.cpp, 2]");
    EXPECT_TRUE(events[4].starts_with("INFO     Allocated FixedSize Pool at address: "));
    EXPECT_TRUE(events[4].ends_with(", pool size: 262144, and slot size=128"));
    EXPECT_EQ(events[5],
              "ALLOCATE  addr=0x" + Hex(damaged, true) + ", length=100      Pool=FS [g.cpp, 3]");
    // Corruption keeps the (now empty) pool; the release line still shows the block's size.
    EXPECT_EQ(events[6], "ERROR    Custom Memory Manager (Fixed-Size Pool):  Memory Corruption.");
    EXPECT_EQ(events[7],
              "RELEASE   addr=0x" + Hex(damaged, true) + ", length=100              [g.cpp, 4]");
    EXPECT_TRUE(std::regex_match(
        events[8],
        std::regex(
            R"(INFO     Allocated VariableSize Pool at address: [0-9a-f]{8,}, pool size: 4194304, slot size: 1024)")));
    EXPECT_EQ(events[9], "ALLOCATE  addr=0x" + Hex(mid, true) + ", length=6000     Pool=VS");
    EXPECT_EQ(events[10], "ERROR    Custom Memory Manager (Vari-Size Pool): Memory Corruption.");
    EXPECT_EQ(events[11], "RELEASE   addr=0x" + Hex(mid, true) + ", length=6000    ");
    // The pool holds a single item and is logged under the block's own address, so both events are
    // checked against the same value.
    EXPECT_EQ(events[12], "INFO     Allocated XLSize Pool (single item) at address: " +
                              Hex(large, false) + ", and size: 50000");
    EXPECT_EQ(events[13],
              "ALLOCATE  addr=0x" + Hex(large, true) + ", length=50000    Pool=XL [h.cpp, 5]");
    EXPECT_EQ(events[14], "INFO     Released XLSize Pool at address: " + Hex(large, false));
    EXPECT_EQ(events[15],
              "RELEASE   addr=0x" + Hex(large, true) + ", length=50000            [h.cpp, 6]");
    // An address no pool holds: the size query calls it extra-large corruption, the release
    // fails silently.
    EXPECT_EQ(events[16], "ERROR    Custom Memory Manager (XL Pool): Memory Corruption.");
    // The failed release is logged all the same, with length 0 as no size is known. The address is
    // padded to eight digits.
    EXPECT_EQ(events[17], "RELEASE   addr=0x00000010, length=0       ");

    EXPECT_NE(result.err.find("g.cpp(4) : Zindle failed to release memory " + damaged +
                              " for ContextID 8\n"),
              std::string::npos)
        << result.err;
}

}  // namespace
}  // namespace zindle::testing
