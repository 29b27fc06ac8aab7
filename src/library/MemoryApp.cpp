#include "library/MemoryApp.h"

#include <atomic>

#include "frontend/MemoryManager.h"
#include "log/MemoryLog.h"
#include "platform/platform.h"
#include "report/MemoryReportDialog.h"
#include "settings/SettingsStore.h"

namespace zindle {

namespace {

// One unit holds all three static objects, so their order is the order written here: the
// log first, then the application object, then the object that starts and stops the library.
MemoryLog theMemoryLog;
MemoryApp theApp;

struct LibraryLifetime {
    LibraryLifetime() {
        if constexpr (platform::kStartsFromStaticObjects)
            StartLibrary();
    }
    ~LibraryLifetime() {
        if constexpr (platform::kStartsFromStaticObjects)
            StopLibrary();
    }
};
LibraryLifetime theLifetime;

// Fork handlers: every lock of the library, in the documented order (the manager's and the
// pools' or the private heap's, then the log's, then the settings store's), held across a
// fork. Outside the library's run they hold the store's alone, and parent and child let go of
// just what prepare took.
std::atomic<bool> theLibraryRuns{false};
MemoryManager* theManagerHeldForFork = nullptr;
bool theLogHeldForFork = false;

void PrepareFork() ZINDLE_NO_THREAD_SAFETY_ANALYSIS {
    if (theLibraryRuns) {
        theManagerHeldForFork = theApp.Manager();
        if (theManagerHeldForFork != nullptr)
            theManagerHeldForFork->LockAll();
        theMemoryLog.Lock.Enter();
        theLogHeldForFork = true;
    }
    // Last: the settings store's lock is held for a moment only, with no other inside it.
    settings::HoldStoreForFork();
}

void AfterFork(bool child) ZINDLE_NO_THREAD_SAFETY_ANALYSIS {
    settings::ReleaseStoreAfterFork();
    if (theLogHeldForFork)
        theMemoryLog.Lock.Leave();
    theLogHeldForFork = false;
    if (theManagerHeldForFork != nullptr) {
        if (child)
            theManagerHeldForFork->UnlockAllInChild();
        else
            theManagerHeldForFork->UnlockAll();
    }
    theManagerHeldForFork = nullptr;
}

void AfterForkInParent() {
    AfterFork(false);
}

void AfterForkInChild() {
    AfterFork(true);
}

}  // namespace

MemoryLog& TheMemoryLog() {
    return theMemoryLog;
}
MemoryApp& TheApp() {
    return theApp;
}

MemoryApp::~MemoryApp() = default;

bool MemoryApp::InitInstance() {
    // Out of memory at load, the settings or the log may be missing; the library still loads.
    try {
        theMemoryLog.Initialize();
    } catch (...) {
    }
    memoryManager = MemoryManager::Create(theMemoryLog);
    // The address-space survey keeps caches of its own; asked once here, inside the start-up
    // object's construction, they are built before it and so outlive its end, whose exit
    // report still surveys the address space.
    static_cast<void>(platform::ApplicationAddressRange());
    return true;
}

int MemoryApp::ExitInstance() {
    // The report comes first, so that it still sees every pool and statistic.
    if (theMemoryLog.AutoGenerateReportOnExit)
        ShowMemoryReportOrSayWhyNot();
    if (memoryManager != nullptr) {
        memoryManager->Destroy();
        memoryManager = nullptr;
    }
    theMemoryLog.CloseLogFile();
    return 0;
}

void ShowMemoryReport() {
    MemoryReportDialog dialog(theApp.Manager(), theMemoryLog);
    dialog.DoModal();
}

void ShowMemoryReportOrSayWhyNot() {
    try {
        ShowMemoryReport();
    } catch (...) {
        platform::DebugOutput("Zindle could not show the memory report: out of memory\n");
    }
}

void StartLibrary() {
    theApp.InitInstance();
    platform::InstallForkHandlers(PrepareFork, AfterForkInParent, AfterForkInChild);
    theLibraryRuns = true;
}

void StopLibrary() {
    theLibraryRuns = false;
    theApp.ExitInstance();
}

}  // namespace zindle
