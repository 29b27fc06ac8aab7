// Contexts by module: every block is counted under the context of the executable or shared
// object whose code asked for it, found from the caller's return address.
//
// Contexts are handed out in the order modules are first seen, from the first context the
// report names; when they run out, the modules seen later share the last one. A module is
// known by its path, so one that is unloaded and loaded again keeps its context.
//
// Lookups go through a cache keyed by the caller's code page (a page belongs to one module),
// one word per entry written and read atomically, so the common case takes no lock and makes
// no call into the dynamic loader.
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
};

// The context of the module holding `returnAddress`.
std::uint32_t ModuleContextOf(const void* returnAddress);
// The context with the module's path and the address within it, for a log line.
CallerModule DescribeCaller(const void* returnAddress);

// The module's file name (no folder) for a context, or null for a context no module has.
const char* ModuleNameOf(std::uint32_t context);

// Called once at start-up, before any lookup, with the table the log names contexts from
// (entries of `entrySize` bytes): each module's name is written there when it gets its
// context.
void InitializeModuleContexts(char* logNames, std::uint32_t entrySize);
// After fork: the child's lock is made anew.
void ResetModuleContextsAfterFork();
// After a module was unloaded: its pages may hold another module's code from now on.
void ForgetCachedPages();

}  // namespace zindle::preload
