// The settings the demo runs with. On POSIX, unless ZINDLE_REGISTRY already names a settings
// file, the demo writes one beside itself with logging on and points the library at it. On
// Windows the library reads the user's registry, which the demo never writes: when the key is
// missing it says how to create it, and the run goes on with the library's defaults. The
// library and the settings file are looked for beside the demo's own executable.
#pragma once

#include <filesystem>

#include "ZindleExports.h"

namespace zindle::demo {

// The folder of the running executable (empty when the system cannot tell).
std::filesystem::path ExecutableFolder();
// Loads the library from `folder`; on failure says why on standard error and answers false.
bool LoadZindleBeside(const std::filesystem::path& folder, client::ZindleExports& library);

// Answers true when it has already told the user how to turn the log on.
bool PrepareSettings(const std::filesystem::path& folder);
// How to turn the log on for the next run, on standard output.
void PrintHowToEnableLogging();

}  // namespace zindle::demo
