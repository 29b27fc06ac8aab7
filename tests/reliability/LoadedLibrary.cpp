/*
 * Runs the library inside the test process on settings the test supplies, and collects what code
 * writes to descriptor 2 by pointing it at a temporary file for the duration of one call.
 */
#include "reliability/LoadedLibrary.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/HostFolder.h"

namespace zindle::testing {
namespace {

std::string LibraryPath() {
    return (BinaryFolder() / client::kZindleLibraryFile).string();
}

}  // namespace

LoadedLibrary::LoadedLibrary(const std::string& values) {
    const auto settings = folder_.Path() / "settings.reg";
    WriteWholeFile(settings, SettingsFileText(values));
    // Set only around the load; it is cleared below even when loading fails, so later code in this
    // process does not inherit the path.
    setenv("ZINDLE_REGISTRY", settings.c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    std::string error;
    if (!client::LoadZindleExports(LibraryPath(), *this, &error))
        std::fprintf(stderr, "%s\n", error.c_str());
    unsetenv("ZINDLE_REGISTRY");
}

LoadedLibrary::~LoadedLibrary() {
    Unload();
}

bool LoadedLibrary::Unload() {
    // Nothing loaded counts as success, without a mapping check.
    if (!Loaded())
        return true;
    client::UnloadZindleExports(*this);
    return !client::ZindleStillMapped(LibraryPath());
}

std::string CaptureStandardErrorOf(void (*run)(void*), void* context) {
    TemporaryFolder folder;
    const auto path = folder.Path() / "stderr.txt";
    std::fflush(stderr);
    // Swapping the descriptor, not the stream, also catches writes that bypass stdio.
    const int saved = dup(2);
    FILE* capture = std::fopen(path.c_str(), "w");
    dup2(fileno(capture), 2);
    run(context);
    // Must precede the restore, or buffered text would reach the original stderr.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::fclose(capture);
    return ReadWholeFile(path);
}

}  // namespace zindle::testing
