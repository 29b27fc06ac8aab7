// The preload's process state: the core's log and manager, made once at start-up and never
// taken down (the dynamic linker and other libraries' destructors still free blocks after
// this library's own end), the per-thread mark that keeps the core's own allocations out of
// the interposer, and the gate that fork closes so no thread is inside the core when the
// child is made.
//
// What the preload may call of the core: the log's start-up for a host
// (MemoryLog::InitializeForHost: its environment's values over the settings, the log's
// folder and name tag, the modules as the contexts' names) and MemoryLog::ReopenInChild; the
// log's line writers and batching; MemoryManager's public calls (Allocate, Release,
// ReleaseIfOwned, Resize, QuerySize, OwnsLiveBlock, HoldsPooledAddress, TakeStatistics, the
// fork, thread-end and empty-pool hooks); the report's text; the platform seam. Nothing
// below the manager: no method, pool or heap is reached but through it. free asks the core
// once, through ReleaseIfOwned, which finds the block, lets the preload check its header
// inside the lookup and releases it there; its callback may not call the core. It writes no
// field of the interface object, and its fork gate is the core's PassGate
// (support/PassGate.h), the one the pools hold their threads with.
#pragma once

#include <cstdint>

namespace zindle {
class MemoryLog;
class MemoryManager;
}  // namespace zindle

namespace zindle::preload {

struct Runtime {
    MemoryLog* log = nullptr;
    MemoryManager* manager = nullptr;
    std::uint64_t key = 0;  // keys the block tags, new for every process image
    bool logging = false;
};

// The runtime, or null while the core cannot serve this thread: before start-up, when it
// failed, and while the thread is inside the core already.
Runtime* ServingRuntime();
// The runtime once started (also for a thread inside the core), or null.
Runtime* StartedRuntime();

// Held around every call into the core: marks the thread and holds the fork gate open.
class CoreScope {
  public:
    CoreScope();
    ~CoreScope();
    CoreScope(const CoreScope&) = delete;
    CoreScope& operator=(const CoreScope&) = delete;
};

// Whether the calling thread is inside the preload: in an interposed call, inside the core, or
// in a fork between the preload's handlers (where the system allocator's locks are held). A
// signal handler that interrupted such a thread must not take their locks.
bool ThreadInsidePreload();

// The report and the log's closing banner, once, at exit or _exit; the manager and every pool
// stay, for whatever still runs after this. Does nothing on a thread inside the core (a
// signal handler that interrupted it) and in a child that shares its parent's memory; true
// when this call did the work.
bool FinishProcess();

// Counted by the block layer, shown with the exit report.
void CountMisalignedBlock();
std::uint64_t MisalignedBlocks();

}  // namespace zindle::preload
