// zindle-run's command line: the defaults, every option, and the mistakes it refuses.
#include "RunOptions.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "RunEnvironment.h"
#include "settings/SettingsTable.h"

namespace zindle::run {
namespace {

struct Parsed {
    bool ok;
    RunOptions options;
    std::string error;
};

// Runs the parser on words as a shell would hand them over, with the launcher's name put in as
// word 0. The words are taken by value because argv needs writable characters.
Parsed Parse(std::vector<std::string> words) {
    words.insert(words.begin(), "zindle-run");
    std::vector<char*> argv;
    // The pointers are gathered only after the insertion above, which may move the strings. No
    // null pointer closes the array, so the count alone bounds it.
    for (std::string& word : words)
        argv.push_back(word.data());
    Parsed parsed{};
    parsed.ok =
        ParseRunOptions(static_cast<int>(argv.size()), argv.data(), parsed.options, parsed.error);
    return parsed;
}

using Words = std::vector<std::string>;
using settings::SettingRow;
using settings::SettingType;

TEST(RunOptionsTest, DefaultsAreCustomPoolsNoLogAndASummary) {
    const Parsed parsed = Parse({"--", "prog", "--log", "x"});
    ASSERT_TRUE(parsed.ok) << parsed.error;
    // An empty method means that none was chosen. The default's name is filled in only when the
    // environment is made, and is left out there if a settings file is given.
    EXPECT_EQ(parsed.options.method, "");
    EXPECT_FALSE(parsed.options.log);
    EXPECT_EQ(parsed.options.report, "summary");
    EXPECT_EQ(parsed.options.logSync, "batch");
    EXPECT_FALSE(ReportIsFile(parsed.options));
    // What follows "--" is the program's, options included.
    EXPECT_EQ(parsed.options.program, (Words{"prog", "--log", "x"}));
}

TEST(RunOptionsTest, EachOptionSetsWhatItNames) {
    struct Case {
        Words words;
        // A plain function pointer is enough, since the checks capture nothing and see only the
        // options handed to them.
        void (*check)(const RunOptions& options);
    };
    const Case cases[] = {
        {{"--method", "crt", "p"}, [](const RunOptions& o) { EXPECT_EQ(o.method, "crt"); }},
        {{"--method=private", "p"}, [](const RunOptions& o) { EXPECT_EQ(o.method, "private"); }},
        {{"--log", "p"},
         [](const RunOptions& o) {
             EXPECT_TRUE(o.log);
             EXPECT_EQ(o.logFolder, "");
         }},
        {{"--log-dir", "a/b/c", "p"},
         [](const RunOptions& o) {
             // Naming a folder turns the log on by itself, without --log.
             EXPECT_TRUE(o.log);
             EXPECT_EQ(o.logFolder, "a/b/c");
         }},
        {{"--log-sync", "line", "p"}, [](const RunOptions& o) { EXPECT_EQ(o.logSync, "line"); }},
        {{"--report", "out.report", "p"},
         [](const RunOptions& o) {
             EXPECT_EQ(o.report, "out.report");
             EXPECT_TRUE(ReportIsFile(o));
         }},
        {{"--report=stderr", "p"},
         [](const RunOptions& o) {
             EXPECT_EQ(o.report, "stderr");
             EXPECT_FALSE(ReportIsFile(o));
         }},
        {{"--settings", "s.reg", "p"}, [](const RunOptions& o) { EXPECT_EQ(o.settings, "s.reg"); }},
        {{"--leaks", "--leaks-json", "l.json", "p"},
         [](const RunOptions& o) {
             EXPECT_TRUE(o.leaks);
             EXPECT_EQ(o.leaksJson, "l.json");
             // 0 can stand for "not given" because the parser accepts only 1 to 32 from the user.
             EXPECT_EQ(o.stackDepth, 0u);  // the preload's default
         }},
        {{"--stack-depth", "16", "--skip", "libfoo.so", "--skip=libbar.so", "p"},
         [](const RunOptions& o) {
             EXPECT_EQ(o.stackDepth, 16u);
             // Repeating --skip adds to the list and keeps the order, where both the spaced and
             // the = form count.
             EXPECT_EQ(o.skip, (Words{"libfoo.so", "libbar.so"}));
         }},
        {{"--quarantine", "0", "p"}, [](const RunOptions& o) { EXPECT_EQ(o.quarantine, "0"); }},
        {{"--guard-sample", "1", "p"}, [](const RunOptions& o) { EXPECT_EQ(o.guardSample, "1"); }},
        {{"--guard-side", "start", "p"},
         [](const RunOptions& o) { EXPECT_EQ(o.guardSide, "start"); }},
        // The first word that is no option starts the program, and the rest is its own.
        {{"--method", "private", "prog", "--method", "crt"},
         [](const RunOptions& o) {
             // Parsing stops at prog, so the later --method crt does not replace private but goes
             // to the program as it stands.
             EXPECT_EQ(o.method, "private");
             EXPECT_EQ(o.program, (Words{"prog", "--method", "crt"}));
         }},
    };
    for (const Case& c : cases) {
        const Parsed parsed = Parse(c.words);
        // A failed parse ends the test here, as its options would tell nothing. The trace set next
        // names the option when an expectation inside a check fails.
        ASSERT_TRUE(parsed.ok) << c.words[0] << ": " << parsed.error;
        SCOPED_TRACE(c.words[0]);
        c.check(parsed.options);
    }
}

// The preload reads ZINDLE_REPORT through the same words as the launcher's --report.
TEST(RunOptionsTest, ReportWordsAreTheRowsWordsAndAnythingElseIsAFile) {
    using settings::ReportWord;
    // Words match whole and in exact case. None with a capital, two words joined by a bar and even
    // the placeholder FILE are therefore taken as file names.
    const struct {
        const char* value;
        ReportWord word;
    } cases[] = {
        {"summary", ReportWord::Summary}, {"stderr", ReportWord::StandardError},
        {"window", ReportWord::Window},   {"none", ReportWord::None},
        {"FILE", ReportWord::File},       {"None", ReportWord::File},
        {"none.txt", ReportWord::File},   {"summary|stderr", ReportWord::File},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(settings::ReportWordOf(c.value), c.word);
        const Parsed parsed = Parse({std::string("--report=") + c.value, "p"});
        ASSERT_TRUE(parsed.ok) << parsed.error;
        // The launcher's view of --report must agree with ReportWordOf for the same text, or
        // launcher and preload would treat one value differently.
        EXPECT_EQ(ReportIsFile(parsed.options), c.word == ReportWord::File);
        EXPECT_EQ(ReportIsNone(parsed.options), c.word == ReportWord::None);
        // Only the fixed words can be turned back into their text; a file's word does not hold the
        // name that was given.
        if (c.word != ReportWord::File) {
            EXPECT_EQ(settings::ReportWordText(c.word), c.value);
        }
    }
}

// Help and version are accepted without a program, even after other options. Once the program or
// the separator has been met, the same words belong to the program and the action stays Run.
TEST(RunOptionsTest, HelpAndVersionNeedNoProgramButOnlyBeforeIt) {
    const struct {
        Words words;
        RunOptions::Action action;
    } cases[] = {
        {{"--help"}, RunOptions::Action::Help},
        {{"-h"}, RunOptions::Action::Help},
        {{"--method", "crt", "--version"}, RunOptions::Action::Version},
        {{"--", "prog", "--help"}, RunOptions::Action::Run},
        {{"prog", "-h"}, RunOptions::Action::Run},
    };
    for (const auto& c : cases) {
        const Parsed parsed = Parse(c.words);
        ASSERT_TRUE(parsed.ok) << parsed.error;
        EXPECT_EQ(parsed.options.action, c.action) << c.words.back();
    }
}

TEST(RunOptionsTest, MistakesAreRefusedWithTheirReason) {
    struct Case {
        Words words;
        const char* reason;
    };
    // Both ends of each range are tried from outside: 0 and 33 for the stack depth, and 1073741825
    // as one more than the highest guard sample. The 8x case shows that digits followed by
    // something else are refused and not cut short.
    const Case cases[] = {
        {{"--method", "fast", "--", "prog"}, "unknown method: fast"},
        {{"--log-sync", "never", "prog"}, "unknown log sync: never"},
        {{"--method"}, "--method needs a value (custom|private|crt)"},
        // An option's value is never the separator nor another option.
        {{"--log-dir", "--", "prog"}, "--log-dir needs a value (DIR)"},
        {{"--report", "--log", "prog"}, "--report needs a value (summary|stderr|window|none|FILE)"},
        {{"--settings=", "prog"}, "--settings needs a value (FILE)"},
        {{"--log=1", "prog"}, "--log takes no value"},
        {{"--verbose", "--", "prog"}, "unknown option: --verbose"},
        {{"-x", "prog"}, "unknown option: -x"},
        {{"--log"}, "no program given"},
        {{"--stack-depth", "0", "prog"}, "--stack-depth takes 1 to 32 frames, not 0"},
        {{"--stack-depth", "33", "prog"}, "--stack-depth takes 1 to 32 frames, not 33"},
        {{"--stack-depth", "8x", "prog"}, "--stack-depth takes 1 to 32 frames, not 8x"},
        {{"--leaks-json"}, "--leaks-json needs a value (FILE)"},
        {{"--quarantine", "-1", "prog"}, "--quarantine needs a value (MB)"},
        {{"--quarantine", "lots", "prog"}, "--quarantine takes 0 to 65536 MB, not lots"},
        {{"--guard-sample", "1073741825", "prog"},
         "--guard-sample takes 0 to 1073741824, not 1073741825"},
        {{"--guard-side", "middle", "prog"}, "unknown guard side: middle"},
        {{"--"}, "no program given"},
    };
    for (const Case& c : cases) {
        const Parsed parsed = Parse(c.words);
        EXPECT_FALSE(parsed.ok) << c.reason;
        // The whole message is compared, so a change to its wording, a placeholder or a limit has
        // to be made here as well.
        EXPECT_EQ(parsed.error, c.reason);
    }
}

TEST(RunOptionsTest, UsageHasALineForEveryOption) {
    const std::string usage = RunUsage();
    // The space after --log matters: without it the line for --log-dir would satisfy the search
    // even if --log had no line of its own.
    for (const char* option : {"--method custom|private|crt", "--log ", "--log-dir DIR",
                               "--report summary|", "--settings FILE", "-h, --help", "--version"})
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    // And every option of the settings table, with the first line of its help.
    for (const SettingRow* row : settings::kSettings) {
        // A row without an option cannot be given on the command line, so the usage owes it
        // nothing.
        if (row->option == nullptr)
            continue;
        // Option and placeholder are joined by one space, the way the usage must print them.
        std::string left = row->option;
        if (row->argument != nullptr)
            left += std::string(" ") + row->argument;
        const std::string help = row->help;
        EXPECT_NE(usage.find(left), std::string::npos) << left;
        // For help of a single line, find returns npos and substr then takes the whole text.
        EXPECT_NE(usage.find(help.substr(0, help.find('\n'))), std::string::npos) << left;
    }
}

// Everything the options decide, as text, to tell whether an option changed anything.
std::string Describe(const RunOptions& o) {
    // A field added to RunOptions has to be added here too, or the option that sets it will seem
    // to change nothing and fail the test of the spellings. The program is left out, because it is
    // not an option's doing.
    std::string text = std::to_string(static_cast<int>(o.action)) + "|" + o.method + "|" +
                       std::to_string(o.log) + "|" + o.logFolder + "|" + o.logSync + "|" +
                       o.report + "|" + o.settings + "|" + std::to_string(o.leaks) + "|" +
                       o.leaksJson + "|" + std::to_string(o.stackDepth) + "|" + o.quarantine + "|" +
                       o.guardSample + "|" + o.guardSide;
    for (const std::string& module : o.skip)
        text += "|" + module;
    return text;
}

// A value the option accepts that is not its default: the last word of its argument, "1" for
// a number, the placeholder itself for a file or folder.
std::string SampleValue(const SettingRow& row) {
    // Numbers are handled first, as their placeholder, such as MB, would not parse.
    if (row.type == SettingType::Number)
        return "1";
    const std::string argument = row.argument;
    // For custom|private|crt this gives crt. Without a bar rfind returns npos, and npos + 1 wraps
    // to 0, so FILE is returned whole. The row must have an argument, since a string cannot be
    // made from a null pointer.
    return argument.substr(argument.rfind('|') + 1);
}

// The preload's environment as the launcher sets it, by name; an unset variable maps to
// nothing.
std::map<std::string, std::optional<std::string>> EnvironmentOf(const RunOptions& options) {
    std::map<std::string, std::optional<std::string>> environment;
    // The run folder, leaks file and process id are fixed samples, the same in each call, so two
    // environments differ only by their options. The 42 is looked for again under kRunRootProcess.
    // Should a name come twice, the later change wins.
    for (const EnvironmentChange& change : PreloadEnvironment(options, "run", "leaks", 42))
        environment[change.name] = change.value;
    return environment;
}

TEST(RunOptionsTest, EveryOptionOfTheSettingsTableIsReachedByEachOfItsSpellings) {
    // The yardstick for the loop: an option that parses but is then dropped would leave this text
    // unchanged.
    const std::string defaults = Describe(Parse({"p"}).options);
    for (const SettingRow* row : settings::kSettings) {
        if (row->option == nullptr)
            continue;
        SCOPED_TRACE(row->option);
        std::vector<Words> spellings;
        // An option without an argument is tried under its own name and its alias; one with an
        // argument is tried as two words and joined by =.
        if (row->argument == nullptr) {
            spellings.push_back({row->option});
            if (row->optionAlias != nullptr)
                spellings.push_back({row->optionAlias});
        } else {
            spellings.push_back({row->option, SampleValue(*row)});
            spellings.push_back({std::string(row->option) + "=" + SampleValue(*row)});
        }
        // Copied on purpose, since the program's name is added to each spelling.
        for (Words words : spellings) {
            words.push_back("p");
            const Parsed parsed = Parse(words);
            ASSERT_TRUE(parsed.ok) << words[0] << ": " << parsed.error;
            // This works only because SampleValue avoids the defaults. If a row's default became
            // the last word of its argument, the option would look dead here.
            EXPECT_NE(Describe(parsed.options), defaults) << words[0];
        }
    }
}

TEST(RunOptionsTest, EachOptionWithAVariableHandsItOnUnderTheTablesName) {
    const auto defaults = EnvironmentOf(Parse({"p"}).options);
    for (const SettingRow* row : settings::kSettings) {
        // Needs both an option and a variable, as the test follows a value from one to the other.
        if (row->option == nullptr || row->environment == nullptr)
            continue;
        SCOPED_TRACE(row->option);
        Words words = {row->option};
        if (row->argument != nullptr)
            words.push_back(SampleValue(*row));
        words.push_back("p");
        const Parsed parsed = Parse(words);
        ASSERT_TRUE(parsed.ok) << parsed.error;
        const auto environment = EnvironmentOf(parsed.options);
        // A variable can be missing from the changes, listed as unset, or listed with a value.
        // Only the last will do once its option was given, hence the two checks.
        const auto found = environment.find(row->environment);
        ASSERT_NE(found, environment.end());
        ASSERT_TRUE(found->second.has_value());
        const auto before = defaults.find(row->environment);
        // Some variables may not be listed at all without their option, and then there is nothing
        // to differ from.
        if (before != defaults.end()) {
            EXPECT_NE(before->second, found->second);
        }
    }
}

TEST(RunOptionsTest, WithoutOptionsThePreloadGetsTheTablesDefaults) {
    const auto environment = EnvironmentOf(Parse({"p"}).options);
    // Gives nothing both for a variable that is not listed and for one listed as unset. Where the
    // difference matters, the presence has to be checked apart, as the loop below does with count.
    auto value = [&environment](const SettingRow& row) {
        const auto found = environment.find(row.environment);
        return found != environment.end() ? found->second : std::nullopt;
    };
    const MethodRow* method = FindMethod(settings::DefaultMethod(settings::kAllocationMode));
    // The variable carries the environmentName of the method's row, so the table's default has to
    // be looked up with FindMethod before it can be compared.
    EXPECT_EQ(value(settings::kAllocationMode), method->environmentName);
    EXPECT_EQ(value(settings::kEnableLogging), settings::kEnableLogging.defaultValue);
    EXPECT_EQ(value(settings::kLogSync), settings::kLogSync.defaultValue);
    EXPECT_EQ(value(settings::kReport), settings::kReport.defaultValue);
    EXPECT_EQ(value(settings::kRunRootProcess), "42");
    // Left to the preload's own defaults, whatever the program's environment held.
    for (const SettingRow* row : {&settings::kStackDepth, &settings::kQuarantine,
                                  &settings::kGuardRate, &settings::kGuardSide}) {
        // The name must be in the list for its empty value to mean that the launcher unsets it. If
        // it were merely absent, a value in the user's environment would reach the preload.
        ASSERT_EQ(environment.count(row->environment), 1u) << row->environment;
        EXPECT_EQ(value(*row), std::nullopt) << row->environment;
    }
    // A settings file of the user's leaves the method and the log to it.
    const auto withSettings = EnvironmentOf(Parse({"--settings", "s.reg", "p"}).options);
    // Here at() throws for a name that is not listed, so an empty value proves that the variable
    // is listed and unset.
    EXPECT_EQ(withSettings.at(settings::kAllocationMode.environment), std::nullopt);
    EXPECT_EQ(withSettings.at(settings::kEnableLogging.environment), std::nullopt);
    EXPECT_EQ(withSettings.at(settings::kSettingsFile.environment), "s.reg");
}

}  // namespace
}  // namespace zindle::run
