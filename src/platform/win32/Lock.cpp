// Both locks are critical sections held in place: the recursive one so that the interface
// object has the system's layout, the plain one because a critical section's uncontended
// path is already a single interlocked operation each way.
#include <new>

#include "platform/platform.h"
#include "platform/win32/Win32.h"

namespace zindle::platform {

static_assert(sizeof(CRITICAL_SECTION) == kLockSize && kPlainLockSize == kLockSize,
              "lock storage must hold CRITICAL_SECTION");
static_assert(alignof(CRITICAL_SECTION) <= kLockAlignment, "lock storage is under-aligned");

namespace {
CRITICAL_SECTION* Section(unsigned char* storage) {
    return std::launder(reinterpret_cast<CRITICAL_SECTION*>(storage));
}
}  // namespace

Lock::Lock() {
    InitializeCriticalSection(new (storage_) CRITICAL_SECTION);
}

Lock::~Lock() {
    DeleteCriticalSection(Section(storage_));
}

void Lock::EnterSystem() {
    EnterCriticalSection(Section(storage_));
}

void Lock::LeaveSystem() {
    LeaveCriticalSection(Section(storage_));
}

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
