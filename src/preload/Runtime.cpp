#include "preload/Runtime.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "frontend/MemoryManager.h"
#include "log/LogBatching.h"
#include "log/MemoryLog.h"
#include "platform/platform.h"
#include "platform/posix/Diagnostics.h"
#include "platform/posix/ZoneOffsets.h"
#include "preload/AllocationSites.h"
#include "preload/Blocks.h"
#include "preload/CallStack.h"
#include "preload/ExitReport.h"
#include "preload/FaultHandler.h"
#include "preload/ForkGate.h"
#include "preload/GuardedBlocks.h"
#include "preload/InheritedBlocks.h"
#include "preload/LeakRecord.h"
#include "preload/LogFlushPoints.h"
#include "preload/ModuleContexts.h"
#include "preload/NextDefinition.h"
#include "preload/Quarantine.h"
#include "preload/RetiredRegions.h"
#include "preload/StackLines.h"
#include "preload/StandardErrorCalls.h"
#include "preload/SystemAllocator.h"
#include "preload/TerminationSignals.h"
#include "settings/SettingsTable.h"

namespace zindle::preload {
namespace {

// Initial-exec: a preloaded library's thread data is in the static block, so reading it never
// allocates (the general model may, on a thread's first access).
__attribute__((tls_model("initial-exec"))) __thread bool insideCore = false;
__attribute__((tls_model("initial-exec"))) __thread bool holdsForkGate = false;
// Whether the gate showed every other thread outside the core at the last fork.
bool gateShowedAllOutside = false;

std::atomic<bool> started{false};
Runtime runtime;
alignas(MemoryLog) unsigned char logStorage[sizeof(MemoryLog)];
std::atomic<bool> logReopenPending{false};
std::atomic<std::uint64_t> misalignedBlocks{0};
std::size_t (*systemUsableSize)(void*) = nullptr;
char logFolder[kMaxPath] = {};
// The process that forked this one, as it was at the fork.
int forkedFrom = 0;

std::uint64_t ProcessKey() {
    std::uint64_t key = 0x243F6A8885A308D3u;
    if (const auto* random = reinterpret_cast<const unsigned char*>(getauxval(AT_RANDOM)))
        std::memcpy(&key, random + 8, sizeof key);
    return key ^ reinterpret_cast<std::uintptr_t>(&key);
}

bool EnvironmentFlag(const char* name, bool* flag) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0')
        return false;
    *flag = std::strcmp(value, "0") != 0;
    return true;
}

// The launcher's choices, to come over the settings file's.
void ApplyEnvironment(HostSettings& host) {
    if (const char* method = std::getenv(settings::kAllocationMode.environment)) {
        if (const MethodRow* row = FindMethodByName(&MethodRow::environmentName, method))
            host.allocationMode = row->number;
    }
    bool logging = false;
    if (EnvironmentFlag(settings::kEnableLogging.environment, &logging))
        host.enableLogging = logging;
    // The launcher asks for lines in batches unless told to flush each line.
    if (const char* sync = std::getenv(settings::kLogSync.environment))
        WriteLogInBatches(std::strcmp(sync, "batch") == 0);
    // Where the log goes when it is on (the launcher names it always); ZINDLE_LOG or the
    // settings turn it on.
    if (const char* folder = std::getenv(settings::kLogFolder.environment)) {
        if (folder[0] != '\0' && std::strlen(folder) < sizeof logFolder)
            std::strcpy(logFolder, folder);
    }
}

// One log per process: the process id goes into the file's name.
struct ProcessTag {
    char text[32];
    ProcessTag() { std::snprintf(text, sizeof text, "_%d", static_cast<int>(getpid())); }
};

// The parent's descriptor is shared with the parent; this process writes a file of its own.
void ReopenLogInChild() {
    if (runtime.log->LogFile == platform::kInvalidFile)
        return;
    const ProcessTag tag;
    runtime.log->ReopenInChild(logFolder, tag.text);
    ListInheritedBlocks(runtime, forkedFrom);
}

void BeforeFork() {
    if (!started.load(std::memory_order_acquire) || insideCore)
        return;
    gateShowedAllOutside = ForkGate::Close();
    HoldModuleContextsForFork();
    forkedFrom = static_cast<int>(getpid());
    holdsForkGate = true;
    // No thread is inside the core now; the child must not inherit lines still to be written.
    if (runtime.logging)
        WriteLogBatch(*runtime.log);
}

void AfterForkInParent() {
    if (!holdsForkGate)
        return;
    holdsForkGate = false;
    ReleaseModuleContextsInParent();
    ForkGate::Open();
}

void AfterForkInChild() {
    if (!holdsForkGate)
        return;
    holdsForkGate = false;
    ForkGate::ResetInChild();
    // The gate kept every thread out of the core: the other threads' pools are whole. Where
    // it could not show that, they are left unused.
    if (gateShowedAllOutside)
        runtime.manager->AdoptThreadsAfterFork();
    ResetModuleContextsInChild();
    ForgetLoggedStacks();
    NoteForkInChild();
    // Reopened on the child's first call into the core, so a child that only execs leaves
    // no file.
    logReopenPending.store(true, std::memory_order_release);
}

// A thread's end runs the pools' hand-over from a thread-exit handler, outside any call: it is
// inside the core all the same, so what it allocates is the system's.
void EnterCoreAtThreadEnd() {
    insideCore = true;
    ForkGate::Enter();
}

void LeaveCoreAtThreadEnd() {
    ForkGate::Leave();
    insideCore = false;
}

__attribute__((constructor)) void StartPreload() {
    insideCore = true;
    platform::posix::WatchStandardError();
    PrepareStandardErrorCalls();
    systemUsableSize = NextDefinition<std::size_t (*)(void*)>("malloc_usable_size");
    runtime.key = ProcessKey();
    ForkGate::Prepare();
    PrepareBlocks();
    // Here no caller can hold the C library's time-zone lock; a log line never asks for it.
    platform::posix::TakeZoneOffsets();
    auto* log = new (logStorage) MemoryLog();
    HostSettings host;
    ApplyEnvironment(host);
    const ProcessTag tag;
    host.logFolder = logFolder;
    host.logNameTag = tag.text;
    // Contexts are named after the modules that allocate.
    host.nameContexts = &InitializeModuleContexts;
    host.callersAreOffsets = true;
    log->InitializeForHost(host);
    PrepareLogFlushPoints(*log);
    runtime.log = log;
    runtime.logging = log->EnableLogging;
    runtime.manager = MemoryManager::Create(*log);
    // The report's address-space survey is set up now, while one thread runs: set up later,
    // it registers its end with the C library's exit lock, which a fork from a thread inside
    // dlclose leaves held for good in the child that reports at its _exit.
    platform::ApplicationAddressRange();
    PrepareExitReport();
    PrepareAllocationSites();
    PrepareLeakRecord();
    const MethodRow* method =
        runtime.manager != nullptr ? FindMethod(runtime.manager->Method()) : nullptr;
    // Released blocks are held back in the pools' slots.
    PrepareQuarantine(method != nullptr && method->pooled);
    // A method that keeps its own memory (and so records of its blocks) keeps what it gives
    // back where a fault can be told; the system's heap gives its memory back itself.
    const bool retires = method != nullptr && method->tellsItsBlocks;
    if (retires)
        PrepareRetiredRegions();
    PrepareGuardedBlocks();
    if (runtime.manager != nullptr)
        runtime.manager->SetOutsideCounters(GuardedBlockCounters());
    PrepareFaultHandler(retires || GuardedBlocksOn());
    PrepareTerminationSignals();
    if (runtime.manager != nullptr) {
        runtime.manager->SetThreadEndScope(&EnterCoreAtThreadEnd, &LeaveCoreAtThreadEnd);
        // The report, the summary and the log show the sizes the program asked for, not its
        // blocks' headers.
        runtime.manager->CountCallersSizes();
        // Programs empty and fill a class over and over: its last pool serves again.
        runtime.manager->SetKeepsEmptyPools(true);
        // And allocate, fill and release large blocks over and over: their regions serve again.
        runtime.manager->SetKeepsReleasedRegions(true);
        platform::InstallForkHandlers(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
        started.store(true, std::memory_order_release);
    }
    insideCore = false;
}

__attribute__((destructor)) void StopPreload() {
    FinishProcess();
}

}  // namespace

bool FinishProcess() {
    static std::atomic<bool> finished{false};
    if (!started.load(std::memory_order_acquire) || insideCore || !ProcessOwnsItsState() ||
        finished.exchange(true, std::memory_order_acq_rel)) {
        return false;
    }
    ReleaseQuarantine();
    CoreScope scope;
    // What the program gave back is the system's again before the exit report surveys it.
    runtime.manager->SetKeepsReleasedRegions(false);
    WriteLeakRecord();
    WriteExitReport(*runtime.log, runtime.manager);
    runtime.log->CloseLogFile();
    return true;
}

bool EndLogRunBeforeExec() {
    if (!started.load(std::memory_order_acquire) || insideCore || !runtime.logging ||
        !ProcessOwnsItsState() || logReopenPending.load(std::memory_order_acquire) ||
        runtime.log->LogFile == platform::kInvalidFile) {
        return false;
    }
    CoreScope scope;
    runtime.log->CloseLogFile();
    return true;
}

void RestartLogRunAfterFailedExec() {
    CoreScope scope;
    platform::ScopedLock hold(runtime.log->Lock);
    runtime.log->OpenLogFile();
}

bool ThreadInsidePreload() {
    return insideCore || holdsForkGate || EntryFrame::Innermost() != nullptr;
}

Runtime* ServingRuntime() {
    return started.load(std::memory_order_acquire) && !insideCore ? &runtime : nullptr;
}

Runtime* StartedRuntime() {
    return started.load(std::memory_order_acquire) ? &runtime : nullptr;
}

CoreScope::CoreScope() {
    const bool outermost = !insideCore;
    insideCore = true;
    if (outermost && logReopenPending.load(std::memory_order_acquire) &&
        logReopenPending.exchange(false, std::memory_order_acq_rel)) {
        // The child's first call may come from a thread it started since the fork: the others
        // are held out of the core while the blocks it inherited are listed from its pools.
        ForkGate::Close();
        ReopenLogInChild();
        ForkGate::Open();
    }
    if (outermost)
        NoteThreadInCore();
    ForkGate::Enter();
}

CoreScope::~CoreScope() {
    ForkGate::Leave();
    insideCore = false;
}

void CountMisalignedBlock() {
    misalignedBlocks.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t MisalignedBlocks() {
    return misalignedBlocks.load(std::memory_order_relaxed);
}

std::size_t SystemUsableSize(void* block) {
    return systemUsableSize != nullptr ? systemUsableSize(block) : 0;
}

}  // namespace zindle::preload
