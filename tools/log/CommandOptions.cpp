/*
 * Turns the arguments after the program's name into CommandOptions, or into one message that says
 * why they make no command. A single pass over argv fills the options as it meets them. The checks
 * that need the whole line, whether the command exists, whether it takes the options given and
 * whether there is a file, wait until the loop is over, because options may stand before the
 * command.
 */
#include "CommandOptions.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace zindle::logtool {
namespace {

constexpr std::string_view kCommands[] = {"summary", "leaks", "errors", "plot"};

// The options that only some commands take; an option given to any other command is refused
// rather than ignored, so that nobody reads an answer the option did not shape.
struct OptionScope {
    std::string_view option;
    // Places a row does not fill stay empty views. They match no command, since ParseCommandLine
    // has refused an empty or unknown name before it asks TakesOption.
    std::string_view commands[3];
};
// An option without a row here passes for every command, so a new option meant for some commands
// only needs both a row and a push to scopedGiven in ParseCommandLine.
constexpr OptionScope kScopedOptions[] = {
    {"--top", {"summary", "leaks", "plot"}},
    {"--output", {"plot"}},
    {"--skip", {"leaks"}},
};

bool TakesOption(std::string_view command, std::string_view option) {
    for (const OptionScope& scope : kScopedOptions) {
        if (scope.option == option)
            return std::find(std::begin(scope.commands), std::end(scope.commands), command) !=
                   std::end(scope.commands);
    }
    return true;
}

}  // namespace

// The defaults quoted in the text, 8 contexts and zindle-log-plot, repeat kPlotDefaultTop and the
// initial value of CommandOptions::output, so a change there has to be made here too.
const char kUsage[] =
    "usage: zindle-log COMMAND [options] LOGFILE...\n"
    "\n"
    "commands:\n"
    "  summary   per context: allocations, releases, bytes, peak bytes in use and when\n"
    "  leaks     blocks never released before their run ended, by source file and line;\n"
    "            releases of addresses that had no live block\n"
    "  errors    every ERROR line, with the allocation of the block it concerns\n"
    "  plot      chart of bytes in use over time (PNG and SVG)\n"
    "\n"
    "options:\n"
    "  --json          machine-readable output\n"
    "  --csv           comma-separated output\n"
    "  --top N         summary, plot: the N contexts with the highest peaks (plot's\n"
    "                  default 8); leaks: the N sources that leaked the most bytes\n"
    "  --output PATH   plot: write PATH.png and PATH.svg (default zindle-log-plot)\n"
    "  --skip MODULE   leaks: fold MODULE's frames off the call stacks, as an\n"
    "                  allocation wrapper's, like zindle-run --skip (repeatable)\n"
    "  --join-files    let a run go on from one file into the next, for a run that\n"
    "                  passed midnight; files are read in the order given\n"
    "  -h, --help      this text\n"
    "  --version       the version\n"
    "\n"
    "A LOGFILE of - reads standard input.\n";

// Writes to options as it goes: after a false answer they may be partly filled, and only error is
// meant to be used.
bool ParseCommandLine(int argc, const char* const* argv, CommandOptions& options,
                      std::string& error) {
    // Tells a format that was asked for from the initial Text. Comparing formats alone would
    // refuse the first --json; with the flag, giving the same one twice is accepted.
    bool formatGiven = false;
    // Kept until the command is known: in "--top 5 errors x.log" the option comes first, and only
    // the check after the loop can answer "errors does not take --top".
    std::vector<std::string_view> scopedGiven;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const auto takeValue = [&](std::string& value) {
            // An option after it is a forgotten value, not a value ("./--x" names such a file).
            if (i + 1 >= argc || std::string_view(argv[i + 1]).substr(0, 2) == "--") {
                error = std::string(argument) + " needs a value";
                return false;
            }
            // Moves i on to the value, so that the loop does not read it again as a command or a
            // file.
            value = argv[++i];
            return true;
        };
        if (argument == "--json" || argument == "--csv") {
            const OutputFormat format =
                argument == "--json" ? OutputFormat::Json : OutputFormat::Csv;
            if (formatGiven && format != options.format) {
                error = "--json and --csv exclude each other";
                return false;
            }
            formatGiven = true;
            options.format = format;
        } else if (argument == "--top") {
            std::string value;
            if (!takeValue(value))
                return false;
            const char* end = value.data() + value.size();
            size_t top = 0;
            const auto [stop, failure] = std::from_chars(value.data(), end, top);
            // from_chars stops at the first character it cannot use, so "12x" yields 12 with stop
            // short of end and is refused. "-3", an empty text and a number too large for size_t
            // come back as a failure.
            if (failure != std::errc() || stop != end || top == 0) {
                error = "--top needs a positive number, not " + value;
                return false;
            }
            options.top = top;
            scopedGiven.push_back("--top");
        } else if (argument == "--output") {
            if (!takeValue(options.output))
                return false;
            if (options.output.empty()) {
                error = "--output needs a path, not an empty text";
                return false;
            }
            scopedGiven.push_back("--output");
        } else if (argument == "--skip") {
            if (!takeValue(options.skip.emplace_back()))
                return false;
            if (options.skip.back().empty()) {
                error = "--skip needs a module, not an empty text";
                return false;
            }
            scopedGiven.push_back("--skip");
        } else if (argument == "--join-files") {
            options.joinFiles = true;
        } else if (argument.size() > 1 && argument[0] == '-' && argument != "-") {
            // A lone "-" does not get here: it goes on to the branches below, where it can be a
            // file name.
            error = "unknown option " + std::string(argument);
            return false;
        } else if (options.command.empty()) {
            // The first plain argument is the command and the later ones are files: "plot --top 3
            // a.log b.log" gives plot and two files.
            options.command = std::string(argument);
        } else {
            options.files.emplace_back(argument);
        }
    }
    if (options.command.empty()) {
        error = "no command given";
        return false;
    }
    if (std::find(std::begin(kCommands), std::end(kCommands), options.command) ==
        std::end(kCommands)) {
        error = "unknown command " + options.command;
        return false;
    }
    for (const std::string_view option : scopedGiven) {
        if (!TakesOption(options.command, option)) {
            error = options.command + " does not take " + std::string(option);
            return false;
        }
    }
    if (options.files.empty()) {
        error = "no log file given";
        return false;
    }
    return true;
}

}  // namespace zindle::logtool
