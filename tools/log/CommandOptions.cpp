#include "CommandOptions.h"

#include <charconv>
#include <string_view>

namespace zindle::logtool {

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
    "  --top N         plot: the N contexts with the highest peaks (default 8)\n"
    "  --output PATH   plot: write PATH.png and PATH.svg (default zindle-log-plot)\n"
    "  --join-files    let a run go on from one file into the next, for a run that\n"
    "                  passed midnight; files are read in the order given\n"
    "  -h, --help      this text\n"
    "  --version       the version\n"
    "\n"
    "A LOGFILE of - reads standard input.\n";

bool ParseCommandLine(int argc, const char* const* argv, CommandOptions& options,
                      std::string& error) {
    bool formatGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const auto takeValue = [&](std::string& value) {
            if (i + 1 >= argc) {
                error = std::string(argument) + " needs a value";
                return false;
            }
            value = argv[++i];
            return true;
        };
        if (argument == "--json" || argument == "--csv") {
            if (formatGiven) {
                error = "--json and --csv exclude each other";
                return false;
            }
            formatGiven = true;
            options.format = argument == "--json" ? OutputFormat::Json : OutputFormat::Csv;
        } else if (argument == "--top") {
            std::string value;
            if (!takeValue(value))
                return false;
            const char* end = value.data() + value.size();
            const auto [stop, failure] = std::from_chars(value.data(), end, options.top);
            if (failure != std::errc() || stop != end || options.top == 0) {
                error = "--top needs a positive number, not " + value;
                return false;
            }
        } else if (argument == "--output") {
            if (!takeValue(options.output))
                return false;
        } else if (argument == "--join-files") {
            options.joinFiles = true;
        } else if (argument.size() > 1 && argument[0] == '-' && argument != "-") {
            error = "unknown option " + std::string(argument);
            return false;
        } else if (options.command.empty()) {
            options.command = std::string(argument);
        } else {
            options.files.emplace_back(argument);
        }
    }
    if (options.command.empty()) {
        error = "no command given";
        return false;
    }
    if (options.command != "summary" && options.command != "leaks" && options.command != "errors" &&
        options.command != "plot") {
        error = "unknown command " + options.command;
        return false;
    }
    if (options.files.empty()) {
        error = "no log file given";
        return false;
    }
    return true;
}

}  // namespace zindle::logtool
