// The system as the log tests see it: a host executable inside a temporary folder, a clock
// and a memory figure the test sets, optional failures of opening and writing files, and the
// settings store of the target filled from registry export text.
#pragma once

#include <filesystem>
#include <string>

#include "platform/native.h"
#include "platform/testing.h"
#include "support/SettingsStore.h"
#include "support/TestSupport.h"

namespace zindle::testing {

class FakeSystem {
  public:
    FakeSystem() : settings_(folder_.Path()), overrides_(MakeOverrides()) {
        State() = {};
        std::filesystem::create_directories(folder_.Path() / "bin");
        State().executable = (folder_.Path() / "bin" / "host").string();
        State().local = Time(2024, 3, 15, 9, 5, 7, 42);
        State().utc = Time(2024, 3, 15, 8, 5, 7, 42);
        State().memory = 1234567890;
    }

    static platform::SystemTime Time(int year, int month, int day, int hour = 0, int minute = 0,
                                     int second = 0, int milliseconds = 0) {
        platform::SystemTime time;
        time.year = static_cast<std::uint16_t>(year);
        time.month = static_cast<std::uint16_t>(month);
        time.day = static_cast<std::uint16_t>(day);
        time.hour = static_cast<std::uint16_t>(hour);
        time.minute = static_cast<std::uint16_t>(minute);
        time.second = static_cast<std::uint16_t>(second);
        time.milliseconds = static_cast<std::uint16_t>(milliseconds);
        return time;
    }

    struct Values {
        std::string executable;
        platform::SystemTime local;
        platform::SystemTime utc;
        std::uint64_t memory = 0;
        bool memoryFails = false;
        int opens = 0;          // calls of OpenSharedAppend
        int failOpensFrom = 0;  // 1-based; 0 = never fail
        long long (*write)(platform::FileHandle, const void*, std::size_t) = nullptr;
        std::string debugOutput;  // every debugger message, in order
    };
    static Values& State() {
        static Values values;
        return values;
    }

    const std::filesystem::path& Root() const { return folder_.Path(); }
    std::filesystem::path LogFolder() const { return folder_.Path() / "bin" / "Log Files"; }
    std::filesystem::path LogFile(const char* name = "ZindleLog_03_15_2024.txt") const {
        return LogFolder() / name;
    }
    // The settings key holding the given value lines, in registry export text.
    void WriteSettings(const std::string& values) {
        settings_.Write(settings::SettingsExportText(values));
    }
    // The whole store as the given export text.
    void WriteSettingsFile(const std::string& content) { settings_.Write(content); }

  private:
    static platform::Overrides MakeOverrides() {
        platform::Overrides overrides;
        overrides.hostExecutablePath = [](char* buffer, std::size_t capacity) {
            return CopyExecutablePath(State().executable, buffer, capacity);
        };
        overrides.localTime = [] { return State().local; };
        overrides.utcTime = [] { return State().utc; };
        overrides.availablePhysicalMemory = [](std::uint64_t* bytes) {
            *bytes = State().memoryFails ? 0 : State().memory;
            return !State().memoryFails;
        };
        overrides.openSharedAppend = [](const char* path) {
            ++State().opens;
            if (State().failOpensFrom != 0 && State().opens >= State().failOpensFrom) {
                return platform::kInvalidFile;
            }
            return platform::native::OpenSharedAppend(path);
        };
        overrides.debugOutput = [](const char* text) { State().debugOutput += text; };
        overrides.writeToFile = [](platform::FileHandle file, const void* data,
                                   std::size_t length) {
            if (State().write != nullptr)
                return State().write(file, data, length);
            return platform::native::WriteToFile(file, data, length);
        };
        return overrides;
    }

    TemporaryFolder folder_;
    SettingsStore settings_;
    platform::ScopedOverridesForTesting overrides_;
};

}  // namespace zindle::testing
