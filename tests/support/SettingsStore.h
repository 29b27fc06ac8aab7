// The settings store of the running system, filled by a test: on POSIX the settings file
// that ZINDLE_REGISTRY names, in a folder of the test's own; on Windows the current user's
// registry itself. Either way the test writes the same text in the registry export format
// ("REGEDIT4", sections "[HKEY_CURRENT_USER\...]", values dword:, hex(N):, hex:, strings),
// so one test states one expectation for both targets.
//
// On Windows the store is shared by every program of the Wine prefix: a store object holds a
// lock on it for its lifetime (other test programs that fill it wait), starts with the
// settings key removed, and removes every key it created when it goes.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "settings/RegistryFormat.h"

namespace zindle::testing {

using settings::kSettingsKeyPath;

class SettingsStore {
  public:
    // `folder` holds the settings file on POSIX; it is not used on Windows.
    explicit SettingsStore(const std::filesystem::path& folder);
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // Replaces the whole store with `content`. Text without the export header leaves the
    // store empty, as the settings file reader treats it; sections of roots other than the
    // current user are left out, since the library reads none.
    void Write(const std::string& content);
    // Empties the store: no settings key at all.
    void Clear();

  private:
    std::filesystem::path file_;
    std::string previousEnvironment_;
    bool hadEnvironment_ = false;
#if defined(_WIN32)
    // The registry store's lock. Only there: GCC 11 will not take [[maybe_unused]] on a member.
    void* lock_ = nullptr;
#endif
    std::set<std::string> createdKeys_;
};

}  // namespace zindle::testing
