// Threads on Windows: no thread slot and no key with an exit handler are used (every thread
// shares the locked pool owner), and there is no fork to fence for.
#include "platform/platform.h"
#include "platform/win32/Win32.h"

namespace zindle::platform {

bool CreateThreadKey(void (*)(void*), ThreadKey*) {
    return false;
}
void DeleteThreadKey(ThreadKey) {}
void SetThreadValue(ThreadKey, void*) {}
void* ThreadValue(ThreadKey) {
    return nullptr;
}
bool PrepareFenceOtherThreads() {
    return false;
}
bool FenceOtherThreads() {
    FlushProcessWriteBuffers();
    return true;
}
std::uint32_t ProcessorCount() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}
void LetOtherThreadsRun() {
    SwitchToThread();
}

}  // namespace zindle::platform
