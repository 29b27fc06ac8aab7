// Placeholder until the settings-file reader lands: every key is missing.
#include "platform/platform.h"

namespace zindle::platform {

long RegistryOpenKey(RegistryHandle, const char*, RegistryHandle* key) {
    *key = nullptr;
    return kErrorFileNotFound;
}
long RegistryQueryValue(RegistryHandle, const char*, std::uint32_t*, void*, std::uint32_t*) {
    return kErrorInvalidHandle;
}
void RegistryCloseKey(RegistryHandle) {}

}  // namespace zindle::platform
