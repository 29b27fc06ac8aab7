// Runs a helper program from a folder of its own, so that the library it loads puts its log
// ("Log Files/" beside the executable) there and reads a settings file kept there.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace zindle::testing {

struct HostResult {
    int exitCode = -1;  // 128 + signal when the program was killed
    std::string out;
    std::string err;
};

class HostFolder {
  public:
    // Copies `program` from the binary folder into a fresh temporary folder.
    explicit HostFolder(const std::string& program);

    // The settings key with these value lines, in the registry export format.
    void WriteSettings(const std::string& values);
    // Runs the copy with the library's path as its first argument, then `arguments`, with
    // no display and ZINDLE_REGISTRY pointing at the settings file. A `launcher` (a program
    // by its full path and its own arguments) runs the copy under it.
    HostResult Run(const std::vector<std::string>& arguments = {}, const std::string& input = "",
                   const std::vector<std::string>& extraEnvironment = {},
                   const std::vector<std::string>& launcher = {});

    const std::filesystem::path& Path() const { return folder_.Path(); }
    std::filesystem::path LogFolder() const { return folder_.Path() / "Log Files"; }
    std::filesystem::path SettingsPath() const { return settings_; }
    // The content of every log file, oldest name first (a run across midnight makes two).
    std::string LogText() const;

  private:
    TemporaryFolder folder_;
    std::filesystem::path program_;
    std::filesystem::path settings_;
};

// The value lines of a settings key as a registry export file.
std::string SettingsFileText(const std::string& values);

}  // namespace zindle::testing
