// zindle-run's command line: the defaults, every option, and the mistakes it refuses.
#include "RunOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zindle::run {
namespace {

// One parse's outcome, returned by value so that a test can check the verdict, the options and the
// error text together.
struct Parsed {
    bool ok;
    RunOptions options;
    std::string error;
};

// Takes the words by value because argv needs writable characters. The program name goes in first,
// as argv[0], so that the tests list only what follows it.
Parsed Parse(std::vector<std::string> words) {
    words.insert(words.begin(), "zindle-run");
    std::vector<char*> argv;
    // By reference, and only after the insert above: the pointers must lead into the strings in
    // `words` themselves, and inserting later could move those strings. They dangle once this
    // function returns, so the options must hold copies of their text.
    for (std::string& word : words)
        argv.push_back(word.data());
    Parsed parsed{};
    parsed.ok =
        ParseRunOptions(static_cast<int>(argv.size()), argv.data(), parsed.options, parsed.error);
    return parsed;
}

TEST(RunOptionsTest, DefaultsAreCustomPoolsNoLogReportOnStandardError) {
    const Parsed parsed = Parse({"--", "prog", "--log", "x"});
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.options.method, "");
    EXPECT_FALSE(parsed.options.log);
    EXPECT_EQ(parsed.options.report, "stderr");
    // What follows "--" is the program's, options included.
    EXPECT_EQ(parsed.options.program, (std::vector<std::string>{"prog", "--log", "x"}));
}

// The second case gives no program after "--method crt" and still succeeds. In the third, "--help"
// comes after "prog", so it is one of the program's words and the action stays Run.
TEST(RunOptionsTest, HelpAndVersionNeedNoProgramButOnlyBeforeIt) {
    const struct {
        std::vector<std::string> words;
        RunOptions::Action action;
    } cases[] = {
        {{"--help"}, RunOptions::Action::Help},
        {{"--method", "crt", "--version"}, RunOptions::Action::Version},
        {{"--", "prog", "--help"}, RunOptions::Action::Run},
    };
    for (const auto& c : cases) {
        const Parsed parsed = Parse(c.words);
        ASSERT_TRUE(parsed.ok) << parsed.error;
        EXPECT_EQ(parsed.options.action, c.action) << c.words.back();
    }
}

TEST(RunOptionsTest, ProgramMayFollowTheOptionsWithoutSeparator) {
    // "private" is consumed as the value of "--method", so "prog" is the first free word and ends
    // the options. The later "--method crt" therefore leaves the method at "private".
    const Parsed parsed = Parse({"--method", "private", "prog", "--method", "crt"});
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.options.method, "private");
    EXPECT_EQ(parsed.options.program, (std::vector<std::string>{"prog", "--method", "crt"}));
}

TEST(RunOptionsTest, EveryOptionIsTaken) {
    const Parsed parsed = Parse({"--method", "crt", "--log-dir", "/tmp/l", "--report", "out.txt",
                                 "--settings", "s.reg", "--", "prog"});
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.options.method, "crt");
    // "--log" was not among the words: naming a folder with "--log-dir" turns the log on by
    // itself.
    EXPECT_TRUE(parsed.options.log);
    EXPECT_EQ(parsed.options.logFolder, "/tmp/l");
    EXPECT_EQ(parsed.options.report, "out.txt");
    EXPECT_EQ(parsed.options.settings, "s.reg");
}

TEST(RunOptionsTest, LeakOptionsAndStackDepth) {
    const Parsed parsed = Parse({"--leaks", "--leaks-json", "l.json", "--stack-depth", "16",
                                 "--skip", "libfoo.so", "--skip", "libbar.so", "prog"});
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_TRUE(parsed.options.leaks);
    EXPECT_EQ(parsed.options.leaksJson, "l.json");
    EXPECT_EQ(parsed.options.stackDepth, 16u);
    // A repeated "--skip" adds to the list, in the order given, instead of replacing the earlier
    // value.
    EXPECT_EQ(parsed.options.skip, (std::vector<std::string>{"libfoo.so", "libbar.so"}));
    // Zero can only mean that the option was not given, since an explicit "--stack-depth 0" is
    // refused.
    EXPECT_EQ(Parse({"prog"}).options.stackDepth, 0u);  // the preload's default
}

TEST(RunOptionsTest, MistakesAreRefusedWithTheirReason) {
    struct Case {
        std::vector<std::string> words;
        const char* reason;
    };
    // The depths 0 and 33 lie just outside the accepted range, and "8x" shows that a number with
    // trailing characters is refused whole. "--log" is valid in itself, so there the error is the
    // missing program.
    const Case cases[] = {
        {{"--method", "fast", "--", "prog"}, "unknown method: fast"},
        {{"--method"}, "--method needs a value"},
        {{"--verbose", "--", "prog"}, "unknown option: --verbose"},
        {{"--log"}, "no program given"},
        {{"--stack-depth", "0", "prog"}, "--stack-depth takes 1 to 32 frames, not 0"},
        {{"--stack-depth", "33", "prog"}, "--stack-depth takes 1 to 32 frames, not 33"},
        {{"--stack-depth", "8x", "prog"}, "--stack-depth takes 1 to 32 frames, not 8x"},
        {{"--leaks-json"}, "--leaks-json needs a value"},
        {{
             "--",
         },
         "no program given"},
    };
    for (const Case& c : cases) {
        const Parsed parsed = Parse(c.words);
        EXPECT_FALSE(parsed.ok);
        // The whole message is compared, so rewording one in the parser means changing it here
        // too.
        EXPECT_EQ(parsed.error, c.reason);
    }
}

}  // namespace
}  // namespace zindle::run
