// The whole program on every command and option: each option given to a command is either
// honoured or refused, and a failure is told on standard error alone, with a status not 0.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace zindle::logtool {
namespace {

namespace fs = std::filesystem;

// One run: three contexts with peaks 3000 (Viewer), 200 (Parser) and 10 (Fonts), and three
// sources that leak 3000, 200 and 10 bytes.
constexpr char kLog[] =
    "********** Zindle Memory Log 03/07/2015 10:00:00 STARTUP: System Memory=1834M\r\n"
    "03/07/2015 10:00:01.000  System Memory=1834M  C=Viewer               ALLOCATE  "
    "addr=0x00001000, length=3000     Pool=FS [view.cpp, 10]\r\n"
    "03/07/2015 10:00:01.100  System Memory=1834M  C=Parser               ALLOCATE  "
    "addr=0x00002000, length=200      Pool=FS [parse.cpp, 20]\r\n"
    "03/07/2015 10:00:01.200  System Memory=1834M  C=Fonts                ALLOCATE  "
    "addr=0x00003000, length=10       Pool=FS [fonts.cpp, 30]\r\n"
    "03/07/2015 10:00:02.000  System Memory=1834M                         ERROR    Custom "
    "Memory Manager (Fixed-Size Pool):  Memory Corruption.\r\n"
    "********** Zindle Memory Log 03/07/2015 10:00:03 SHUTDOWN: System Memory=1834M\r\n";

// The status stays -1 when the program could not be started or did not exit by itself; an exit
// code lies between 0 and 255, so the two cannot be confused.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

struct Case {
    const char* name;
    // The arguments; LOG stands for the log above, DIR for a writable folder.
    std::vector<std::string> arguments;
    // The cases use three codes: 0 for an answer, 1 for a file that cannot be read or written, 2
    // for arguments that are refused.
    int status;
    // Texts the output must hold and must not hold; an empty `out` list with `outEmpty` set
    // asks for no output at all.
    std::vector<std::string> outHas;
    // These texts are searched for as written; LOG and DIR are filled in only in the arguments and
    // in outHas.
    std::vector<std::string> outLacks;
    bool outEmpty;
    std::string errHas;
};

// With --top only the listing gets shorter, not the totals: one source is shown, yet the sum stays
// 3000 + 200 + 10 = 3210 bytes in 3 blocks. The heading "The 1 of 3 sources" appears only when
// something is left out, which is why the run without --top must not print "The ".
const Case kCases[] = {
    {"SummaryOfAMissingFileSaysOnlyThat",
     {"summary", "/nonexistent"},
     1,
     {},
     {},
     true,
     "/nonexistent: No such file or directory"},
    {"AMissingFileBesideAGoodOneGivesNoPartialAnswer",
     {"leaks", "LOG", "/nonexistent"},
     1,
     {},
     {},
     true,
     "/nonexistent"},
    {"SummaryTopKeepsTheHighestPeaks",
     {"summary", "--top", "2", "LOG"},
     0,
     {"The 2 of 3 contexts", "Viewer", "Parser"},
     {"Fonts"},
     false,
     ""},
    {"SummaryTopInJson",
     {"summary", "--json", "--top", "1", "LOG"},
     0,
     {"\"Viewer\""},
     {"Parser"},
     false,
     ""},
    {"LeaksTopKeepsTheLargestSourcesAndAllTotals",
     {"leaks", "--top", "1", "LOG"},
     0,
     {"3 block(s), 3210 bytes", "The 1 of 3 sources", "view.cpp:10"},
     {"parse.cpp", "fonts.cpp"},
     false,
     ""},
    {"LeaksTopInCsv",
     {"--top", "2", "leaks", "--csv", "LOG"},
     0,
     {"view.cpp:10", "parse.cpp:20"},
     {"fonts.cpp"},
     false,
     ""},
    {"LeaksWithoutTopListsEverySource", {"leaks", "LOG"}, 0, {"fonts.cpp:30"}, {"The "}, false, ""},
    {"ErrorsRefuseTop",
     {"errors", "--top", "3", "LOG"},
     2,
     {},
     {},
     true,
     "errors does not take --top"},
    {"ErrorsTakeJoinFilesAndCsv",
     {"errors", "--join-files", "--csv", "LOG"},
     0,
     {"Memory Corruption"},
     {},
     false,
     ""},
    {"OnlyPlotTakesOutput",
     {"summary", "--output", "DIR/x", "LOG"},
     2,
     {},
     {},
     true,
     "summary does not take --output"},
    {"LeaksRefuseOutput",
     {"leaks", "--output", "DIR/x", "LOG"},
     2,
     {},
     {},
     true,
     "leaks does not take --output"},
    {"PlotToAMissingFolderSaysOnlyTheFailure",
     {"plot", "--output", "/no/such/dir/chart", "LOG"},
     1,
     {},
     {},
     true,
     "cannot write /no/such/dir/chart.svg: No such file or directory"},
    {"PlotWritesAndCountsItsContexts",
     {"plot", "--top", "2", "--output", "DIR/chart", "LOG"},
     0,
     {"wrote DIR/chart.svg", "2 context(s) drawn"},
     {},
     false,
     ""},
    {"TopMustBePositive",
     {"leaks", "--top", "0", "LOG"},
     2,
     {},
     {},
     true,
     "--top needs a positive number, not 0"},
    {"TopMustBeANumber",
     {"summary", "--top", "3x", "LOG"},
     2,
     {},
     {},
     true,
     "--top needs a positive number, not 3x"},
    {"AValueIsNotAnotherOption",
     {"plot", "--output", "--json", "LOG"},
     2,
     {},
     {},
     true,
     "--output needs a value"},
    {"AMissingValue", {"plot", "LOG", "--top"}, 2, {}, {}, true, "--top needs a value"},
    {"AnEmptyOutputPath",
     {"plot", "--output", "", "LOG"},
     2,
     {},
     {},
     true,
     "--output needs a path"},
    {"JsonAndCsvExcludeEachOther",
     {"summary", "--json", "--csv", "LOG"},
     2,
     {},
     {},
     true,
     "--json and --csv exclude each other"},
    {"AFormatTwiceIsOneFormat",
     {"summary", "--json", "--json", "LOG"},
     0,
     {"\"command\""},
     {},
     false,
     ""},
    {"OnlyLeaksTakeSkip",
     {"summary", "--skip", "libfoo.so", "LOG"},
     2,
     {},
     {},
     true,
     "summary does not take --skip"},
    {"SkipNeedsAModule", {"leaks", "--skip", "", "LOG"}, 2, {}, {}, true, "--skip needs a module"},
    {"LeaksTakeSkipTwice",
     {"leaks", "--skip", "libfoo.so", "--skip", "libbar.so", "LOG"},
     0,
     {"view.cpp:10"},
     {},
     false,
     ""},
    {"UnknownOption", {"summary", "--tpo", "3", "LOG"}, 2, {}, {}, true, "unknown option --tpo"},
    {"UnknownCommand", {"sumary", "LOG"}, 2, {}, {}, true, "unknown command sumary"},
    {"NoLogFile", {"leaks"}, 2, {}, {}, true, "no log file given"},
};

// Makes one shell word of any text. Within single quotes the shell leaves every character as it
// is, and an empty text becomes '', which still reaches the program as an argument; the cases with
// an empty path or module depend on that.
std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        // A single quote cannot stand inside single quotes, so the word is closed, an escaped
        // quote added and the word opened again: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // word is not replaced again without end. The searched word must not be empty, as an empty one
    // is found at every position.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// GoogleTest builds a new fixture for each case, so each has its own folder and log, and a chart
// written by one cannot be taken for that of another.
class CommandLineTest : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        tool_ = testing::BinaryFolder() / "zindle-log";
        // The skip returns from SetUp, and GoogleTest then leaves out the body, so a build without
        // the tool reports skipped cases rather than failed ones.
        if (!fs::exists(tool_))
            GTEST_SKIP() << "zindle-log is not built in " << tool_.parent_path();
        log_ = folder_.Path() / "ZindleLog_03_07_2015.txt";
        testing::WriteWholeFile(log_, kLog);
    }

    std::string Expand(const std::string& text) const {
        // The words may stand inside a longer text, as in DIR/chart. The match is case-sensitive,
        // so the "Log" in the file's own name is left alone.
        return Replace(Replace(text, "LOG", log_.string()), "DIR", folder_.Path().string());
    }

    // Runs the tool through the shell and keeps its two output streams apart: popen gives only
    // standard output, so standard error goes to a file that is read afterwards. Without the split
    // no case could tell that a failure is absent from the answer.
    Outcome Run(const std::vector<std::string>& arguments) const {
        std::string command = Quote(tool_.string());
        // Appended piece by piece: GCC 12 takes an operator+ chain for an overlapping copy.
        for (const std::string& argument : arguments) {
            command += ' ';
            command += Quote(Expand(argument));
        }
        const fs::path errPath = folder_.Path() / "stderr.txt";
        command += " 2>";
        command += Quote(errPath.string());
        Outcome outcome;
        std::FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr)
            return outcome;
        char buffer[4096];
        size_t count;
        // Read to the end before pclose: a program that still had output to write would otherwise
        // block on a full pipe or lose its reader.
        while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            outcome.out.append(buffer, count);
        // pclose gives a wait status, not the exit code; on Linux an exit with 2 arrives as 512. A
        // program ended by a signal has no exit code and yields -1.
        const int raw = pclose(pipe);
        outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        // Read only after pclose has waited for the command, when the file is complete.
        outcome.err = testing::ReadWholeFile(errPath);
        return outcome;
    }

    testing::TemporaryFolder folder_;
    fs::path tool_;
    fs::path log_;
};

TEST_P(CommandLineTest, HonoursOrRefuses) {
    const Case& c = GetParam();
    const Outcome outcome = Run(c.arguments);
    EXPECT_EQ(outcome.status, c.status) << outcome.out << outcome.err;
    // Refused options and failed files must leave standard output empty, so that a script reading
    // it never takes half an answer for a whole one.
    if (c.outEmpty) {
        EXPECT_EQ(outcome.out, "") << "a failure printed an answer beside its error";
    }
    for (const std::string& text : c.outHas) {
        // Expanded because the program names the real path, as in "wrote DIR/chart.svg".
        EXPECT_NE(outcome.out.find(Expand(text)), std::string::npos) << text << " in\n"
                                                                     << outcome.out;
    }
    for (const std::string& text : c.outLacks) {
        EXPECT_EQ(outcome.out.find(text), std::string::npos) << text << " in\n" << outcome.out;
    }
    if (!c.errHas.empty()) {
        EXPECT_NE(outcome.err.find(c.errHas), std::string::npos) << outcome.err;
    }
    // A successful run must not print a message under the program's own name; other text on
    // standard error is let through.
    if (c.status == 0) {
        EXPECT_EQ(outcome.err.find("zindle-log:"), std::string::npos) << outcome.err;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, CommandLineTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // The name becomes the end of the test's full name, so GoogleTest
                             // needs it unique and made of letters, digits and underscores only.
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace zindle::logtool
