// The library as the demo loads it at run time, the way a client suite does: found beside the
// demo's own executable, its six exports bound by name.
#pragma once

#include <filesystem>

#include "zindle/zindle.h"

namespace zindle::demo {

struct ZindleLibrary {
    void* handle = nullptr;
    ZindleInterface*(ZINDLE_CALL* getInterface)() = nullptr;
    void*(ZINDLE_CALL* allocate)(uint32_t, int32_t, uint32_t, const char*, int32_t) = nullptr;
    bool(ZINDLE_CALL* release)(void*, int32_t, uint32_t, const char*, int32_t) = nullptr;
    bool(ZINDLE_CALL* query)(void*, uint32_t*) = nullptr;
    void(ZINDLE_CALL* log)(const char*) = nullptr;
    void (*report)() = nullptr;
};

// The folder of the running executable (empty when the system cannot tell).
std::filesystem::path ExecutableFolder();
// Loads the library from `folder` and binds every export; on failure says why on standard
// error, unloads what was loaded and answers false.
bool LoadZindle(const std::filesystem::path& folder, ZindleLibrary& library);
// Unloads the library, which shuts it down (its log gets the SHUTDOWN banner).
void UnloadZindle(ZindleLibrary& library);

}  // namespace zindle::demo
