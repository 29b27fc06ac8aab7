// One open key of the settings store, read-only, closed when the object goes.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace zindle {

class RegistryKey {
  public:
    explicit RegistryKey(platform::RegistryHandle handle) : Handle(handle) {}
    ~RegistryKey();
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    // Opens `path` under `root` for reading and keeps the key in Handle.
    bool Open(platform::RegistryHandle root, const char* path);
    // Reads a value whose data fits in 4 bytes as a little-endian number; *value is left
    // alone when the query fails.
    bool QueryValue(const char* name, std::uint32_t* value);

    std::int32_t LastResult = platform::kErrorSuccess;  // of the last Open or QueryValue
    std::uint32_t LastType = platform::kRegistryTypeNone;
    std::uint32_t LastSize = 0;
    platform::RegistryHandle Handle;
    std::string Path;
};

}  // namespace zindle
