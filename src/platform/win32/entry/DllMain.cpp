// The library's entry point: the loader calls it at process attach and detach, after the
// run-time has constructed the static objects and before it destroys them.
//
// Detach runs under the loader lock, and shut-down may show the modal report window there.
// A window on this thread is safe as long as nothing it does has to load a module or wait
// for another thread: every module the window and its save dialog use is imported by this
// library (user32, gdi32, comdlg32 and, through ReportModules.cpp, the ones the save dialog
// would otherwise load on first use), so all of them are mapped and initialised before
// attach, and the detaching thread only re-enters a lock it already holds.
#include "library/MemoryApp.h"
#include "platform/win32/Win32.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            // No thread notifications: the library keeps no per-thread state.
            DisableThreadLibraryCalls(instance);
            zindle::StartLibrary();
            break;
        case DLL_PROCESS_DETACH:
            zindle::StopLibrary();
            break;
        default:
            break;
    }
    return TRUE;
}
