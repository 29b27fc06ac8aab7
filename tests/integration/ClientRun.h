// Runs the client host in a folder of its own, so that its log lands there.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace zindle::testing {

struct ClientResult {
    int exitCode = -1;
    std::string out;
    std::string err;
    std::vector<std::string> outLines() const;
};

class ClientFolder {
  public:
    ClientFolder();
    // Writes the settings file the library reads (REGEDIT4 text); without it the key is missing.
    void WriteSettings(const std::string& values);
    void WriteRawSettings(const std::string& content);
    // Puts a folder where the settings file belongs: it exists but cannot be read as a file
    // (a file without read permission would still be readable for root).
    void MakeSettingsUnreadable();
    // Runs the host with `script` on its standard input and no display.
    ClientResult Run(const std::string& script, std::vector<std::string> extraEnvironment = {});
    // The one log file in "Log Files/", or "" when there is none.
    std::string LogText() const;
    std::filesystem::path LogFolder() const { return folder_.Path() / "Log Files"; }
    const std::filesystem::path& Path() const { return folder_.Path(); }

  private:
    TemporaryFolder folder_;
    std::filesystem::path host_;
    std::filesystem::path settings_;
};

// Settings values for one key, as lines of a registry export file.
std::string SettingsFile(const std::string& values);

}  // namespace zindle::testing
