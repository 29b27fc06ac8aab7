#include "reliability/LoadedLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/HostFolder.h"

namespace zindle::testing {
namespace {

std::string LibraryPath() {
    return (BinaryFolder() / "libzindle.so").string();
}

template <typename Function>
void Bind(void* handle, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(handle, name));
}

}  // namespace

LoadedLibrary::LoadedLibrary(const std::string& values) {
    const auto settings = folder_.Path() / "settings.reg";
    WriteWholeFile(settings, SettingsFileText(values));
    setenv("ZINDLE_REGISTRY", settings.c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    handle_ = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    unsetenv("ZINDLE_REGISTRY");
    if (handle_ == nullptr)
        return;
    Bind(handle_, "ZindleGetInterface", getInterface);
    Bind(handle_, "ZindleAllocate", allocate);
    Bind(handle_, "ZindleRelease", release);
    Bind(handle_, "ZindleQuery", query);
    Bind(handle_, "ZindleLog", log);
    Bind(handle_, "ZindleReport", report);
}

LoadedLibrary::~LoadedLibrary() {
    Unload();
}

bool LoadedLibrary::Unload() {
    if (handle_ == nullptr)
        return true;
    dlclose(handle_);
    handle_ = nullptr;
    void* still = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (still != nullptr) {
        dlclose(still);
        return false;
    }
    return true;
}

std::string CaptureStandardErrorOf(void (*run)(void*), void* context) {
    TemporaryFolder folder;
    const auto path = folder.Path() / "stderr.txt";
    std::fflush(stderr);
    const int saved = dup(2);
    FILE* capture = std::fopen(path.c_str(), "w");
    dup2(fileno(capture), 2);
    run(context);
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::fclose(capture);
    return ReadWholeFile(path);
}

}  // namespace zindle::testing
