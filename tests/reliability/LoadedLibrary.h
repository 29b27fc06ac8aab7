// The library loaded into the test process with a settings file of the test's, unloaded
// (and checked to be gone) at the end of the scope.
#pragma once

#include <cstdint>
#include <string>

#include "ZindleExports.h"
#include "support/TestSupport.h"

namespace zindle::testing {

class LoadedLibrary : public client::ZindleExports {
  public:
    // `values`: the settings key's value lines in the registry export format.
    explicit LoadedLibrary(const std::string& values);
    ~LoadedLibrary();
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    // Unloads now; false when the library stayed mapped.
    bool Unload();

  private:
    TemporaryFolder folder_;
};

// What the code in `run` writes to standard error (the debugger messages and, with no
// display, the report).
template <typename Run>
std::string CaptureStandardError(Run run);

std::string CaptureStandardErrorOf(void (*run)(void*), void* context);

template <typename Run>
std::string CaptureStandardError(Run run) {
    return CaptureStandardErrorOf([](void* context) { (*static_cast<Run*>(context))(); }, &run);
}

}  // namespace zindle::testing
