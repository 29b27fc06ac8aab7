// The library's entry point: the loader calls it at process attach and detach, after the
// run-time has constructed the static objects and before it destroys them.
//
// Detach runs under the loader lock, and shut-down may show the modal report window there.
// The window runs on the detaching thread, which already holds the lock, so whatever it loads
// on that thread goes through; what would hang is a wait for a new thread, which cannot start
// until the lock is free. Of the report window's parts only the explorer-style save dialog
// starts threads, so during detach the save dialog is the classic one (LoaderLock.h).
#include "library/MemoryApp.h"
#include "platform/win32/LoaderLock.h"
#include "platform/win32/Win32.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            // No thread notifications: the library keeps no per-thread state.
            DisableThreadLibraryCalls(instance);
            zindle::StartLibrary();
            break;
        case DLL_PROCESS_DETACH:
            zindle::platform::native::SetInsideDetach(true);
            zindle::StopLibrary();
            zindle::platform::native::SetInsideDetach(false);
            break;
        default:
            break;
    }
    return TRUE;
}
