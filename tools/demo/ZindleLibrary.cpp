/*
 * Loads the library at run time and fills a struct of function pointers from its exports. Open,
 * Symbol and Close wrap the two platforms' loaders, so that binding and unloading are written
 * once. LoadZindle binds all the names or none: after a failure the struct is empty again, and a
 * handle that is not null afterwards means that its pointers are set.
 */
#include "ZindleLibrary.h"

#include <cstdio>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace zindle::demo {
namespace {

#if defined(_WIN32)

constexpr char kLibraryFile[] = "Zindle.dll";

void* Open(const std::filesystem::path& path) {
    HMODULE module = LoadLibraryA(path.string().c_str());
    if (module == nullptr)
        std::fprintf(stderr, "zindle-demo: cannot load %s: error %lu\n", path.string().c_str(),
                     static_cast<unsigned long>(GetLastError()));
    return reinterpret_cast<void*>(module);
}

// The .def file exports the names undecorated, __stdcall or not.
void* Symbol(void* handle, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

void Close(void* handle) {
    FreeLibrary(static_cast<HMODULE>(handle));
}

#else

constexpr char kLibraryFile[] = "libzindle.so";

void* Open(const std::filesystem::path& path) {
    // RTLD_NOW resolves the library's undefined functions here, so a missing one fails the load
    // and not a later call. RTLD_LOCAL keeps its names from serving libraries loaded afterwards.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        std::fprintf(stderr, "zindle-demo: cannot load %s: %s\n", path.c_str(), dlerror());
    return handle;
}

void* Symbol(void* handle, const char* name) {
    return dlsym(handle, name);
}

void Close(void* handle) {
    dlclose(handle);
}

#endif

// Function is deduced from the struct member passed in, so the member's declared type decides the
// cast. The loader knows names only: the declaration has to match the export's real signature.
template <typename Function>
bool Bind(void* handle, const char* name, Function& function) {
    function = reinterpret_cast<Function>(Symbol(handle, name));
    if (function == nullptr)
        std::fprintf(stderr, "zindle-demo: %s is missing\n", name);
    return function != nullptr;
}

}  // namespace

std::filesystem::path ExecutableFolder() {
#if defined(_WIN32)
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // A full buffer means a truncated path, which would name the wrong folder.
    if (length == 0 || length >= MAX_PATH)
        return {};
    return std::filesystem::path(std::string(path, length)).parent_path();
#else
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
#endif
}

bool LoadZindle(const std::filesystem::path& folder, ZindleLibrary& library) {
    // This forgets an old handle without closing it, so a struct that already holds a library must
    // go through UnloadZindle first.
    library = {};
    library.handle = Open(folder / kLibraryFile);
    if (library.handle == nullptr)
        return false;
    // The chain stops at the first missing name, so one message is printed and the later members
    // stay null until the cleanup below.
    const bool bound = Bind(library.handle, "ZindleGetInterface", library.getInterface) &&
                       Bind(library.handle, "ZindleAllocate", library.allocate) &&
                       Bind(library.handle, "ZindleRelease", library.release) &&
                       Bind(library.handle, "ZindleQuery", library.query) &&
                       Bind(library.handle, "ZindleLog", library.log) &&
                       Bind(library.handle, "ZindleReport", library.report);
    if (!bound)
        UnloadZindle(library);
    return bound;
}

void UnloadZindle(ZindleLibrary& library) {
    if (library.handle != nullptr)
        Close(library.handle);
    // The function pointers lead into code that may now be unmapped, so they are cleared with the
    // handle. A second call then finds null and does nothing.
    library = {};
}

}  // namespace zindle::demo
