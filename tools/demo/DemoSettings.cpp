/*
 * Finds the folder of the running program, loads the library from there and prepares the settings
 * the library will read. The settings half exists twice: on Windows it only looks for the registry
 * key and prints advice, elsewhere it writes a settings file and names it in an environment
 * variable. That variable has to be set before the library looks it up, so PrepareSettings belongs
 * ahead of that moment.
 */
#include "DemoSettings.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "settings/RegistryFormat.h"
#include "settings/SettingsTable.h"

namespace zindle::demo {
namespace {

constexpr const char* kSettingsKey = settings::kSettingsKeyPath;

}  // namespace

std::filesystem::path ExecutableFolder() {
#if defined(_WIN32)
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // A result of MAX_PATH means the path was cut off to fit the buffer, so it is refused just
    // like the failure value 0.
    if (length == 0 || length >= MAX_PATH)
        return {};
    return std::filesystem::path(std::string(path, length)).parent_path();
#else
    std::error_code error;
    // With an error_code the call does not throw; a failure gives an empty path, whose parent is
    // empty too.
    return std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
#endif
}

bool LoadZindleBeside(const std::filesystem::path& folder, client::ZindleExports& library) {
    std::string error;
    const std::filesystem::path path = folder / client::kZindleLibraryFile;
    if (client::LoadZindleExports(path.string(), library, &error))
        return true;
    std::fprintf(stderr, "zindle-demo: %s\n", error.c_str());
    return false;
}

#if defined(_WIN32)

bool PrepareSettings(const std::filesystem::path&) {
    HKEY key = nullptr;
    // Only the key's presence counts: no value is read, and opening never creates the key.
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        RegCloseKey(key);
        return false;
    }
    std::printf("No settings under HKEY_CURRENT_USER\\%s: Zindle runs with its defaults.\n",
                kSettingsKey);
    PrintHowToEnableLogging();
    return true;
}

void PrintHowToEnableLogging() {
    std::printf(
        "To log the next run, set the library's settings:\n"
        "  reg add \"HKCU\\%s\" /v EnableLogging /t REG_DWORD /d 1 /f\n"
        "  reg add \"HKCU\\%s\" /v AllocationMode /t REG_DWORD /d 2 /f\n",
        kSettingsKey, kSettingsKey);
}

#else

bool PrepareSettings(const std::filesystem::path& folder) {
    const char* variable = settings::kSettingsFile.environment;
    // A variable set to an empty string counts as set too, and then no file is written.
    if (std::getenv(variable) != nullptr)
        return false;
    const std::filesystem::path file = folder / "zindle-demo.reg";
    std::ofstream out(file, std::ios::trunc);
    out << settings::SettingsExportText(
        settings::DwordLine(settings::kEnableLogging.registryValue, 1) +
        settings::DwordLine(settings::kAllocationMode.registryValue, 2));
    // Closing flushes the text, so the test below also catches a write that failed late, and the
    // variable never names a file known to be incomplete.
    out.close();
    if (out)
        setenv(variable, file.c_str(), 1);
    return false;
}

void PrintHowToEnableLogging() {
    std::printf("Logging is off: set \"EnableLogging\"=dword:00000001 in the settings.\n");
}

#endif

}  // namespace zindle::demo
