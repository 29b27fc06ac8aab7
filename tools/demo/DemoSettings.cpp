#include "DemoSettings.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace zindle::demo {
namespace {

constexpr char kSettingsKey[] = "Software\\Tarvik\\Vorpel\\Zindle\\Config";

}  // namespace

#if defined(_WIN32)

bool PrepareSettings(const std::filesystem::path&) {
    HKEY key = nullptr;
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
    if (std::getenv("ZINDLE_REGISTRY") != nullptr)
        return false;
    const std::filesystem::path settings = folder / "zindle-demo.reg";
    std::ofstream out(settings, std::ios::trunc);
    out << "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\" << kSettingsKey
        << "]\r\n\"EnableLogging\"=dword:00000001\r\n\"AllocationMode\"=dword:00000002\r\n";
    out.close();
    if (out)
        setenv("ZINDLE_REGISTRY", settings.c_str(), 1);
    return false;
}

void PrintHowToEnableLogging() {
    std::printf("Logging is off: set \"EnableLogging\"=dword:00000001 in the settings.\n");
}

#endif

}  // namespace zindle::demo
