// The settings-file reader on arbitrary file contents: whatever the file holds, opening the
// key and querying its values must answer within their buffers, and the settings read from
// it must be sound.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/MemoryLog.h"
#include "platform/platform.h"
#include "settings/RegistryFormat.h"
#include "settings/SettingsStore.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "settings reader: %s\n", what);
    std::abort();
}

const std::string& SettingsPath() {
    // Runs once per process: the environment variable is set before the first key is opened, and
    // the process id keeps parallel fuzzers off each other's file.
    static const std::string path = [] {
        const char* shm = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string p =
            std::string(shm) + "/zindle-fuzz-settings-" + std::to_string(getpid()) + ".reg";
        setenv("ZINDLE_REGISTRY", p.c_str(), 1);
        return p;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace platform = zindle::platform;
    namespace settings = zindle::settings;
    // Mode "wb" truncates, so nothing of a longer earlier input remains, and fclose flushes the
    // bytes before the reader opens the file.
    std::FILE* file = std::fopen(SettingsPath().c_str(), "wb");
    if (file == nullptr)
        return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);

    platform::RegistryHandle key = nullptr;
    const long opened =
        settings::OpenKey(platform::kHkeyCurrentUser, settings::kSettingsKeyPath, &key);
    // A refused file is a valid outcome; the settings below are read either way.
    if (opened == platform::kErrorSuccess) {
        static const char* const kNames[] = {
            "EnableLogging", "AllocationMode", "IgnoreEmptyContexts", "", "A", "Name"};
        for (const char* name : kNames) {
            for (std::uint32_t capacity : {0u, 1u, 4u, 8u, 64u}) {
                // Eight bytes beyond the largest capacity, so even a 64-byte query leaves marked
                // bytes to check.
                unsigned char buffer[64 + 8];
                for (auto& byte : buffer)
                    byte = 0xEE;
                std::uint32_t type = 0xFFFFFFFF;
                std::uint32_t length = capacity;
                const long result = settings::QueryValue(key, name, &type, buffer, &length);
                // Only a successful answer is held to the capacity; a failing one may report a
                // longer length. The marker check below applies to both.
                if (result == platform::kErrorSuccess && length > capacity)
                    Fail("a value longer than its buffer was answered as read");
                for (std::size_t i = capacity; i < sizeof buffer; ++i) {
                    if (buffer[i] != 0xEE)
                        Fail("written past the buffer");
                }
            }
        }
        settings::CloseKey(key);
    }

    zindle::MemoryLog log;
    log.ReadSettings();
    const bool* flags[] = {&log.EnableLogging, &log.IgnoreEmptyContexts,
                           &log.SuppressZeroedContexts, &log.AutoGenerateReportOnExit,
                           &log.ZeroFillAllocations};
    // Reads the raw byte through memcpy, since a bool holding anything but 0 or 1 is undefined to
    // read and the compiler could drop the test.
    for (const bool* flag : flags) {
        unsigned char raw = 0;
        std::memcpy(&raw, flag, 1);
        if (raw > 1)
            Fail("a setting is neither 0 nor 1");
    }
    if (log.ZeroFillAllocations)
        Fail("ZeroFillAllocations has no value to read");
    return 0;
}
