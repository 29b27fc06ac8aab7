#include "integration/ClientRun.h"

#include <sstream>

namespace zindle::testing {

std::vector<std::string> ClientResult::outLines() const {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void ClientFolder::WriteRawSettings(const std::string& content) {
    WriteWholeFile(host_.SettingsPath(), content);
}

void ClientFolder::MakeSettingsUnreadable() {
    std::filesystem::create_directory(host_.SettingsPath());
}

ClientResult ClientFolder::Run(const std::string& script,
                               std::vector<std::string> extraEnvironment) {
    // Scripts end with blocks still live on purpose; in a sanitizer build that is no leak.
    extraEnvironment.push_back("ASAN_OPTIONS=detect_leaks=0");
    ClientResult result;
    static_cast<HostResult&>(result) = host_.Run({}, script, extraEnvironment);
    return result;
}

}  // namespace zindle::testing
