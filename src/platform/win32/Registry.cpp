// The settings store is the registry itself. Keys are opened for reading only: a key the
// user may read but not change must still give its settings.
#include "platform/platform.h"
#include "platform/win32/Win32.h"

namespace zindle::platform {
namespace {

HKEY Key(RegistryHandle handle) {
    return static_cast<HKEY>(handle);
}

}  // namespace

long RegistryOpenKey(RegistryHandle root, const char* path, RegistryHandle* key) {
    HKEY opened = nullptr;
    const LONG result = RegOpenKeyExA(Key(root), path, 0, KEY_READ, &opened);
    if (key != nullptr)
        *key = result == ERROR_SUCCESS ? opened : nullptr;
    return result;
}

long RegistryQueryValue(RegistryHandle key, const char* name, std::uint32_t* type, void* data,
                        std::uint32_t* size) {
    DWORD valueType = REG_NONE;
    DWORD length = size != nullptr ? *size : 0;
    const LONG result =
        RegQueryValueExA(Key(key), name, nullptr, &valueType, static_cast<BYTE*>(data),
                         size != nullptr ? &length : nullptr);
    if (type != nullptr)
        *type = valueType;
    if (size != nullptr)
        *size = length;
    return result;
}

void RegistryCloseKey(RegistryHandle key) {
    if (key != nullptr)
        RegCloseKey(Key(key));
}

}  // namespace zindle::platform
