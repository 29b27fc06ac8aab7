// The exec family is put in front of the C library's, since each of its members calls the
// system without going back through the others; the fatal signals get a handler of their own
// only where the program left the default action, and only while the log is batched.
#include "preload/LogFlushPoints.h"

#include <alloca.h>
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>

#include "log/LogBatching.h"
#include "log/MemoryLog.h"
#include "platform/platform.h"
#include "preload/NextDefinition.h"

#define ZINDLE_INTERPOSED extern "C" __attribute__((visibility("default")))

namespace zindle::preload {
namespace {

using ExecPath = int (*)(const char*, char* const[]);
using ExecPathEnvironment = int (*)(const char*, char* const[], char* const[]);
using ExecDescriptor = int (*)(int, char* const[], char* const[]);
using ExecAt = int (*)(int, const char*, char* const[], char* const[], int);

ExecPath realExecv = nullptr;
ExecPath realExecvp = nullptr;
ExecPathEnvironment realExecve = nullptr;
ExecPathEnvironment realExecvpe = nullptr;
ExecDescriptor realFexecve = nullptr;
ExecAt realExecveat = nullptr;

MemoryLog* batchedLog = nullptr;

// Signals whose default action ends the process, but for SIGINT, SIGTERM and SIGHUP, whose
// handler writes the whole exit (TerminationSignals.h).
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS,  SIGILL, SIGFPE,
                                 SIGABRT, SIGTRAP, SIGSYS, SIGQUIT};

// Before an exec the run ends (the batch written with it); where the log is not this
// process's own, the batch that it shares is written all the same.
bool BeforeExec() {
    if (EndLogRunBeforeExec())
        return true;
    if (batchedLog != nullptr)
        WriteLogBatch(*batchedLog);
    return false;
}

// The exec call's own result, after the log was opened again if the exec failed.
int AfterFailedExec(bool ended, int result) {
    if (ended) {
        const int saved = errno;
        RestartLogRunAfterFailedExec();
        errno = saved;
    }
    return result;
}

// The handler is reset to the default on entry; the signal raised again is delivered when the
// handler returns (a fault re-executes its instruction and faults as well), and ends the
// process as it would have ended without the preload.
void OnFatalSignal(int signal) {
    const int saved = errno;
    if (batchedLog != nullptr)
        WriteLogBatchFromSignal(*batchedLog);
    raise(signal);
    errno = saved;
}

int NotFound() {
    errno = ENOSYS;
    return -1;
}

// An execl-style call's arguments: `first`, then those read from `rest` up to the null that
// ends them; the count, and then the arguments themselves into room for count + 1.
std::size_t CountArguments(const char* first, std::va_list* rest) {
    std::size_t count = 0;
    for (const char* argument = first; argument != nullptr; argument = va_arg(*rest, const char*))
        ++count;
    return count;
}

// Reads the null that ends them too, so that what follows in `rest` comes next.
void CollectArguments(char** into, const char* first, std::size_t count, std::va_list* rest) {
    into[0] = const_cast<char*>(first);
    for (std::size_t i = 1; i < count; ++i)
        into[i] = va_arg(*rest, char*);
    if (count > 0)
        (void)va_arg(*rest, char*);
    into[count] = nullptr;
}

}  // namespace

void PrepareLogFlushPoints(MemoryLog& log) {
    NextDefinition(realExecv, "execv");
    NextDefinition(realExecvp, "execvp");
    NextDefinition(realExecve, "execve");
    NextDefinition(realExecvpe, "execvpe");
    NextDefinition(realFexecve, "fexecve");
    NextDefinition(realExecveat, "execveat");
    if (!LogWrittenInBatches() || log.LogFile == platform::kInvalidFile)
        return;
    batchedLog = &log;
    for (const int signal : kFatalSignals) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
            current.sa_handler != SIG_DFL) {
            continue;
        }
        struct sigaction handler {};
        handler.sa_handler = OnFatalSignal;
        sigfillset(&handler.sa_mask);
        handler.sa_flags = SA_RESETHAND | SA_ONSTACK;
        sigaction(signal, &handler, nullptr);
    }
}

}  // namespace zindle::preload

using namespace zindle::preload;

ZINDLE_INTERPOSED int execve(const char* path, char* const arguments[], char* const environment[]) {
    const bool ended = BeforeExec();
    return AfterFailedExec(
        ended, realExecve != nullptr ? realExecve(path, arguments, environment) : NotFound());
}

ZINDLE_INTERPOSED int execv(const char* path, char* const arguments[]) {
    const bool ended = BeforeExec();
    return AfterFailedExec(ended, realExecv != nullptr ? realExecv(path, arguments) : NotFound());
}

ZINDLE_INTERPOSED int execvp(const char* file, char* const arguments[]) {
    const bool ended = BeforeExec();
    return AfterFailedExec(ended, realExecvp != nullptr ? realExecvp(file, arguments) : NotFound());
}

ZINDLE_INTERPOSED int execvpe(const char* file, char* const arguments[],
                              char* const environment[]) {
    const bool ended = BeforeExec();
    return AfterFailedExec(
        ended, realExecvpe != nullptr ? realExecvpe(file, arguments, environment) : NotFound());
}

ZINDLE_INTERPOSED int fexecve(int fd, char* const arguments[], char* const environment[]) {
    const bool ended = BeforeExec();
    return AfterFailedExec(
        ended, realFexecve != nullptr ? realFexecve(fd, arguments, environment) : NotFound());
}

ZINDLE_INTERPOSED int execveat(int folder, const char* path, char* const arguments[],
                               char* const environment[], int flags) {
    const bool ended = BeforeExec();
    return AfterFailedExec(ended, realExecveat != nullptr
                                      ? realExecveat(folder, path, arguments, environment, flags)
                                      : NotFound());
}

// alloca, since these run where no allocation may be made (after a fork of a threaded program).
#define ZINDLE_ARGUMENTS_OF(first, arguments, rest)                              \
    std::va_list rest;                                                           \
    va_start(rest, first);                                                       \
    const std::size_t count = CountArguments(first, &rest);                      \
    va_end(rest);                                                                \
    char** arguments = static_cast<char**>(alloca((count + 1) * sizeof(char*))); \
    va_start(rest, first);                                                       \
    CollectArguments(arguments, first, count, &rest)

ZINDLE_INTERPOSED int execl(const char* path, const char* first, ...) {
    ZINDLE_ARGUMENTS_OF(first, arguments, rest);
    va_end(rest);
    return execv(path, arguments);
}

ZINDLE_INTERPOSED int execlp(const char* file, const char* first, ...) {
    ZINDLE_ARGUMENTS_OF(first, arguments, rest);
    va_end(rest);
    return execvp(file, arguments);
}

ZINDLE_INTERPOSED int execle(const char* path, const char* first, ...) {
    ZINDLE_ARGUMENTS_OF(first, arguments, rest);
    char* const* environment = va_arg(rest, char* const*);
    va_end(rest);
    return execve(path, arguments, environment);
}
