// Loads and unloads the library many times in one process and reports what that left
// behind: mappings, mapped bytes and open descriptors, measured after a warm-up.
//
//   zindle-reload-host LIBRARY SETTINGS_FILE ROUNDS
//
// Each round rewrites the settings file (a method by turn, logging on every tenth round),
// loads the library, makes a few requests of each kind and releases them all, unloads it
// and checks that it is really gone, then forks (no fork handler of the library may be left).
// Standard output: "still-loaded N", "failures N", "maps BYTES_BEFORE COUNT_BEFORE
// BYTES_AFTER COUNT_AFTER", "fds BEFORE AFTER", "sanitized 0|1".
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "ZindleExports.h"
#include "settings/RegistryFormat.h"

namespace {

constexpr int kWarmUpRounds = 10;

// Under a sanitizer its run-time maps shadow and allocator memory of its own as it goes, so
// the mapped total says nothing about the library.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSanitized = 1;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int kSanitized = 1;
#else
constexpr int kSanitized = 0;
#endif
#else
constexpr int kSanitized = 0;
#endif

struct Mappings {
    unsigned long long bytes = 0;
    int count = 0;
};

Mappings MappedNow() {
    Mappings mappings;
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr)
        return mappings;
    char line[4096];
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        unsigned long long start = 0;
        unsigned long long end = 0;
        if (std::sscanf(line, "%llx-%llx", &start, &end) == 2) {
            mappings.bytes += end - start;
            mappings.count += 1;
        }
    }
    std::fclose(maps);
    return mappings;
}

int OpenDescriptors() {
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr)
        return -1;
    int count = 0;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] != '.')
            count += 1;
    }
    closedir(folder);
    return count - 1;  // the listing's own descriptor
}

void WriteSettings(const char* path, int method, bool logging) {
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr)
        return;
    const std::string text = zindle::settings::SettingsExportText(
        zindle::settings::DwordLine("AllocationMode", static_cast<std::uint32_t>(method)) +
        zindle::settings::DwordLine("EnableLogging", logging ? 1 : 0));
    std::fputs(text.c_str(), file);
    std::fclose(file);
}

// One load, a few requests of every kind, one unload. Answers the failures seen.
int Round(const char* path, int round, int* stillLoaded) {
    zindle::client::ZindleExports library;
    std::string error;
    if (!zindle::client::LoadZindleExports(path, library, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    int failures = zindle::client::ZindleStillMapped(path) ? 0 : 1;
    const auto allocate = library.allocate;
    const auto release = library.release;
    const auto query = library.query;
    const auto log = library.log;
    // Every kind of pool, extra-large items included: those keep their regions when the
    // library goes with them still live, so all are released here.
    constexpr std::uint32_t kSizes[] = {16, 3000, 6000, 50000, 300000};
    void* blocks[std::size(kSizes)] = {};
    for (std::size_t i = 0; i < std::size(kSizes); ++i) {
        blocks[i] = allocate(kSizes[i], 9, 0, "reload.cpp", round);
        if (blocks[i] == nullptr) {
            failures += 1;
            continue;
        }
        std::memset(blocks[i], 0xAB, kSizes[i]);
        std::uint32_t size = 0;
        failures += query(blocks[i], &size) && size == kSizes[i] ? 0 : 1;
    }
    char text[32];
    std::snprintf(text, sizeof text, "round %d", round);
    log(text);
    for (void* block : blocks)
        failures += release(block, 9, 0, "reload.cpp", round) ? 0 : 1;

    zindle::client::UnloadZindleExports(library);
    if (zindle::client::ZindleStillMapped(path))
        *stillLoaded += 1;
    // The library's fork handlers went with it: a fork now runs none of them.
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        failures += 1;
    }
    return failures;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: zindle-reload-host LIBRARY SETTINGS_FILE ROUNDS\n");
        return 2;
    }
    const int rounds = std::atoi(argv[3]);
    int stillLoaded = 0;
    int failures = 0;
    Mappings before;
    int descriptorsBefore = 0;
    for (int round = 0; round < rounds; ++round) {
        if (round == kWarmUpRounds) {
            before = MappedNow();
            descriptorsBefore = OpenDescriptors();
        }
        WriteSettings(argv[2], round % 3, round % 10 == 0);
        failures += Round(argv[1], round, &stillLoaded);
    }
    const Mappings after = MappedNow();
    const int descriptorsAfter = OpenDescriptors();
    std::printf("still-loaded %d\nfailures %d\nmaps %llu %d %llu %d\nfds %d %d\nsanitized %d\n",
                stillLoaded, failures, before.bytes, before.count, after.bytes, after.count,
                descriptorsBefore, descriptorsAfter, kSanitized);
    return 0;
}
