/*
 * Stages a child process in a temporary folder and collects what it leaves there. The constructor
 * copies the program in, WriteSettings fills the settings file, Run spawns the copy with its
 * standard streams tied to files and waits for it, and LogText joins the logs. Settings have to be
 * written before the Run that is to read them, and they stay in place for later runs.
 */
#include "support/HostFolder.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>

#include "settings/RegistryFormat.h"

extern char** environ;

namespace zindle::testing {

std::string SettingsFileText(const std::string& values) {
    return settings::SettingsExportText(values);
}

// copy_file throws when the program is missing, so a wrong binary folder shows up here and not in
// Run. The settings file is only named; it does not exist until WriteSettings is called.
HostFolder::HostFolder(const std::string& program) {
    program_ = folder_.Path() / program;
    std::filesystem::copy_file(BinaryFolder() / program, program_);
    settings_ = folder_.Path() / "settings.reg";
}

void HostFolder::WriteSettings(const std::string& values) {
    WriteWholeFile(settings_, SettingsFileText(values));
}

HostResult HostFolder::Run(const std::vector<std::string>& arguments, const std::string& input,
                           const std::vector<std::string>& extraEnvironment,
                           const std::vector<std::string>& launcher) {
    const auto inPath = folder_.Path() / "in.txt";
    const auto outPath = folder_.Path() / "out.txt";
    const auto errPath = folder_.Path() / "err.txt";
    WriteWholeFile(inPath, input);

    // No display: a report goes to standard error, where the test reads it. The settings
    // file and the caller's variables replace whatever this process has of them.
    std::vector<std::string> environment = extraEnvironment;
    environment.push_back("ZINDLE_REGISTRY=" + settings_.string());
    std::vector<std::string> replacedNames = {"DISPLAY=", "WAYLAND_DISPLAY="};
    // Each name keeps its '=', so "DISPLAY=" matches DISPLAY=:0 but not DISPLAY_NUMBER=1.
    for (const auto& variable : environment)
        replacedNames.push_back(variable.substr(0, variable.find('=') + 1));
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        const bool replaced = std::any_of(
            replacedNames.begin(), replacedNames.end(),
            [&variable](const std::string& name) { return variable.rfind(name, 0) == 0; });
        if (!replaced)
            environment.push_back(variable);
    }
    // These pointers refer into the strings of `environment`, which must not grow or change until
    // the spawn is done. The same holds for `words` and argv below.
    std::vector<char*> envp;
    for (auto& variable : environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    // The first word is what gets spawned: the launcher if there is one, else the copy.
    // posix_spawn does not search PATH, hence the full path.
    std::vector<std::string> words = launcher;
    words.push_back(program_.string());
    words.push_back((BinaryFolder() / "libzindle.so").string());
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    HostResult result;
    pid_t child = -1;
    if (posix_spawn(&child, words.front().c_str(), &actions, nullptr, argv.data(), envp.data()) ==
        0) {
        int status = 0;
        // A signal can interrupt waitpid, which then returns -1, so the wait is repeated.
        while (waitpid(child, &status, 0) < 0) {
        }
        // A child killed by signal 11 gives 139, as a shell would report it. If the spawn fails,
        // exitCode keeps its -1.
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = ReadWholeFile(outPath);
    result.err = ReadWholeFile(errPath);
    return result;
}

std::string HostFolder::LogText() const {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    // With the error code, a missing log folder yields an empty range and so an empty text instead
    // of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(LogFolder(), error)) {
        if (entry.path().extension() == ".txt")
            files.push_back(entry.path());
    }
    // Directory order is unspecified, so sorting makes the joined text repeatable.
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& file : files)
        text += ReadWholeFile(file);
    return text;
}

}  // namespace zindle::testing
