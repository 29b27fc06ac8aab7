// The settings the demo runs with. On POSIX, unless ZINDLE_REGISTRY already names a settings
// file, the demo writes one beside itself with logging on and points the library at it. On
// Windows the library reads the user's registry, which the demo never writes: when the key is
// missing it says how to create it, and the run goes on with the library's defaults.
#pragma once

#include <filesystem>

namespace zindle::demo {

// Answers true when it has already told the user how to turn the log on.
bool PrepareSettings(const std::filesystem::path& folder);
// How to turn the log on for the next run, on standard output.
void PrintHowToEnableLogging();

}  // namespace zindle::demo
