// Helpers for the tests that run on Windows: the settings key, the library as a client loads
// it, and the messages the library sends to the debugger.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ZindleExports.h"
#include "settings/RegistryFormat.h"

namespace zindle::win32test {

inline constexpr const char* kSettingsKey = settings::kSettingsKeyPath;

// The folder of the running test program, where the build puts Zindle.dll as well.
std::filesystem::path ProgramFolder();

// The settings key as a test wants it: created empty, filled value by value, and removed again
// at the end, so that every test starts from the defaults.
class ScopedSettings {
  public:
    ScopedSettings();
    ~ScopedSettings();
    ScopedSettings(const ScopedSettings&) = delete;
    ScopedSettings& operator=(const ScopedSettings&) = delete;

    void SetDword(const char* name, std::uint32_t value);
    void SetQword(const char* name, std::uint64_t value);

  private:
    HKEY key_ = nullptr;
};

// Zindle.dll loaded with LoadLibraryA and its exports bound by ordinal; unloaded at the end
// unless Unload() came first.
class LoadedLibrary : public client::ZindleExports {
  public:
    LoadedLibrary();
    ~LoadedLibrary();
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    void Unload();
    HMODULE Module() const { return static_cast<HMODULE>(handle); }
    FARPROC ByOrdinal(int ordinal) const;
};

// Collects the texts sent with OutputDebugStringA while it lives. With no debugger attached the
// system raises DBG_PRINTEXCEPTION_C for each text; a vectored handler sees it first.
class DebugMessages {
  public:
    DebugMessages();
    ~DebugMessages();
    DebugMessages(const DebugMessages&) = delete;
    DebugMessages& operator=(const DebugMessages&) = delete;

    std::vector<std::string> Take();

  private:
    void* handler_ = nullptr;
};

}  // namespace zindle::win32test
