// MemoryLog::ReadSettings: the five settings from the current user's key, once at start-up.
#include "log/ContextNames.h"
#include "log/MemoryLog.h"
#include "log/RegistryKey.h"
#include "settings/RegistryFormat.h"
#include "settings/SettingsTable.h"

namespace zindle {
namespace {

void ReadFlag(RegistryKey& key, const settings::SettingRow& row, bool* setting) {
    std::uint32_t number = 0;
    if (key.QueryValue(row.registryValue, &number))
        *setting = number != 0;
}

}  // namespace

// A missing key or value keeps the setting as constructed; nothing is reported.
void MemoryLog::ReadSettings() {
    ReadContextNameSettings();
    RegistryKey key(platform::kHkeyLocalMachine);
    if (!key.Open(platform::kHkeyCurrentUser, settings::kSettingsKeyPath))
        return;
    ReadFlag(key, settings::kEnableLogging, &EnableLogging);
    ReadFlag(key, settings::kAutoGenerateReportOnExit, &AutoGenerateReportOnExit);
    std::uint32_t mode = 0;
    if (key.QueryValue(settings::kAllocationMode.registryValue, &mode))
        AllocationMode = static_cast<std::int32_t>(mode);
    ReadFlag(key, settings::kIgnoreEmptyContexts, &IgnoreEmptyContexts);
    ReadFlag(key, settings::kSuppressZeroedContexts, &SuppressZeroedContexts);
}

}  // namespace zindle
