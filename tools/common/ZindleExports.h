// The library as a client loads it at run time: opened by name or path, its six exports bound
// to the types zindle.h declares for them, closed again. Shared by the demo, the benchmarks
// and the test hosts, so that each of them loads the library the same way.
#pragma once

#include <string>

#include "zindle/zindle.h"

namespace zindle::client {

// The library's file as the build puts it beside the programs that load it.
#if defined(_WIN32)
inline constexpr char kZindleLibraryFile[] = "Zindle.dll";
#else
inline constexpr char kZindleLibraryFile[] = "libzindle.so";
#endif

// How the exports are looked up. Ordinals exist on Windows only, where a client may bind by
// the numbers the module definition gives them (1 to 6, in the order of the members below).
enum class ZindleBinding { kByName, kByOrdinal };

struct ZindleExports {
    void* handle = nullptr;  // the loaded module: a dlopen handle or an HMODULE
    ZindleGetInterfaceFunction* getInterface = nullptr;
    ZindleAllocateFunction* allocate = nullptr;
    ZindleReleaseFunction* release = nullptr;
    ZindleQueryFunction* query = nullptr;
    ZindleLogFunction* log = nullptr;
    ZindleReportFunction* report = nullptr;

    bool Loaded() const { return handle != nullptr; }
};

// Loads the library from `path` (a file name alone lets the system search for it) and binds all
// six exports. On failure answers false with `error` saying why ("cannot load PATH: REASON" or
// "missing export NAME") and leaves nothing loaded and `exports` empty.
bool LoadZindleExports(const std::string& path, ZindleExports& exports, std::string* error,
                       ZindleBinding binding = ZindleBinding::kByName);

// For a host program that cannot go on without the library: loads it as above, or says why
// on standard error and ends the process with `failureStatus`.
ZindleExports LoadZindleExportsOrExit(const std::string& path, int failureStatus = 3);

// Unloads what LoadZindleExports loaded (the library shuts down when its last reference goes)
// and empties `exports`. Nothing happens when nothing is loaded.
void UnloadZindleExports(ZindleExports& exports);

#if !defined(_WIN32)
// True while the library at `path` is still mapped into this process.
bool ZindleStillMapped(const std::string& path);
#endif

}  // namespace zindle::client
