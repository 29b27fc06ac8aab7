/*
 * Keeps one process-wide allocator, a name with two function pointers, and switches it between
 * malloc/free and the loaded library's exports. SelectAllocator has LoadLibrary fill gExports
 * before it points gCurrent at the wrappers that call through it. CloseAllocator unloads the
 * library, so blocks must be released before it and the wrappers not called after it.
 */
#include "BenchAllocator.h"

#include <cstdlib>

#include "LibraryHost.h"

namespace zindle::bench {
namespace {

// Requests go to one context, with a source position as the client macros pass it.
constexpr std::int32_t kBenchContext = 7;
constexpr const char* kBenchFile = "bench/Workloads.cpp";
constexpr std::int32_t kBenchLine = 1;

LibraryExports gExports;

void* ZindleAllocateBlock(std::uint32_t size) {
    return gExports.allocate(size, kBenchContext, 0, kBenchFile, kBenchLine);
}
void ZindleReleaseBlock(void* block) {
    gExports.release(block, kBenchContext, 0, kBenchFile, kBenchLine);
}

void* SystemAllocate(std::uint32_t size) {
    return std::malloc(size);
}
void SystemRelease(void* block) {
    std::free(block);
}

BenchAllocator gCurrent{"system", SystemAllocate, SystemRelease};

}  // namespace

bool SelectAllocator(const std::string& name, bool logging, std::string* error) {
    if (name == "system") {
        if (logging) {
            *error = "the system allocator has no log";
            return false;
        }
        gCurrent = {"system", SystemAllocate, SystemRelease};
        return true;
    }
    int method = 0;
    if (name == "custom") {
        method = ZINDLE_METHOD_CUSTOM;
    } else if (name == "private") {
        method = ZINDLE_METHOD_PRIVATE_HEAP;
    } else if (name == "crt") {
        method = ZINDLE_METHOD_CRT_HEAP;
    } else {
        *error = "unknown allocator '" + name + "' (custom, private, crt or system)";
        return false;
    }
    if (!LoadLibrary(method, logging, &gExports, error))
        return false;
    // The method travels through a settings file, so it is read back here; otherwise a run could
    // measure one method under another's name.
    if (gExports.getInterface()->AllocationMode != method) {
        *error = "the library did not take the method from the settings file";
        return false;
    }
    // Indexed by `method`, so the order must match the ZINDLE_METHOD_ values. Static because
    // gCurrent keeps only the c_str() pointer.
    static const std::string names[] = {"crt", "private", "custom"};
    gCurrent = {names[method].c_str(), ZindleAllocateBlock, ZindleReleaseBlock};
    return true;
}

const BenchAllocator& CurrentAllocator() {
    return gCurrent;
}

void CloseAllocator() {
    UnloadLibrary(&gExports);
}

}  // namespace zindle::bench
