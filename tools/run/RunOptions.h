// zindle-run's command line: the options before "--" and the program after it.
//
// The options are rows of the settings table (settings/SettingsTable.h), which names each
// option, the value it takes and its help; RunOptions.cpp says what each one sets, and the
// usage text is made from the same rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "settings/SettingsTable.h"

namespace zindle::run {

struct RunOptions {
    // What the command line asks of the launcher itself.
    enum class Action { Run, Help, Version };
    Action action = Action::Run;
    std::string method;     // "custom", "private", "crt"; empty: the settings decide
    bool log = false;       // --log or --log-dir
    std::string logFolder;  // empty with --log: zindle-logs in the working folder
    // "batch": lines written in batches; "line": each flushed
    std::string logSync = zindle::settings::kLogSync.defaultValue;
    // one of the Report row's words (settings::ReportWord) or a file
    std::string report = zindle::settings::kReport.defaultValue;
    std::string settings;           // a settings file in place of the user's
    bool leaks = false;             // --leaks: the blocks live at exit listed by call site
    std::string leaksJson;          // --leaks-json FILE: the same list as JSON into FILE
    std::uint32_t stackDepth = 0;   // frames kept per allocation; 0: the preload's default
    std::vector<std::string> skip;  // modules whose frames are folded off the listed stacks
    std::string quarantine;         // megabytes held after release; empty: the default
    std::string guardSample;        // one block in N guarded; empty: the default
    std::string guardSide;          // "both", "end" or "start"; empty: the default
    std::vector<std::string> program;
};

// Parses argv; on a usage error returns false with `error` set. -h, --help and --version
// before any program answer true with their action and no program.
bool ParseRunOptions(int argc, char** argv, RunOptions& options, std::string& error);

// Whether --report names a file rather than one of its words.
bool ReportIsFile(const RunOptions& options);
// Whether --report asks for no report at all.
bool ReportIsNone(const RunOptions& options);

// The usage text, one entry per option.
std::string RunUsage();

}  // namespace zindle::run
