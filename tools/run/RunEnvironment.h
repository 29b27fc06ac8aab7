// The environment in which zindle-run starts the program: its options as the variables that
// the preload reads, each named by its row of the settings table.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "RunOptions.h"

namespace zindle::run {

// One variable to set, or to unset where `value` is empty (so that an inherited value does
// not stand in for the launcher's choice).
struct EnvironmentChange {
    const char* name;
    std::optional<std::string> value;
};

// The changes for `options` (as PrepareDestinations left them), the run's folder (empty: no
// folder), the leak record file (empty: none) and the launcher's process id. A variable the
// launcher leaves to the program's own environment is not among them.
std::vector<EnvironmentChange> PreloadEnvironment(const RunOptions& options,
                                                  const std::string& runFolder,
                                                  const std::string& leakRecord,
                                                  long launcherProcess);

}  // namespace zindle::run
