/*
 * Opens the library and turns its exports into typed function pointers, with one set of Open,
 * Symbol and Close for Windows and one for systems with dlopen. Loading is all or nothing: each
 * address is looked up before the first pointer is bound, and a missing one closes the library
 * again. The table of names, the address array and the Bind calls are matched by position alone,
 * so a change to the order of one has to be made in all three.
 */
#include "ZindleExports.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace zindle::client {
namespace {

struct ExportName {
    const char* name;
    int ordinal;
};

// In the order of ZindleExports' members; the ordinals are those of the module definition.
constexpr ExportName kExports[] = {
    {"ZindleGetInterface", 1}, {"ZindleAllocate", 2}, {"ZindleRelease", 3},
    {"ZindleQuery", 4},        {"ZindleLog", 5},      {"ZindleReport", 6},
};

#if defined(_WIN32)

void* Open(const std::string& path, std::string* error) {
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr && error != nullptr)
        *error = "cannot load " + path + ": error " +
                 std::to_string(static_cast<unsigned long>(GetLastError()));
    return reinterpret_cast<void*>(module);
}

// The module definition exports the names undecorated, __stdcall or not.
void* Symbol(void* handle, const ExportName& entry, ZindleBinding binding) {
    const HMODULE module = static_cast<HMODULE>(handle);
    // GetProcAddress takes an ordinal in place of the name pointer, which is what MAKEINTRESOURCEA
    // makes of the number.
    const FARPROC address = binding == ZindleBinding::kByOrdinal
                                ? GetProcAddress(module, MAKEINTRESOURCEA(entry.ordinal))
                                : GetProcAddress(module, entry.name);
    return reinterpret_cast<void*>(address);
}

void Close(void* handle) {
    FreeLibrary(static_cast<HMODULE>(handle));
}

#else

void* Open(const std::string& path, std::string* error) {
    // RTLD_NOW resolves all symbols at once, so an unresolved function fails the load here and not
    // at its first call.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr && error != nullptr)
        *error = "cannot load " + path + ": " + dlerror();
    return handle;
}

void* Symbol(void* handle, const ExportName& entry, ZindleBinding binding) {
    // There are no ordinals here, so kByOrdinal finds nothing and the load fails with "missing
    // export ZindleGetInterface".
    return binding == ZindleBinding::kByName ? dlsym(handle, entry.name) : nullptr;
}

void Close(void* handle) {
    dlclose(handle);
}

#endif

// Function is deduced from the member passed in, so the cast follows the type declared there.
template <typename Function>
void Bind(void* address, Function*& function) {
    function = reinterpret_cast<Function*>(address);
}

}  // namespace

bool LoadZindleExports(const std::string& path, ZindleExports& exports, std::string* error,
                       ZindleBinding binding) {
    // This clears the pointers without closing a library they may belong to; unload first when
    // reusing a filled object.
    exports = {};
    void* handle = Open(path, error);
    if (handle == nullptr)
        return false;
    void* addresses[std::size(kExports)] = {};
    for (std::size_t i = 0; i < std::size(kExports); ++i) {
        addresses[i] = Symbol(handle, kExports[i], binding);
        if (addresses[i] == nullptr) {
            if (error != nullptr)
                *error = std::string("missing export ") + kExports[i].name;
            Close(handle);
            return false;
        }
    }
    exports.handle = handle;
    Bind(addresses[0], exports.getInterface);
    Bind(addresses[1], exports.allocate);
    Bind(addresses[2], exports.release);
    Bind(addresses[3], exports.query);
    Bind(addresses[4], exports.log);
    Bind(addresses[5], exports.report);
    return true;
}

ZindleExports LoadZindleExportsOrExit(const std::string& path, int failureStatus) {
    ZindleExports exports;
    std::string error;
    if (!LoadZindleExports(path, exports, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(failureStatus);
    }
    return exports;
}

void UnloadZindleExports(ZindleExports& exports) {
    if (exports.handle != nullptr)
        Close(exports.handle);
    // With the handle null again, a second call does nothing, which lets a destructor follow an
    // explicit unload.
    exports = {};
}

#if !defined(_WIN32)
bool ZindleStillMapped(const std::string& path) {
    // RTLD_NOLOAD never loads the library, but a hit still adds a reference, which the dlclose
    // below gives back so that the question does not keep it mapped.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return false;
    dlclose(handle);
    return true;
}
#endif

}  // namespace zindle::client
