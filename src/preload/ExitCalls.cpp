// _exit and _Exit end a process without its destructors: a shell ends that way (dash after
// `sh -c`), and so does many a forked child. The report is written first, then the process
// ends as the C library's own would end it, with one system call.
#include <sys/syscall.h>
#include <unistd.h>

#include "preload/Runtime.h"

namespace {

[[noreturn]] void EndProcess(int status) {
    zindle::preload::FinishProcess();
    for (;;)
        syscall(SYS_exit_group, status);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void _exit(int status) {
    EndProcess(status);
}

extern "C" __attribute__((visibility("default"))) void _Exit(int status) {
    EndProcess(status);
}
