// Runs the client host in a folder of its own, so that its log lands there.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/HostFolder.h"

namespace zindle::testing {

struct ClientResult : HostResult {
    std::vector<std::string> outLines() const;
};

class ClientFolder {
  public:
    ClientFolder() : host_("zindle-client-host") {}
    // Writes the settings file the library reads (REGEDIT4 text); without it the key is missing.
    void WriteSettings(const std::string& values) { host_.WriteSettings(values); }
    void WriteRawSettings(const std::string& content);
    // Puts a folder where the settings file belongs: it exists but cannot be read as a file
    // (a file without read permission would still be readable for root).
    void MakeSettingsUnreadable();
    // Runs the host with `script` on its standard input and no display.
    ClientResult Run(const std::string& script, std::vector<std::string> extraEnvironment = {});
    // The log, or "" when there is none.
    std::string LogText() const { return host_.LogText(); }
    std::filesystem::path LogFolder() const { return host_.LogFolder(); }
    const std::filesystem::path& Path() const { return host_.Path(); }

  private:
    HostFolder host_;
};

// Settings values for one key, as lines of a registry export file.
inline std::string SettingsFile(const std::string& values) {
    return SettingsFileText(values);
}

}  // namespace zindle::testing
