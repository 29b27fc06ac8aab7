#include "integration/ClientRun.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

extern char** environ;

namespace zindle::testing {

std::vector<std::string> ClientResult::outLines() const {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string SettingsFile(const std::string& values) {
    return "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Tarvik\\Vorpel\\Zindle\\Config]\r\n" +
           values;
}

ClientFolder::ClientFolder() {
    host_ = folder_.Path() / "client-host";
    std::filesystem::copy_file(BinaryFolder() / "zindle-client-host", host_);
    settings_ = folder_.Path() / "settings.reg";
}

void ClientFolder::WriteSettings(const std::string& values) {
    WriteWholeFile(settings_, SettingsFile(values));
}

void ClientFolder::WriteRawSettings(const std::string& content) {
    WriteWholeFile(settings_, content);
}

void ClientFolder::MakeSettingsUnreadable() {
    std::filesystem::create_directory(settings_);
}

ClientResult ClientFolder::Run(const std::string& script,
                               std::vector<std::string> extraEnvironment) {
    const auto scriptPath = folder_.Path() / "script.txt";
    const auto outPath = folder_.Path() / "out.txt";
    const auto errPath = folder_.Path() / "err.txt";
    WriteWholeFile(scriptPath, script);

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        if (variable.rfind("DISPLAY=", 0) == 0 || variable.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
            variable.rfind("ZINDLE_REGISTRY=", 0) == 0 || variable.rfind("ASAN_OPTIONS=", 0) == 0) {
            continue;
        }
        environment.push_back(variable);
    }
    // Scripts end with blocks still live on purpose; in a sanitizer build that is no leak.
    environment.push_back("ASAN_OPTIONS=detect_leaks=0");
    environment.push_back("ZINDLE_REGISTRY=" + settings_.string());
    for (auto& variable : extraEnvironment)
        environment.push_back(std::move(variable));
    std::vector<char*> envp;
    for (auto& variable : environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    const std::string library = (BinaryFolder() / "libzindle.so").string();
    const std::string hostPath = host_.string();
    std::vector<char*> argv = {const_cast<char*>(hostPath.c_str()),
                               const_cast<char*>(library.c_str()), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, scriptPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t child = -1;
    ClientResult result;
    if (posix_spawn(&child, hostPath.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0) {
        }
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = ReadWholeFile(outPath);
    result.err = ReadWholeFile(errPath);
    return result;
}

std::string ClientFolder::LogText() const {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(LogFolder(), error)) {
        if (entry.path().extension() == ".txt")
            return ReadWholeFile(entry.path());
    }
    return "";
}

}  // namespace zindle::testing
