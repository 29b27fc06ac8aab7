#include "preload/ModuleContexts.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "log/ContextNames.h"

namespace zindle::preload {
namespace {

constexpr std::uintptr_t kPageShift = 12;
constexpr std::uint32_t kCacheBits = 12;
constexpr std::uint32_t kCacheEntries = 1u << kCacheBits;
// An entry holds the page number above 8 bits of context; 0 is an empty entry.
constexpr std::uint64_t kContextMask = 0xFF;
constexpr std::size_t kPathCapacity = 256;
constexpr std::uint32_t kModuleSlots = kSharedModuleContext + 1;

struct Module {
    char path[kPathCapacity];
    const char* name;  // inside path
};

std::atomic<std::uint64_t> cache[kCacheEntries];
Module modules[kModuleSlots];
std::atomic<std::uint32_t> nextContext{kFirstModuleContext};
pthread_mutex_t tableLock = PTHREAD_MUTEX_INITIALIZER;
char* logNameTable = nullptr;
std::uint32_t logNameEntrySize = 0;
char executablePath[kPathCapacity] = {};
const char kNoModulePath[] = "(no module)";
const char kSharedName[] = "(other modules)";

std::uint32_t CacheIndex(std::uintptr_t page) {
    return static_cast<std::uint32_t>((page * 0x9E3779B97F4A7C15u) >> (64 - kCacheBits));
}

// The main program's map has an empty name; its path comes from the system instead.
const char* ModulePath(const Dl_info& info, const link_map* map) {
    const char* path = map != nullptr ? map->l_name : info.dli_fname;
    if (path == nullptr || path[0] == '\0')
        return executablePath[0] != '\0' ? executablePath : "(executable)";
    return path;
}

void NameInLog(std::uint32_t context, const char* name) {
    if (logNameTable == nullptr)
        return;
    char* entry = logNameTable + static_cast<std::size_t>(context) * logNameEntrySize;
    std::snprintf(entry, logNameEntrySize, "%s", name);
}

// The context for a module path, giving it one when it is new. The table lock is held.
std::uint32_t ContextForPath(const char* path) {
    const std::uint32_t used = nextContext.load(std::memory_order_relaxed);
    for (std::uint32_t context = kFirstModuleContext; context < used; ++context) {
        if (std::strcmp(modules[context].path, path) == 0)
            return context;
    }
    if (used > kSharedModuleContext)
        return kSharedModuleContext;
    Module& module = modules[used];
    std::snprintf(module.path, sizeof module.path, "%s", path);
    const char* slash = std::strrchr(module.path, '/');
    module.name = slash != nullptr ? slash + 1 : module.path;
    if (used == kSharedModuleContext) {
        // The last context is shared by every module from here on.
        std::snprintf(module.path, sizeof module.path, "%s", kSharedName);
        module.name = module.path;
    }
    NameInLog(used, module.name);
    nextContext.store(used + 1, std::memory_order_release);
    return used;
}

bool Resolve(const void* address, Dl_info* info, link_map** map) {
    *map = nullptr;
    return dladdr1(address, info, reinterpret_cast<void**>(map), RTLD_DL_LINKMAP) != 0;
}

bool ReportName(std::uint32_t contextId, char* buffer) {
    const char* name = ModuleNameOf(contextId);
    if (name == nullptr)
        return false;
    std::snprintf(buffer, kLongContextNameMax + 1, "%s", name);
    return true;
}

}  // namespace

void InitializeModuleContexts(char* logNames, std::uint32_t entrySize) {
    logNameTable = logNames;
    logNameEntrySize = entrySize;
    const ssize_t length = readlink("/proc/self/exe", executablePath, sizeof executablePath - 1);
    executablePath[length > 0 ? length : 0] = '\0';
    NameInLog(kNoModuleContext, kNoModulePath);
    SetLongContextNameSource(&ReportName);
}

void ResetModuleContextsAfterFork() {
    pthread_mutex_init(&tableLock, nullptr);
}

void ForgetCachedPages() {
    for (std::atomic<std::uint64_t>& entry : cache)
        entry.store(0, std::memory_order_relaxed);
}

std::uint32_t ModuleContextOf(const void* returnAddress) {
    const auto address = reinterpret_cast<std::uintptr_t>(returnAddress);
    const std::uintptr_t page = address >> kPageShift;
    std::atomic<std::uint64_t>& entry = cache[CacheIndex(page)];
    const std::uint64_t seen = entry.load(std::memory_order_acquire);
    if (seen != 0 && (seen >> 8) == page)
        return static_cast<std::uint32_t>(seen & kContextMask);

    Dl_info info{};
    link_map* map = nullptr;
    if (!Resolve(returnAddress, &info, &map))
        return kNoModuleContext;
    pthread_mutex_lock(&tableLock);
    const std::uint32_t context = ContextForPath(ModulePath(info, map));
    pthread_mutex_unlock(&tableLock);
    entry.store((static_cast<std::uint64_t>(page) << 8) | context, std::memory_order_release);
    return context;
}

CallerModule DescribeCaller(const void* returnAddress) {
    CallerModule caller{ModuleContextOf(returnAddress), kNoModulePath,
                        reinterpret_cast<std::uintptr_t>(returnAddress)};
    Dl_info info{};
    link_map* map = nullptr;
    if (caller.context != kNoModuleContext && Resolve(returnAddress, &info, &map)) {
        caller.path = caller.context == kSharedModuleContext ? ModulePath(info, map)
                                                             : modules[caller.context].path;
        // The load bias, not the lowest mapping: for a position-dependent executable the
        // file numbers its code by absolute address.
        caller.offset -= map != nullptr ? map->l_addr : 0;
    }
    return caller;
}

const char* ModuleNameOf(std::uint32_t context) {
    if (context == kNoModuleContext)
        return kNoModulePath;
    if (context < kFirstModuleContext || context >= nextContext.load(std::memory_order_acquire)) {
        return nullptr;
    }
    return modules[context].name;
}

}  // namespace zindle::preload
