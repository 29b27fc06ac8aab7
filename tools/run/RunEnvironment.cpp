/*
 * Translates the parsed options into a list of environment changes and applies none of them
 * itself. Each variable is either set, explicitly unset, or left out of the list so that the
 * inherited value stays. Whether the user named a settings file decides much of this: with one,
 * options not given are unset instead of being set to the launcher's defaults.
 */
#include "RunEnvironment.h"

#include "methods/MethodTable.h"
#include "settings/SettingsTable.h"

namespace zindle::run {

std::vector<EnvironmentChange> PreloadEnvironment(const RunOptions& options,
                                                  const std::string& runFolder,
                                                  const std::string& leakRecord,
                                                  long launcherProcess) {
    using settings::SettingRow;
    std::vector<EnvironmentChange> changes;
    auto set = [&changes](const SettingRow& row, std::string value) {
        changes.push_back({row.environment, std::move(value)});
    };
    auto setOrUnset = [&changes](const SettingRow& row, const std::string& value) {
        changes.push_back(
            {row.environment, value.empty() ? std::nullopt : std::optional<std::string>(value)});
    };
    // Without a settings file of the user's, the launcher's defaults hold: pools, no log.
    const bool defaults = options.settings.empty();
    if (!options.method.empty() || defaults) {
        // The result is used without a null test, so a method name must have passed
        // ParseRunOptions, which refuses unknown ones.
        const MethodRow* method =
            options.method.empty()
                ? FindMethod(settings::DefaultMethod(settings::kAllocationMode))
                : FindMethodByName(&MethodRow::optionName, options.method.c_str());
        set(settings::kAllocationMode, method->environmentName);
    } else {
        setOrUnset(settings::kAllocationMode, {});
    }
    // The log option gives "1"; neither option nor settings file gives "0"; a settings file alone
    // unsets the variable, so an inherited value does not stand.
    if (options.log || defaults)
        set(settings::kEnableLogging, options.log ? "1" : "0");
    else
        setOrUnset(settings::kEnableLogging, {});
    // Also when only the settings turn the log on: never a "Log Files" beside each program.
    setOrUnset(settings::kLogFolder, options.logFolder);
    set(settings::kLogSync, options.logSync);
    if (!options.settings.empty())
        set(settings::kSettingsFile, options.settings);
    set(settings::kReport, options.report);
    setOrUnset(settings::kReportFolder, runFolder);
    set(settings::kRunRootProcess, std::to_string(launcherProcess));
    setOrUnset(settings::kLeakRecord, leakRecord);
    // A depth of 0 means the option was not given, since the parser accepts 1 to 32.
    setOrUnset(settings::kStackDepth,
               options.stackDepth != 0 ? std::to_string(options.stackDepth) : std::string());
    // Kept as text so that "0", a real choice, differs from empty, which unsets the variable.
    setOrUnset(settings::kQuarantine, options.quarantine);
    setOrUnset(settings::kGuardRate, options.guardSample);
    setOrUnset(settings::kGuardSide, options.guardSide);
    return changes;
}

}  // namespace zindle::run
