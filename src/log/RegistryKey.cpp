#include "log/RegistryKey.h"

#include "settings/SettingsStore.h"

namespace zindle {

RegistryKey::~RegistryKey() {
    if (Handle != nullptr) {
        settings::CloseKey(Handle);
        Handle = nullptr;
    }
}

// Read access only: the library never writes its settings, and asking for more would make a
// key the user may only read look missing.
bool RegistryKey::Open(platform::RegistryHandle root, const char* path) {
    Path = path;
    LastResult = static_cast<std::int32_t>(settings::OpenKey(root, path, &Handle));
    LastType = platform::kRegistryTypeNone;
    LastSize = 0;
    return LastResult == platform::kErrorSuccess;
}

bool RegistryKey::QueryValue(const char* name, std::uint32_t* value) {
    unsigned char data[4] = {0, 0, 0, 0};
    std::uint32_t type = platform::kRegistryTypeNone;
    std::uint32_t size = sizeof data;
    LastResult = static_cast<std::int32_t>(settings::QueryValue(Handle, name, &type, data, &size));
    LastType = type;
    LastSize = size;
    if (LastResult != platform::kErrorSuccess)
        return false;
    // Data shorter than 4 bytes defines only its own bytes; the rest of the number is zero,
    // so a one-byte 1 reads as 1 and an empty value as 0.
    for (std::uint32_t i = size; i < sizeof data; ++i)
        data[i] = 0;
    *value = static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
             static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
    return true;
}

}  // namespace zindle
