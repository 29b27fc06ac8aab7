// Contexts by module: every block is counted under the context of the executable or shared
// object whose code asked for it, found from the caller's return address.
//
// Contexts are handed out in the order modules are first seen, from the first context the
// report names; when they run out, the modules seen later share the last one. A module is
// known by its path, so one that is unloaded and loaded again keeps its context.
//
// Lookups go through a cache keyed by the caller's code page (a page belongs to one module),
// one word per entry written and read atomically, naming the module's record: its path and
// load bias, so that the common case of both lookups below takes no lock and makes no call
// into the dynamic loader. Only a page not seen before asks the loader, and never while the
// caller is inside the core, where waiting for the loader's lock could wait for a fork.
#pragma once

#include <cstdint>

namespace zindle::preload {

inline constexpr std::uint32_t kFirstModuleContext = 7;
inline constexpr std::uint32_t kSharedModuleContext = 127;
// Code that belongs to no module (generated code, a trampoline).
inline constexpr std::uint32_t kNoModuleContext = 128;

struct CallerModule {
    std::uint32_t context;
    const char* path;       // the module's file; never null
    std::uintptr_t offset;  // the caller's address as the module's file numbers it
    const void* address;    // the caller's address itself
};

// The context of the module holding `returnAddress`.
std::uint32_t ModuleContextOf(const void* returnAddress);
// The context with the module's path and the address within it, for a log line.
CallerModule DescribeCaller(const void* returnAddress);

// The same from the record of the module that has `context`, for an address known to lie in
// that module: no lookup, so it may be asked where the loader may not (a forked child's first
// call). The path is the context's name where it has no record of its own.
CallerModule DescribeInContext(std::uint32_t context, const void* address);

// The module's file name (no folder) for a context, or null for a context no module has.
const char* ModuleNameOf(std::uint32_t context);

// Called once at start-up, before any lookup, with the table the log names contexts from
// (entries of `entrySize` bytes): each module's name is written there when it gets its
// context.
void InitializeModuleContexts(char* logNames, std::uint32_t entrySize);

// Around fork, in the forking thread: the table's lock is held across it, and made anew in
// the child.
void HoldModuleContextsForFork();
void ReleaseModuleContextsInParent();
void ResetModuleContextsInChild();

// Held around the system's dlclose: an unloaded module's pages may hold another module's code
// from then on, so the cache is emptied as the unload begins and takes no entry until it
// ends, nor one found before it began.
class ModuleUnload {
  public:
    ModuleUnload();
    ~ModuleUnload();
    ModuleUnload(const ModuleUnload&) = delete;
    ModuleUnload& operator=(const ModuleUnload&) = delete;
};

}  // namespace zindle::preload
