// Fork handlers. A child has only the thread that forked, so no lock of the library may be
// held at the fork by any other: the handlers take every lock before it, in the documented
// order, and let go of them on both sides after it, as the system allocator does with its own.
//
// glibc's pthread_atfork (from libc_nonshared) registers the handlers under this library's
// __dso_handle, and unloading the library removes them, so a handler never points into a
// library that is gone.
#include <pthread.h>

#include "platform/native.h"

namespace zindle::platform {
namespace {

struct Handlers {
    void (*prepare)();
    void (*parent)();
    void (*child)();
};
Handlers gHandlers;

void Prepare() {
    gHandlers.prepare();
    native::LockAddressSpaceCache();
}

void Parent() {
    native::UnlockAddressSpaceCache();
    gHandlers.parent();
}

void Child() {
    native::UnlockAddressSpaceCache();
    gHandlers.child();
}

}  // namespace

void InstallForkHandlers(void (*prepare)(), void (*parent)(), void (*child)()) {
    gHandlers = {prepare, parent, child};
    pthread_atfork(Prepare, Parent, Child);
}

}  // namespace zindle::platform
