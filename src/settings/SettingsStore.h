// The settings store: registry keys under the current user, read-only, with the registry's
// contract (Win32 error codes, handles) on every target.
//
// Where the system keeps its settings in a registry (platform::kSettingsInRegistry), the
// calls are the registry's. Elsewhere the store is one file in the registry export format
// (RegistryFormat.h spells out its grammar): $ZINDLE_REGISTRY, else the platform's place for
// it (platform::ReadSettingsFile). Opening a key reads and parses the file once and hands out a
// handle that owns that key's values; a missing, unreadable or headerless file is a missing
// key, and a line that does not parse is skipped.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace zindle::settings {

// Opens `path` under the root key `root` for reading; stores the key in *key.
long OpenKey(platform::RegistryHandle root, const char* path, platform::RegistryHandle* key);
// Reads value `name` into `data` (capacity *size bytes). On success *type is the value's type
// and *size its length; when the data does not fit the result is kErrorMoreData. A handle
// that is not an open key (closed, foreign, a root) is refused with kErrorInvalidHandle.
long QueryValue(platform::RegistryHandle key, const char* name, std::uint32_t* type, void* data,
                std::uint32_t* size);
// Closes a key obtained from OpenKey; any other handle is left alone.
void CloseKey(platform::RegistryHandle key);

// Holds the store's own lock across a fork, so that the child finds it free.
void HoldStoreForFork();
void ReleaseStoreAfterFork();

}  // namespace zindle::settings
