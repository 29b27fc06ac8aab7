// Thread keys, the thread slot and the fence of other threads.
//
// The fence is the kernel's expedited private memory barrier: it interrupts every processor
// that runs a thread of the process, which makes a thread's plain store before it visible to
// a load after it without that thread paying for a fence of its own.
#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/ThreadSlot.h"
#include "platform/platform.h"

namespace zindle::platform {

__thread ThreadSlot theThreadSlots[static_cast<unsigned>(ThreadSlotUser::kCount)]
    __attribute__((tls_model("initial-exec")));

bool CreateThreadKey(void (*atThreadExit)(void* value), ThreadKey* key) {
    pthread_key_t made;
    if (pthread_key_create(&made, atThreadExit) != 0)
        return false;
    *key = static_cast<ThreadKey>(made);
    return true;
}

void DeleteThreadKey(ThreadKey key) {
    pthread_key_delete(static_cast<pthread_key_t>(key));
}

void SetThreadValue(ThreadKey key, void* value) {
    pthread_setspecific(static_cast<pthread_key_t>(key), value);
}

void* ThreadValue(ThreadKey key) {
    return pthread_getspecific(static_cast<pthread_key_t>(key));
}

bool PrepareFenceOtherThreads() {
    return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0) == 0;
}

bool FenceOtherThreads() {
    return syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0) == 0;
}

std::uint32_t ProcessorCount() {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<std::uint32_t>(count) : 1;
}

void LetOtherThreadsRun() {
    sched_yield();
}

}  // namespace zindle::platform
