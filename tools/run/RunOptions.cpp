/*
 * Parses the launcher's command line through one table, kOptions, which also produces the usage
 * text. ParseRunOptions finds each word's row with FindOption, settles whether a value belongs to
 * it, and calls the row's function, which checks the value and stores it in RunOptions. Names,
 * arguments and help come from the settings table, and a compile-time check keeps the two tables
 * in step. Parsing stops at the first word that is no option, and the rest becomes the program and
 * its arguments.
 */
#include "RunOptions.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "methods/MethodTable.h"
#include "settings/SettingsTable.h"

namespace zindle::run {
namespace {

using settings::IsWordOf;
using settings::SettingRow;

// What an option does with its value (null for an option without one); false with `error`
// set refuses the command line.
using Apply = bool (*)(RunOptions& options, const char* value, std::string& error);

// The rows of the settings table that are options, each with what it does; names, values
// and help are the table's.
struct OptionRow {
    // A reference, not a copy: OptionsFollowTheTable compares addresses to tell that both tables
    // mean the same row.
    const SettingRow& setting;
    Apply apply;
};

// A value that must be one of `row`'s words (`what` names it in the error), kept in `field`.
bool SetWord(const SettingRow& row, const char* what, const char* value, std::string& field,
             std::string& error) {
    // The field is written only after the check, so a refused word leaves it unchanged.
    if (!IsWordOf(row, value)) {
        error = std::string("unknown ") + what + ": " + value;
        return false;
    }
    field = value;
    return true;
}

// To add an option, add its settings row and a row here at the matching position. The functions
// capture nothing, which lets them convert to plain pointers in a constant table. They may use
// `value` unchecked when the setting has an argument, because ParseRunOptions has refused missing
// and empty values by then.
constexpr OptionRow kOptions[] = {
    {settings::kAllocationMode,
     [](RunOptions& options, const char* value, std::string& error) {
         if (zindle::FindMethodByName(&zindle::MethodRow::optionName, value) == nullptr) {
             error = std::string("unknown method: ") + value;
             return false;
         }
         options.method = value;
         return true;
     }},
    {settings::kEnableLogging,
     [](RunOptions& options, const char*, std::string&) {
         options.log = true;
         return true;
     }},
    {settings::kLogFolder,
     [](RunOptions& options, const char* value, std::string&) {
         // Naming a folder for the log also turns the log on.
         options.log = true;
         options.logFolder = value;
         return true;
     }},
    {settings::kLogSync,
     [](RunOptions& options, const char* value, std::string& error) {
         return SetWord(settings::kLogSync, "log sync", value, options.logSync, error);
     }},
    {settings::kReport,
     [](RunOptions& options, const char* value, std::string&) {
         options.report = value;
         return true;
     }},
    {settings::kSettingsFile,
     [](RunOptions& options, const char* value, std::string&) {
         options.settings = value;
         return true;
     }},
    {settings::kLeaks,
     [](RunOptions& options, const char*, std::string&) {
         options.leaks = true;
         return true;
     }},
    {settings::kLeaksJson,
     [](RunOptions& options, const char* value, std::string&) {
         options.leaksJson = value;
         return true;
     }},
    {settings::kStackDepth,
     [](RunOptions& options, const char* value, std::string& error) {
         char* end = nullptr;
         const long frames = std::strtol(value, &end, 10);
         // Text after the number is refused, as in "8x". A number too large for long comes back as
         // the largest long and fails the range test, so overflow needs no test of its own.
         if (*end != '\0' || frames < 1 || frames > 32) {
             error = std::string("--stack-depth takes 1 to 32 frames, not ") + value;
             return false;
         }
         options.stackDepth = static_cast<std::uint32_t>(frames);
         return true;
     }},
    {settings::kSkip,
     [](RunOptions& options, const char* value, std::string&) {
         // May be given repeatedly; each use adds an entry, where the other options keep only the
         // last value.
         options.skip.emplace_back(value);
         return true;
     }},
    {settings::kQuarantine,
     [](RunOptions& options, const char* value, std::string& error) {
         char* end = nullptr;
         const long megabytes = std::strtol(value, &end, 10);
         if (*end != '\0' || megabytes < 0 || megabytes > 65536) {
             error = std::string("--quarantine takes 0 to 65536 MB, not ") + value;
             return false;
         }
         // Stored as text written anew from the number, so "007" becomes "7"; empty still means
         // not given, which 0 could not express.
         options.quarantine = std::to_string(megabytes);
         return true;
     }},
    {settings::kGuardRate,
     [](RunOptions& options, const char* value, std::string& error) {
         char* end = nullptr;
         const long rate = std::strtol(value, &end, 10);
         // 1 shifted left by 30 is 1073741824, the limit that the message states; the two must
         // change together.
         if (*end != '\0' || rate < 0 || rate > (1l << 30)) {
             error = std::string("--guard-sample takes 0 to 1073741824, not ") + value;
             return false;
         }
         options.guardSample = std::to_string(rate);
         return true;
     }},
    {settings::kGuardSide,
     [](RunOptions& options, const char* value, std::string& error) {
         return SetWord(settings::kGuardSide, "guard side", value, options.guardSide, error);
     }},
    {settings::kHelp,
     [](RunOptions& options, const char*, std::string&) {
         options.action = RunOptions::Action::Help;
         return true;
     }},
    {settings::kVersion,
     [](RunOptions& options, const char*, std::string&) {
         options.action = RunOptions::Action::Version;
         return true;
     }},
};

// Every option of the table has its row here, in the table's order, and nothing else does.
constexpr bool OptionsFollowTheTable() {
    // `next` counts the rows matched so far. Settings without an option are passed over, and the
    // final comparison catches rows left over at the end of kOptions.
    std::size_t next = 0;
    for (const SettingRow* setting : settings::kSettings) {
        if (setting->option == nullptr)
            continue;
        if (next == std::size(kOptions) || &kOptions[next].setting != setting)
            return false;
        ++next;
    }
    return next == std::size(kOptions);
}
// A row that is missing, extra or out of order stops the build here.
static_assert(OptionsFollowTheTable(), "one row per option of the settings table, in its order");

// The row for `word` ("--name", "-h" or "--name=value"); `inlineValue` points after "=".
const OptionRow* FindOption(const char* word, const char** inlineValue) {
    *inlineValue = nullptr;
    // For "--stack-depth=8" the "=" is at 13, so 13 characters are compared and the value is "8".
    const char* equals = std::strchr(word, '=');
    const std::size_t length =
        equals != nullptr ? static_cast<std::size_t>(equals - word) : std::strlen(word);
    for (const OptionRow& row : kOptions) {
        const char* name = row.setting.option;
        const char* alias = row.setting.optionAlias;
        // Equal lengths are required as well, or "--leaks" would also match the start of
        // "--leaks-json".
        const bool byName = std::strlen(name) == length && std::strncmp(name, word, length) == 0;
        // An alias must be the whole word: a short form followed by "=" finds no row and is
        // reported as unknown.
        const bool byAlias = alias != nullptr && equals == nullptr && std::strcmp(alias, word) == 0;
        if (byName || byAlias) {
            if (equals != nullptr)
                *inlineValue = equals + 1;
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

// Returns true with `program` filled, or with an action other than Run, in which case `program`
// may be empty. On false, `options` can already hold the values of earlier words, so it should not
// be used.
bool ParseRunOptions(int argc, char** argv, RunOptions& options, std::string& error) {
    int index = 1;
    for (; index < argc; ++index) {
        const char* word = argv[index];
        if (std::strcmp(word, "--") == 0) {
            ++index;
            break;
        }
        // The first word that is no option starts the program, "--" or not.
        if (word[0] != '-')
            break;
        // Null means no "=" was written, while "--name=" gives a pointer to an empty string; the
        // checks below depend on the difference.
        const char* value = nullptr;
        const OptionRow* found = FindOption(word, &value);
        if (found == nullptr) {
            error = std::string("unknown option: ") + word;
            return false;
        }
        const SettingRow* row = &found->setting;
        if (row->argument == nullptr && value != nullptr) {
            error = std::string(row->option) + " takes no value";
            return false;
        }
        if (row->argument != nullptr && value == nullptr) {
            // The next word, unless there is none or it is an option: "--log-dir --" is a
            // forgotten folder, not a folder named "--".
            if (index + 1 >= argc || argv[index + 1][0] == '-') {
                error = std::string(row->option) + " needs a value (" + row->argument + ")";
                return false;
            }
            // Moving the index on keeps the value from being read as the next option. A value that
            // starts with a dash can only be given with "=".
            value = argv[++index];
        }
        // Catches both "--name=" and an empty next word, so the number parsers never see an empty
        // string, which strtol would read as 0.
        if (row->argument != nullptr && value[0] == '\0') {
            error = std::string(row->option) + " needs a value (" + row->argument + ")";
            return false;
        }
        if (!found->apply(options, value, error))
            return false;
        // Help and version end the parsing at once: no program is needed and later words are not
        // checked, though a mistake before them is still refused.
        if (options.action != RunOptions::Action::Run)
            return true;
    }
    // Copied as they are, so dashes in the program's own arguments are not taken for launcher
    // options.
    for (; index < argc; ++index)
        options.program.emplace_back(argv[index]);
    if (options.program.empty()) {
        error = "no program given";
        return false;
    }
    return true;
}

bool ReportIsFile(const RunOptions& options) {
    return settings::ReportWordOf(options.report) == settings::ReportWord::File;
}

bool ReportIsNone(const RunOptions& options) {
    return settings::ReportWordOf(options.report) == settings::ReportWord::None;
}

std::string RunUsage() {
    constexpr std::size_t kHelpColumn = 31;
    std::string usage = "usage: zindle-run [options] -- program [args...]\n";
    for (const OptionRow& option : kOptions) {
        const SettingRow& row = option.setting;
        std::string left = "  ";
        if (row.optionAlias != nullptr)
            left += std::string(row.optionAlias) + ", ";
        left += row.option;
        if (row.argument != nullptr)
            left += std::string(" ") + row.argument;
        usage += left;
        // A left part of 30 characters still fits, with one space before the help; from 31 on the
        // help starts on a line of its own.
        if (left.size() + 1 > kHelpColumn)
            usage += "\n" + std::string(kHelpColumn, ' ');
        else
            usage += std::string(kHelpColumn - left.size(), ' ');
        // Line breaks inside a help text are followed by the same indent, so its later lines stay
        // in the help column.
        for (const char* c = row.help; *c != '\0'; ++c) {
            usage += *c;
            if (*c == '\n')
                usage += std::string(kHelpColumn, ' ');
        }
        usage += '\n';
    }
    return usage;
}

}  // namespace zindle::run
