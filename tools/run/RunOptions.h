// zindle-run's command line: the options before "--" and the program after it.
#pragma once

#include <string>
#include <vector>

namespace zindle::run {

struct RunOptions {
    // What the command line asks of the launcher itself.
    enum class Action { Run, Help, Version };
    Action action = Action::Run;
    std::string method;             // "custom", "private", "crt"; empty: the settings decide
    bool log = false;               // --log or --log-dir
    std::string logFolder;          // empty with --log: zindle-logs in the working folder
    std::string logSync = "batch";  // "batch": lines written in batches; "line": each flushed
    std::string report = "stderr";  // "stderr", "window", "none" or a file
    std::string settings;           // a settings file in place of the user's
    std::vector<std::string> program;
};

// Parses argv; on a usage error returns false with `error` set. --help and --version before
// any program answer true with their action and no program.
bool ParseRunOptions(int argc, char** argv, RunOptions& options, std::string& error);

extern const char kRunUsage[];

}  // namespace zindle::run
