// The calls by which a program lets descriptor 2 go: closing it, putting another file in its
// place, closing its stream. Just before any of them the preload keeps a copy of descriptor 2,
// so that what it has to tell later (a fault, the report at exit) still reaches the file the
// program was started with, and never the file the program put there. Until then the preload
// holds no descriptor of its own, and the program's descriptors are exactly its own.
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/posix/Diagnostics.h"
#include "preload/NextDefinition.h"
#include "preload/StandardErrorCalls.h"

namespace {

using zindle::preload::NextDefinition;

using CloseCall = int (*)(int);
using Dup2Call = int (*)(int, int);
using Dup3Call = int (*)(int, int, int);
using CloseRangeCall = int (*)(unsigned, unsigned, int);
using CloseFromCall = void (*)(int);
using FcloseCall = int (*)(FILE*);
using FreopenCall = FILE* (*)(const char*, const char*, FILE*);

CloseCall nextClose = nullptr;
Dup2Call nextDup2 = nullptr;
Dup3Call nextDup3 = nullptr;
CloseRangeCall nextCloseRange = nullptr;
CloseFromCall nextCloseFrom = nullptr;
FcloseCall nextFclose = nullptr;
FreopenCall nextFreopen = nullptr;
FreopenCall nextFreopen64 = nullptr;

constexpr int kStandardError = 2;

void BeforeLettingGo(int fd) {
    if (fd == kStandardError)
        zindle::platform::posix::KeepStandardErrorCopy();
}

void BeforeLettingGo(FILE* stream) {
    if (stream != nullptr && fileno(stream) == kStandardError)
        zindle::platform::posix::KeepStandardErrorCopy();
}

}  // namespace

namespace zindle::preload {

void PrepareStandardErrorCalls() {
    NextDefinition(nextClose, "close");
    NextDefinition(nextDup2, "dup2");
    NextDefinition(nextDup3, "dup3");
    NextDefinition(nextCloseRange, "close_range");
    NextDefinition(nextCloseFrom, "closefrom");
    NextDefinition(nextFclose, "fclose");
    NextDefinition(nextFreopen, "freopen");
    NextDefinition(nextFreopen64, "freopen64");
}

}  // namespace zindle::preload

// Descriptors may be closed before the preload's start (other libraries' constructors): the
// system call then stands in for the C library's function.
extern "C" __attribute__((visibility("default"))) int close(int fd) {
    BeforeLettingGo(fd);
    if (CloseCall call = NextDefinition(nextClose, "close"))
        return call(fd);
    return static_cast<int>(syscall(SYS_close, fd));
}

extern "C" __attribute__((visibility("default"))) int dup2(int from, int to) {
    if (from != to)
        BeforeLettingGo(to);
    if (Dup2Call call = NextDefinition(nextDup2, "dup2"))
        return call(from, to);
    return static_cast<int>(syscall(SYS_dup2, from, to));
}

extern "C" __attribute__((visibility("default"))) int dup3(int from, int to, int flags) {
    BeforeLettingGo(to);
    if (Dup3Call call = NextDefinition(nextDup3, "dup3"))
        return call(from, to, flags);
    return static_cast<int>(syscall(SYS_dup3, from, to, flags));
}

extern "C" __attribute__((visibility("default"))) int close_range(unsigned first, unsigned last,
                                                                  int flags) {
    if (first <= kStandardError && kStandardError <= last)
        BeforeLettingGo(kStandardError);
    if (CloseRangeCall call = NextDefinition(nextCloseRange, "close_range"))
        return call(first, last, flags);
    return static_cast<int>(syscall(SYS_close_range, first, last, flags));
}

extern "C" __attribute__((visibility("default"))) void closefrom(int lowest) {
    if (lowest <= kStandardError)
        BeforeLettingGo(kStandardError);
    if (CloseFromCall call = NextDefinition(nextCloseFrom, "closefrom"))
        call(lowest);
}

extern "C" __attribute__((visibility("default"))) int fclose(FILE* stream) {
    BeforeLettingGo(stream);
    return NextDefinition(nextFclose, "fclose")(stream);
}

extern "C" __attribute__((visibility("default"))) FILE* freopen(const char* path, const char* mode,
                                                                FILE* stream) {
    BeforeLettingGo(stream);
    return NextDefinition(nextFreopen, "freopen")(path, mode, stream);
}

extern "C" __attribute__((visibility("default"))) FILE* freopen64(const char* path,
                                                                  const char* mode, FILE* stream) {
    BeforeLettingGo(stream);
    return NextDefinition(nextFreopen64, "freopen64")(path, mode, stream);
}
