/*
 * Sets up what the library needs for a benchmark run, loads it and clears up afterwards.
 * LoadLibrary writes a settings file into a fresh temporary folder and names it in ZINDLE_REGISTRY
 * before the load; UnloadLibrary deletes that folder after the unload. With logging,
 * MoveHostForLogging must run first: it re-executes a copy of the program and hands it the folder
 * and the library path in two environment variables.
 */
#include "LibraryHost.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "settings/RegistryFormat.h"

namespace zindle::bench {
namespace {

namespace fs = std::filesystem;

// Set in the copy that runs from the temporary folder: the folder, and the library to load.
constexpr const char* kHostFolderVariable = "ZINDLE_BENCH_HOST_FOLDER";
constexpr const char* kLibraryVariable = "ZINDLE_BENCH_LIBRARY";

// Holds the folder of one load, so each LoadLibrary needs its UnloadLibrary before the next.
fs::path gSettingsFolder;

fs::path ExecutablePath() {
    std::error_code error;
    return fs::read_symlink("/proc/self/exe", error);
}

// A library path in the environment wins; an empty one counts as unset. The temporary copy has no
// library beside it and depends on the variable.
fs::path LibraryPath() {
    if (const char* path = std::getenv(kLibraryVariable); path != nullptr && *path != '\0')
        return path;
    return ExecutablePath().parent_path() / client::kZindleLibraryFile;
}

// mkdtemp overwrites the six X's in place, so the pattern must be a writable string. An empty path
// means failure.
fs::path MakeTemporaryFolder(const char* prefix) {
    std::string pattern = (fs::temp_directory_path() / prefix).string() + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        return {};
    return pattern;
}

std::string SettingsText(int method, bool logging) {
    return settings::SettingsExportText(
        settings::DwordLine("AllocationMode", static_cast<std::uint32_t>(method)) +
        settings::DwordLine("EnableLogging", logging ? 1 : 0) +
        settings::DwordLine("AutoGenerateReportOnExit", 0));
}

}  // namespace

// Every failure returns with the folder variable unset, which makes LoadLibrary refuse a run with
// logging.
void MoveHostForLogging(int argc, char** argv) {
    (void)argc;
    // The variable survives execv, so the copy sees it and does not copy itself again.
    if (std::getenv(kHostFolderVariable) != nullptr)
        return;
    const fs::path folder = MakeTemporaryFolder("zindle-bench-host-");
    if (folder.empty())
        return;
    const fs::path copy = folder / ExecutablePath().filename();
    std::error_code error;
    fs::copy_file(ExecutablePath(), copy, error);
    if (error)
        return;
    setenv(kHostFolderVariable, folder.c_str(), 1);
    // Worked out before execv, while /proc/self/exe still names the executable that has the
    // library beside it. The 0 keeps a path that is already set.
    setenv(kLibraryVariable, LibraryPath().c_str(), 0);
    execv(copy.c_str(), argv);
    std::perror("zindle_bench: cannot run the temporary host");
    unsetenv(kHostFolderVariable);
}

bool LoadLibrary(int method, bool logging, LibraryExports* exports, std::string* error) {
    if (logging && std::getenv(kHostFolderVariable) == nullptr) {
        *error = "logging needs the temporary host (MoveHostForLogging)";
        return false;
    }
    gSettingsFolder = MakeTemporaryFolder("zindle-bench-settings-");
    if (gSettingsFolder.empty()) {
        *error = "cannot create a settings folder";
        return false;
    }
    const fs::path settings = gSettingsFolder / "registry.reg";
    // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the library reads it.
    std::ofstream(settings, std::ios::binary) << SettingsText(method, logging);
    setenv("ZINDLE_REGISTRY", settings.c_str(), 1);

    return client::LoadZindleExports(LibraryPath().string(), *exports, error);
}

void UnloadLibrary(LibraryExports* exports) {
    client::UnloadZindleExports(*exports);
    std::error_code error;
    if (!gSettingsFolder.empty())
        fs::remove_all(gSettingsFolder, error);
}

unsigned long long LogBytesWritten() {
    const char* folder = std::getenv(kHostFolderVariable);
    if (folder == nullptr)
        return 0;
    unsigned long long bytes = 0;
    std::error_code error;
    for (const auto& entry :
         fs::recursive_directory_iterator(fs::path(folder) / "Log Files", error)) {
        if (entry.is_regular_file(error))
            bytes += entry.file_size(error);
    }
    return bytes;
}

void RemoveTemporaryHost() {
    const char* folder = std::getenv(kHostFolderVariable);
    if (folder == nullptr)
        return;
    std::error_code error;
    fs::remove_all(folder, error);
}

}  // namespace zindle::bench
