#include "preload/ModuleContexts.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "log/ContextNames.h"
#include "platform/platform.h"

namespace zindle::preload {
namespace {

constexpr std::uintptr_t kPageShift = 12;
constexpr std::uint32_t kCacheBits = 12;
constexpr std::uint32_t kCacheEntries = 1u << kCacheBits;
// An entry holds the page number above the record's index; 0 is an empty entry (page 0 never
// holds code).
constexpr std::uint32_t kRecordBits = 10;
constexpr std::uint32_t kRecords = 1u << kRecordBits;
constexpr std::uint64_t kRecordMask = kRecords - 1;
// The last record stands for every module seen once the others are taken: its path and bias
// are asked of the loader each time.
constexpr std::uint32_t kOverflowRecord = kRecords - 1;
constexpr std::uint32_t kNoRecord = kRecords;
// Modules with a context of their own; those seen later share kSharedModuleContext.
constexpr std::uint32_t kOwnContexts = kSharedModuleContext - kFirstModuleContext;
constexpr std::size_t kPathCapacity = 256;

struct Module {
    char path[kPathCapacity];
    const char* name;  // inside path
    // Where the module's file is loaded; written again when it is loaded elsewhere, always
    // before a cache entry names the record for a page of the new load.
    std::atomic<std::uintptr_t> bias;
    std::uint32_t context;
};

std::atomic<std::uint64_t> cache[kCacheEntries];
Module modules[kRecords];
std::atomic<std::uint32_t> recordCount{0};
pthread_mutex_t tableLock = PTHREAD_MUTEX_INITIALIZER;
// Unloads in progress, and how many began so far: an entry found before an unload began, or
// while one runs, may name a module no longer there.
std::atomic<std::uint32_t> unloading{0};
std::atomic<std::uint64_t> unloadsBegun{0};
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

// The record for a module path, made when the path is new. The table lock is held.
std::uint32_t RecordForPath(const char* path, std::uintptr_t bias) {
    const std::uint32_t used = recordCount.load(std::memory_order_relaxed);
    for (std::uint32_t record = 0; record < used; ++record) {
        if (std::strcmp(modules[record].path, path) == 0) {
            modules[record].bias.store(bias, std::memory_order_release);
            return record;
        }
    }
    if (used == kOverflowRecord)
        return kOverflowRecord;
    Module& module = modules[used];
    std::snprintf(module.path, sizeof module.path, "%s", path);
    const char* slash = std::strrchr(module.path, '/');
    module.name = slash != nullptr ? slash + 1 : module.path;
    module.bias.store(bias, std::memory_order_relaxed);
    module.context = used < kOwnContexts ? kFirstModuleContext + used : kSharedModuleContext;
    if (used < kOwnContexts)
        NameInLog(module.context, module.name);
    else if (used == kOwnContexts)
        NameInLog(kSharedModuleContext, kSharedName);
    recordCount.store(used + 1, std::memory_order_release);
    return used;
}

bool Resolve(const void* address, Dl_info* info, link_map** map) {
    *map = nullptr;
    return dladdr1(address, info, reinterpret_cast<void**>(map), RTLD_DL_LINKMAP) != 0;
}

// The record of the module holding `address`, or kNoRecord for code in no module.
std::uint32_t RecordOf(const void* address) {
    const std::uintptr_t page = reinterpret_cast<std::uintptr_t>(address) >> kPageShift;
    std::atomic<std::uint64_t>& entry = cache[CacheIndex(page)];
    const std::uint64_t seen = entry.load(std::memory_order_acquire);
    if (seen != 0 && (seen >> kRecordBits) == page)
        return static_cast<std::uint32_t>(seen & kRecordMask);

    const std::uint64_t begun = unloadsBegun.load(std::memory_order_seq_cst);
    Dl_info info{};
    link_map* map = nullptr;
    if (!Resolve(address, &info, &map))
        return kNoRecord;
    pthread_mutex_lock(&tableLock);
    const std::uint32_t record = RecordForPath(ModulePath(info, map), map ? map->l_addr : 0);
    pthread_mutex_unlock(&tableLock);
    // Kept only when no unload began since the loader was asked. An unload that begins after
    // the second look empties the cache after this store; one that began before it is seen
    // there, and the entry taken back.
    const auto current = [begun] {
        return unloading.load(std::memory_order_seq_cst) == 0 &&
               unloadsBegun.load(std::memory_order_seq_cst) == begun;
    };
    if (current()) {
        std::uint64_t value = (static_cast<std::uint64_t>(page) << kRecordBits) | record;
        entry.store(value, std::memory_order_seq_cst);
        if (!current())
            entry.compare_exchange_strong(value, 0, std::memory_order_seq_cst);
    }
    return record;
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
    if (platform::HostExecutablePath(executablePath, sizeof executablePath) == 0)
        executablePath[0] = '\0';
    std::snprintf(modules[kOverflowRecord].path, kPathCapacity, "%s", kSharedName);
    modules[kOverflowRecord].name = modules[kOverflowRecord].path;
    modules[kOverflowRecord].context = kSharedModuleContext;
    NameInLog(kNoModuleContext, kNoModulePath);
    SetLongContextNameSource(&ReportName);
}

void HoldModuleContextsForFork() {
    pthread_mutex_lock(&tableLock);
}

void ReleaseModuleContextsInParent() {
    pthread_mutex_unlock(&tableLock);
}

void ResetModuleContextsInChild() {
    pthread_mutex_init(&tableLock, nullptr);
    // An unload the parent had under way goes on in no thread of the child.
    unloading.store(0, std::memory_order_relaxed);
    unloadsBegun.fetch_add(1, std::memory_order_relaxed);
    for (std::atomic<std::uint64_t>& entry : cache)
        entry.store(0, std::memory_order_relaxed);
}

ModuleUnload::ModuleUnload() {
    unloading.fetch_add(1, std::memory_order_seq_cst);
    unloadsBegun.fetch_add(1, std::memory_order_seq_cst);
    for (std::atomic<std::uint64_t>& entry : cache)
        entry.store(0, std::memory_order_seq_cst);
}

ModuleUnload::~ModuleUnload() {
    unloading.fetch_sub(1, std::memory_order_seq_cst);
}

std::uint32_t ModuleContextOf(const void* returnAddress) {
    const std::uint32_t record = RecordOf(returnAddress);
    return record == kNoRecord ? kNoModuleContext : modules[record].context;
}

CallerModule DescribeCaller(const void* returnAddress) {
    const auto address = reinterpret_cast<std::uintptr_t>(returnAddress);
    const std::uint32_t record = RecordOf(returnAddress);
    if (record == kNoRecord)
        return {kNoModuleContext, kNoModulePath, address, returnAddress};
    if (record == kOverflowRecord) {
        Dl_info info{};
        link_map* map = nullptr;
        if (Resolve(returnAddress, &info, &map))
            return {kSharedModuleContext, ModulePath(info, map),
                    address - (map != nullptr ? map->l_addr : 0), returnAddress};
        return {kSharedModuleContext, kSharedName, address, returnAddress};
    }
    const Module& module = modules[record];
    // The load bias, not the lowest mapping: for a position-dependent executable the file
    // numbers its code by absolute address.
    return {module.context, module.path, address - module.bias.load(std::memory_order_acquire),
            returnAddress};
}

CallerModule DescribeInContext(std::uint32_t context, const void* address) {
    const auto value = reinterpret_cast<std::uintptr_t>(address);
    const std::uint32_t used = recordCount.load(std::memory_order_acquire);
    if (context >= kFirstModuleContext && context < kSharedModuleContext &&
        context - kFirstModuleContext < used) {
        const Module& module = modules[context - kFirstModuleContext];
        return {context, module.path, value - module.bias.load(std::memory_order_acquire), address};
    }
    const char* name = ModuleNameOf(context);
    return {context, name != nullptr ? name : kNoModulePath, value, address};
}

const char* ModuleNameOf(std::uint32_t context) {
    if (context == kNoModuleContext)
        return kNoModulePath;
    const std::uint32_t used = recordCount.load(std::memory_order_acquire);
    if (context == kSharedModuleContext)
        return used > kOwnContexts ? kSharedName : nullptr;
    if (context < kFirstModuleContext || context > kSharedModuleContext ||
        context - kFirstModuleContext >= used) {
        return nullptr;
    }
    return modules[context - kFirstModuleContext].name;
}

}  // namespace zindle::preload
