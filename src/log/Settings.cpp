// MemoryLog::ReadSettings: the five settings from the current user's key, once at start-up.
#include "log/ContextNames.h"
#include "log/MemoryLog.h"
#include "log/RegistryKey.h"
#include "platform/RegistryFormat.h"

namespace zindle {
namespace {

void ReadFlag(RegistryKey& key, const char* name, bool* setting) {
    std::uint32_t number = 0;
    if (key.QueryValue(name, &number))
        *setting = number != 0;
}

}  // namespace

// A missing key or value keeps the setting as constructed; nothing is reported.
void MemoryLog::ReadSettings() {
    ReadContextNameSettings();
    RegistryKey key(platform::kHkeyLocalMachine);
    if (!key.Open(platform::kHkeyCurrentUser, platform::kSettingsKeyPath))
        return;
    ReadFlag(key, "EnableLogging", &EnableLogging);
    ReadFlag(key, "AutoGenerateReportOnExit", &AutoGenerateReportOnExit);
    std::uint32_t mode = 0;
    if (key.QueryValue("AllocationMode", &mode))
        AllocationMode = static_cast<std::int32_t>(mode);
    ReadFlag(key, "IgnoreEmptyContexts", &IgnoreEmptyContexts);
    ReadFlag(key, "SuppressZeroedContexts", &SuppressZeroedContexts);
}

}  // namespace zindle
