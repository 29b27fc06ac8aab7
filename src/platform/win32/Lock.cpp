// The recursive lock is a critical section held in place, so the interface object has the
// system's layout.
#include <new>

#include "platform/platform.h"
#include "platform/win32/Win32.h"

namespace zindle::platform {

static_assert(sizeof(CRITICAL_SECTION) == kLockSize, "lock storage must hold CRITICAL_SECTION");
static_assert(alignof(CRITICAL_SECTION) <= kLockAlignment, "lock storage is under-aligned");

namespace {
CRITICAL_SECTION* Section(unsigned char* storage) {
    return std::launder(reinterpret_cast<CRITICAL_SECTION*>(storage));
}
}  // namespace

RecursiveLock::RecursiveLock() {
    InitializeCriticalSection(new (storage_) CRITICAL_SECTION);
}

RecursiveLock::~RecursiveLock() {
    DeleteCriticalSection(Section(storage_));
}

void RecursiveLock::Enter() {
    EnterCriticalSection(Section(storage_));
}

void RecursiveLock::Leave() {
    LeaveCriticalSection(Section(storage_));
}

}  // namespace zindle::platform
