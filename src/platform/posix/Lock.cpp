// The recursive lock as a recursive pthread mutex held in place.
#include <pthread.h>

#include <new>

#include "platform/platform.h"

namespace zindle::platform {

// Equality, not just enough room, is demanded: a pthread_mutex_t of any other size stops the
// build.
static_assert(sizeof(pthread_mutex_t) == kLockSize, "lock storage must hold pthread_mutex_t");
static_assert(alignof(pthread_mutex_t) <= kLockAlignment, "lock storage is under-aligned");

namespace {
pthread_mutex_t* Mutex(unsigned char* storage) {
    // The storage is declared as bytes, so launder is needed to reach the mutex that the
    // constructor made in it.
    return std::launder(reinterpret_cast<pthread_mutex_t*>(storage));
}
}  // namespace

RecursiveLock::RecursiveLock() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(new (storage_) pthread_mutex_t, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

RecursiveLock::~RecursiveLock() { pthread_mutex_destroy(Mutex(storage_)); }

void RecursiveLock::Enter() { pthread_mutex_lock(Mutex(storage_)); }

// Each Enter needs its own Leave on the same thread; other threads get in after the last.
void RecursiveLock::Leave() { pthread_mutex_unlock(Mutex(storage_)); }

}  // namespace zindle::platform
