// Every setting of Zindle, one row each: the registry value the library reads at load, the
// environment variable through which zindle-run hands its choices to the preload, and the
// launcher's option, with the setting's type, its default and its one line of help. The
// library's settings reader, the preload's reads of the environment, the launcher's option
// parser and its usage text all take their spellings and defaults from these rows, and the
// README's settings table is checked against them, so no spelling is written twice.
//
// Header only, so that the launcher reads it without linking the core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "methods/MethodTable.h"

namespace zindle::settings {

// What a setting's value is, and so how each of its spellings carries it.
enum class SettingType {
    Flag,    // registry: a number, 0 is off; environment: "0" is off; option: given or not
    Number,  // a decimal number (in the registry a 32-bit number)
    Method,  // an allocation method: its number in the registry, its name elsewhere
    Choice,  // one of the words of the option's argument (or a file where it says FILE)
    Path,    // a file or a folder
    Names,   // a key below the settings key: string values named "0" to "127"
    Action,  // what zindle-run does instead of starting the program
};

// X(identifier, type, default, registry value, environment variable, option, option's short
// form, option's argument, read by, help). A spelling the setting lacks is null. The default
// holds when no spelling gives the setting; an option's default is what zindle-run hands on.
// Options appear in zindle-run's usage in the order of these rows; "\n" in a help text starts
// a line of its own there.
#define ZINDLE_SETTINGS(X)                                                                        \
    X(AllocationMode, Method, "custom", "AllocationMode", "ZINDLE_METHOD", "--method", nullptr,   \
      "custom|private|crt", "library, preload, zindle-run",                                       \
      "allocation method (default: custom pools)")                                                \
    X(EnableLogging, Flag, "0", "EnableLogging", "ZINDLE_LOG", "--log", nullptr, nullptr,         \
      "library, preload, zindle-run", "keep the memory log (in ./zindle-logs)")                   \
    X(LogFolder, Path, "zindle-logs", nullptr, "ZINDLE_LOG_DIR", "--log-dir", nullptr, "DIR",     \
      "preload, zindle-run", "keep the memory log in DIR (made as mkdir -p would)")               \
    X(LogSync, Choice, "batch", nullptr, "ZINDLE_LOG_SYNC", "--log-sync", nullptr, "batch|line",  \
      "preload, zindle-run", "write the log in batches (default), or flush\neach line")           \
    X(Report, Choice, "summary", nullptr, "ZINDLE_REPORT", "--report", nullptr,                   \
      "summary|stderr|window|none|FILE", "preload, zindle-run",                                   \
      "at exit: a summary on standard error and the\n"                                            \
      "whole report in the run's folder (the default),\n"                                         \
      "the whole report on standard error, in the window,\n"                                      \
      "nowhere, or in FILE; the tree's other processes\n"                                         \
      "write theirs into the run's folder")                                                       \
    X(AutoGenerateReportOnExit, Flag, "0", "AutoGenerateReportOnExit", nullptr, nullptr, nullptr, \
      nullptr, "library, preload",                                                                \
      "show the report when the library is unloaded (the preload: when ZINDLE_REPORT is unset)")  \
    X(IgnoreEmptyContexts, Flag, "1", "IgnoreEmptyContexts", nullptr, nullptr, nullptr, nullptr,  \
      "library, preload", "the report leaves out contexts that allocated nothing")                \
    X(SuppressZeroedContexts, Flag, "1", "SuppressZeroedContexts", nullptr, nullptr, nullptr,     \
      nullptr, "library, preload",                                                                \
      "the report leaves out contexts whose blocks were all released")                            \
    X(ContextNames, Names, "", "ContextNames", nullptr, nullptr, nullptr, nullptr,                \
      "library, preload", "a key of names for the log's context lines and the report")            \
    X(ReportContextNames, Names, "", "ReportContextNames", nullptr, nullptr, nullptr, nullptr,    \
      "library, preload", "a key of names for the report alone")                                  \
    X(SettingsFile, Path, "", nullptr, "ZINDLE_REGISTRY", "--settings", nullptr, "FILE",          \
      "library, preload, zindle-run", "read the settings from FILE")                              \
    X(Leaks, Flag, "0", nullptr, nullptr, "--leaks", nullptr, nullptr, "zindle-run",              \
      "list the blocks live at exit by call site")                                                \
    X(LeaksJson, Path, "", nullptr, nullptr, "--leaks-json", nullptr, "FILE", "zindle-run",       \
      "the same list as JSON into FILE")                                                          \
    X(LeakRecord, Path, "", nullptr, "ZINDLE_LEAKS", nullptr, nullptr, nullptr, "preload",        \
      "the file into which the preload writes the call sites live at exit, for zindle-run")       \
    X(StackDepth, Number, "8", nullptr, "ZINDLE_STACK_DEPTH", "--stack-depth", nullptr, "N",      \
      "preload, zindle-run", "frames kept per allocation, 1 to 32 (default 8)")                   \
    X(Skip, Path, "", nullptr, nullptr, "--skip", nullptr, "MODULE", "zindle-run",                \
      "fold MODULE's frames off the listed stacks, as an\n"                                       \
      "allocation wrapper's (repeatable)")                                                        \
    X(Quarantine, Number, "16", nullptr, "ZINDLE_QUARANTINE_MB", "--quarantine", nullptr, "MB",   \
      "preload, zindle-run",                                                                      \
      "hold released blocks up to MB megabytes to catch\n"                                        \
      "writes after release (custom method; default 16,\n"                                        \
      "0: off)")                                                                                  \
    X(GuardRate, Number, "4096", nullptr, "ZINDLE_GUARD_SAMPLE", "--guard-sample", nullptr, "N",  \
      "preload, zindle-run",                                                                      \
      "serve one block in N of up to 16 KB, and one in\n"                                         \
      "N / 2 of up to 4 MB, on pages of its own, closed\n"                                        \
      "after its release, so that a read or write after\n"                                        \
      "release or past its end faults (default 4096;\n"                                           \
      "1: every such block; 0: off)")                                                             \
    X(GuardSide, Choice, "both", nullptr, "ZINDLE_GUARD_SIDE", "--guard-side", nullptr,           \
      "both|end|start", "preload, zindle-run",                                                    \
      "which side of a guarded block faults at once:\n"                                           \
      "its end on one block and its start on the next\n"                                          \
      "(the default), only its end (an overrun), or\n"                                            \
      "only its start (a write before it)")                                                       \
    X(ReportFolder, Path, "", nullptr, "ZINDLE_REPORT_DIR", nullptr, nullptr, nullptr, "preload", \
      "the run's folder, where the tree's other processes write their reports")                   \
    X(RunRootProcess, Number, "", nullptr, "ZINDLE_RUN_ROOT_PID", nullptr, nullptr, nullptr,      \
      "preload", "the process zindle-run started, the one whose report goes where asked")         \
    X(Help, Action, "", nullptr, nullptr, "--help", "-h", nullptr, "zindle-run", "this text")     \
    X(Version, Action, "", nullptr, nullptr, "--version", nullptr, nullptr, "zindle-run",         \
      "the launcher's version")

struct SettingRow {
    const char* identifier;  // the row's name in code
    SettingType type;
    const char* defaultValue;   // "" where there is none
    const char* registryValue;  // a value of the settings key (a key below it for Names)
    const char* environment;    // read by the preload, set by zindle-run
    const char* option;         // zindle-run's option, "--name"
    const char* optionAlias;    // its short form, "-h"
    const char* argument;       // the option's value in the usage; null: it takes none
    const char* readBy;         // which of the library, the preload and zindle-run read it
    const char* help;
};

#define ZINDLE_SETTING_ROW(identifier, type, defaultValue, registryValue, environment, option, \
                           alias, argument, readBy, help)                                      \
    inline constexpr SettingRow k##identifier = {                                              \
        #identifier, SettingType::type, defaultValue, registryValue, environment, option,      \
        alias,       argument,          readBy,       help};
ZINDLE_SETTINGS(ZINDLE_SETTING_ROW)
#undef ZINDLE_SETTING_ROW

#define ZINDLE_SETTING_POINTER(identifier, ...) &k##identifier,
inline constexpr const SettingRow* kSettings[] = {ZINDLE_SETTINGS(ZINDLE_SETTING_POINTER)};
#undef ZINDLE_SETTING_POINTER

inline constexpr std::size_t kSettingCount = std::size(kSettings);

// The default of a Number or Flag row as a number; 0 where the row has none.
constexpr std::uint32_t DefaultNumber(const SettingRow& row) {
    std::uint32_t value = 0;
    for (const char* c = row.defaultValue; *c >= '0' && *c <= '9'; ++c)
        value = value * 10 + static_cast<std::uint32_t>(*c - '0');
    return value;
}

constexpr bool DefaultFlag(const SettingRow& row) {
    return DefaultNumber(row) != 0;
}

// The words of a Choice row's argument ("batch|line"), by their place in it; a word in capitals
// ("FILE") stands for a value of the user's and is none of them. Past the last word: empty.
constexpr std::string_view ChoiceWord(const SettingRow& row, std::size_t index) {
    const std::string_view argument = row.argument != nullptr ? row.argument : "";
    std::size_t start = 0;
    for (std::size_t place = 0; start <= argument.size(); ++place) {
        std::size_t end = argument.find('|', start);
        if (end == std::string_view::npos)
            end = argument.size();
        const std::string_view word = argument.substr(start, end - start);
        const bool placeholder = !word.empty() && word.front() >= 'A' && word.front() <= 'Z';
        if (place == index)
            return placeholder ? std::string_view() : word;
        start = end + 1;
    }
    return {};
}

inline constexpr std::size_t kNoChoice = std::size_t(-1);

// The place of `value` among the row's words, or kNoChoice.
constexpr std::size_t ChoiceOf(const SettingRow& row, std::string_view value) {
    for (std::size_t index = 0;; ++index) {
        const std::string_view word = ChoiceWord(row, index);
        if (word.empty())
            return kNoChoice;
        if (word == value)
            return index;
    }
}

constexpr bool IsWordOf(const SettingRow& row, std::string_view value) {
    return ChoiceOf(row, value) != kNoChoice;
}

// Where the report goes at exit: ZINDLE_REPORT's and --report's words in the order of the row's
// argument, then File for any other value (the file's name).
enum class ReportWord : std::uint8_t { Summary, StandardError, Window, None, File };

constexpr ReportWord ReportWordOf(std::string_view value) {
    const std::size_t index = ChoiceOf(kReport, value);
    return index == kNoChoice ? ReportWord::File : static_cast<ReportWord>(index);
}

// The word that names `word` (not File).
constexpr std::string_view ReportWordText(ReportWord word) {
    return ChoiceWord(kReport, static_cast<std::size_t>(word));
}

static_assert(!ReportWordText(ReportWord::None).empty() && ReportWordText(ReportWord::File).empty(),
              "each report word but File is a word of the Report row, in its order");

// The number of the method that zindle-run's --method calls by the first `length` characters
// of `name` (all of it by default), or -1. (It compares no pointers: a sanitizer's build of
// g++ cannot compare them in a constant expression.)
constexpr AllocationMethod MethodNamedOnTheCommandLine(const char* name,
                                                       std::size_t length = std::size_t(-1)) {
    for (const MethodRow& method : kMethodTable) {
        std::size_t i = 0;
        while (i < length && method.optionName[i] != '\0' && method.optionName[i] == name[i])
            ++i;
        if (method.optionName[i] == '\0' && (i == length || name[i] == '\0'))
            return method.number;
    }
    return -1;
}

// Whether the words of --method's argument ("custom|private|crt") are the methods' names on
// the command line, each method once.
constexpr bool MethodWordsNameEveryMethod() {
    std::uint32_t named = 0;  // bit n: method n is offered
    for (const char* word = kAllocationMode.argument;;) {
        std::size_t length = 0;
        while (word[length] != '\0' && word[length] != '|')
            ++length;
        const AllocationMethod method = MethodNamedOnTheCommandLine(word, length);
        if (method < 0 || (named & (1u << method)) != 0)
            return false;
        named |= 1u << method;
        if (word[length] == '\0')
            break;
        word += length + 1;
    }
    return named == (1u << kMethodCount) - 1;
}

// The number of a Method row's default.
constexpr AllocationMethod DefaultMethod(const SettingRow& row) {
    const AllocationMethod method = MethodNamedOnTheCommandLine(row.defaultValue);
    return method >= 0 ? method : kDefaultMethod;
}

constexpr bool DefaultsAreWellFormed() {
    for (const SettingRow* row : kSettings) {
        const bool numeric = row->type == SettingType::Number || row->type == SettingType::Flag;
        for (const char* c = row->defaultValue; numeric && *c != '\0'; ++c) {
            if (*c < '0' || *c > '9')
                return false;
        }
        if (row->type == SettingType::Flag && DefaultNumber(*row) > 1)
            return false;
        if (row->type == SettingType::Method && MethodNamedOnTheCommandLine(row->defaultValue) < 0)
            return false;
    }
    return true;
}
static_assert(DefaultsAreWellFormed(), "numbers, flags and methods have defaults of their kind");
static_assert(DefaultMethod(kAllocationMode) == kDefaultMethod,
              "the setting's default method is the method table's");
static_assert(MethodWordsNameEveryMethod(), "--method offers every method by its own name");

}  // namespace zindle::settings
