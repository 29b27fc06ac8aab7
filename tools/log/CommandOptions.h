// The command line of zindle-log, parsed.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zindle::logtool {

enum class OutputFormat { Text, Json, Csv };

struct CommandOptions {
    std::string command;  // summary, leaks, errors or plot
    OutputFormat format = OutputFormat::Text;
    // summary and leaks: the rows shown (all when not given); plot: the contexts drawn.
    std::optional<size_t> top;
    std::string output = "zindle-log-plot";  // plot: path without the .png / .svg ending
    bool joinFiles = false;
    // leaks: modules whose frames are folded off the call stacks, as allocation wrappers'.
    std::vector<std::string> skip;
    std::vector<std::string> files;
};

// Answers false with a message in error when the arguments do not make a command.
bool ParseCommandLine(int argc, const char* const* argv, CommandOptions& options,
                      std::string& error);

extern const char kUsage[];

// The contexts a plot draws when --top is not given.
inline constexpr size_t kPlotDefaultTop = 8;

}  // namespace zindle::logtool
