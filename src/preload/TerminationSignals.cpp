#include "preload/TerminationSignals.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

#include "log/LogBatching.h"
#include "log/MemoryLog.h"
#include "preload/ExitReport.h"
#include "preload/Runtime.h"

// The C library's own entry, which the program's sigaction calls reach through it.
extern "C" int __sigaction(int number, const struct sigaction* action,
                           struct sigaction* previous) noexcept;

namespace zindle::preload {
namespace {

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kSignalCount = sizeof kTerminationSignals / sizeof kTerminationSignals[0];
constexpr int kNoSlot = -1;
// The exit's work takes milliseconds; a report held up for longer (by a lock that the code the
// signal interrupted holds) must not keep a process alive that was told to end.
constexpr long kReportWaitMilliseconds = 3000;
constexpr long kWaitStepMilliseconds = 2;
// The exit's work composes its texts on the heap; its stack needs little.
constexpr std::size_t kReporterStackBytes = 256 * 1024;

int SlotOf(int number) {
    for (int slot = 0; slot < kSignalCount; ++slot) {
        if (kTerminationSignals[slot] == number)
            return slot;
    }
    return kNoSlot;
}

struct SignalState {
    // The preload's handler is in place, standing for the program's default action.
    bool standsIn = false;
    // That default action as the program set it or found it (its mask and flags).
    struct sigaction programAction {};
};
SignalState states[kSignalCount];
std::atomic_flag updating = ATOMIC_FLAG_INIT;
std::atomic<bool> prepared{false};

// The reporting thread waits on `wake`; `reporterProcess` is the process it serves, so that a
// forked or vforked child, which does not have it, never waits for it.
sem_t wake;
pthread_t reporter;
std::atomic<int> reporterProcess{0};
std::atomic<bool> reportAsked{false};
std::atomic<bool> reportDone{false};
std::atomic<bool> reporterStopping{false};

// The program's threads that called into the core and have not ended; each holds a value under
// `threadKey`, whose destructor runs as it ends.
std::atomic<int> programThreads{0};
pthread_key_t threadKey;
bool hasThreadKey = false;
__attribute__((tls_model("initial-exec"))) __thread bool threadCounted = false;
__attribute__((tls_model("initial-exec"))) __thread bool onReporter = false;

void* ReportAtSignal(void*) {
    onReporter = true;
    while (sem_wait(&wake) != 0) {
    }
    if (reporterStopping.load(std::memory_order_acquire))
        return nullptr;
    FinishProcess();
    reportDone.store(true, std::memory_order_release);
    return nullptr;
}

// The C library ends the process when its last thread ends, counting the reporting thread too:
// so that one left waiting never keeps the process alive, it ends first.
void StopReporter() {
    if (reporterProcess.load(std::memory_order_acquire) != static_cast<int>(getpid()))
        return;
    reporterProcess.store(0, std::memory_order_release);
    reporterStopping.store(true, std::memory_order_release);
    sem_post(&wake);
    pthread_join(reporter, nullptr);
}

// Every signal blocked in the thread, so that none is delivered to it rather than to the
// program's threads.
void StartReporter() {
    if (sem_init(&wake, 0, 0) != 0)
        return;
    reportAsked.store(false, std::memory_order_relaxed);
    reportDone.store(false, std::memory_order_relaxed);
    reporterStopping.store(false, std::memory_order_relaxed);
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return;
    pthread_attr_setstacksize(&attributes, kReporterStackBytes);
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const bool made = pthread_create(&reporter, &attributes, &ReportAtSignal, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attributes);
    if (!made)
        return;
    pthread_setname_np(reporter, "zindle-exit");
    reporterProcess.store(static_cast<int>(getpid()), std::memory_order_release);
}

// The reporting thread runs only while the program has threads of its own besides its first:
// a single-threaded program stays single-threaded (a thread of the preload's would, for one,
// make its unshare of a user namespace fail), and its signal writes the log's batch alone.
// Starts and stops are taken in turn. Most calls change nothing (a thread starts or ends while
// others still run), and answer from `reporterRuns` without the flag or a system call.
std::atomic_flag changingReporter = ATOMIC_FLAG_INIT;
std::atomic<bool> reporterRuns{false};

void SetReporterFor(int threads) {
    const bool wanted = threads >= 2;
    if (reporterRuns.load(std::memory_order_acquire) == wanted)
        return;
    while (changingReporter.test_and_set(std::memory_order_acquire)) {
    }
    const bool running =
        reporterProcess.load(std::memory_order_acquire) == static_cast<int>(getpid());
    if (wanted && !running)
        StartReporter();
    else if (!wanted && running)
        StopReporter();
    // A start that failed is tried again by the next thread's call.
    reporterRuns.store(
        reporterProcess.load(std::memory_order_acquire) == static_cast<int>(getpid()),
        std::memory_order_release);
    changingReporter.clear(std::memory_order_release);
}

void ThreadEnded(void*) {
    SetReporterFor(programThreads.fetch_sub(1, std::memory_order_acq_rel) - 1);
}

void CountThisThread() {
    if (threadCounted || onReporter || !hasThreadKey)
        return;
    threadCounted = true;
    const int threads = programThreads.fetch_add(1, std::memory_order_acq_rel) + 1;
    pthread_setspecific(threadKey, &threadCounted);
    if (threads >= 2)
        SetReporterFor(threads);
}

void WaitStep() {
    struct timespec step {};
    step.tv_nsec = kWaitStepMilliseconds * 1000000;
    nanosleep(&step, nullptr);
}

// Without a reporting thread (a program of one thread), the exit's work is done in the handler
// itself where nothing it needs can be held by the code the signal interrupted: that code is
// outside the preload, so it holds none of the preload's locks nor the system allocator's
// (only the preload calls it, and the core's own allocations go there); the handler runs on
// the thread's own stack, not on an alternate one of a few pages; and the report is not for
// the viewer's window, which changes the environment under the C library's lock. Otherwise
// the log's batch alone is written, as it always is.
bool ReportsInTheHandler(const Runtime& runtime) {
    if (programThreads.load(std::memory_order_acquire) > 1 || ThreadInsidePreload())
        return false;
    stack_t alternate{};
    if (sigaltstack(nullptr, &alternate) != 0 || (alternate.ss_flags & SS_ONSTACK) != 0)
        return false;
    return ReportDestination(*runtime.log) != settings::ReportWord::Window;
}

// Every other signal is held while this runs; the one raised at its end is delivered, with
// the default action, as it returns.
void OnTerminationSignal(int signal) {
    const int saved = errno;
    const Runtime* started = StartedRuntime();
    if (reporterProcess.load(std::memory_order_acquire) != static_cast<int>(getpid())) {
        if (started != nullptr && ReportsInTheHandler(*started) && FinishProcess())
            reportDone.store(true, std::memory_order_release);
    } else {
        // A second signal, on another thread, waits for the same report.
        if (!reportAsked.exchange(true, std::memory_order_acq_rel))
            sem_post(&wake);
        for (long waited = 0;
             !reportDone.load(std::memory_order_acquire) && waited < kReportWaitMilliseconds;
             waited += kWaitStepMilliseconds) {
            WaitStep();
        }
    }
    if (!reportDone.load(std::memory_order_acquire) && started != nullptr && started->logging)
        WriteLogBatchFromSignal(*started->log);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    __sigaction(signal, &fallback, nullptr);
    raise(signal);
    errno = saved;
}

struct sigaction OurAction() {
    struct sigaction ours {};
    ours.sa_handler = &OnTerminationSignal;
    sigfillset(&ours.sa_mask);
    ours.sa_flags = SA_ONSTACK | SA_RESTART;
    return ours;
}

bool IsDefault(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}

// Held, with the thread's signals blocked (a handler of the program's may set an action too),
// while an action is read and set.
class UpdateScope {
  public:
    UpdateScope() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        while (updating.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~UpdateScope() {
        updating.clear(std::memory_order_release);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    UpdateScope(const UpdateScope&) = delete;
    UpdateScope& operator=(const UpdateScope&) = delete;

  private:
    sigset_t before;
};

}  // namespace

void PrepareTerminationSignals() {
    bool any = false;
    const struct sigaction ours = OurAction();
    {
        UpdateScope scope;
        for (int slot = 0; slot < kSignalCount; ++slot) {
            struct sigaction current {};
            if (__sigaction(kTerminationSignals[slot], nullptr, &current) != 0 ||
                !IsDefault(current) ||
                __sigaction(kTerminationSignals[slot], &ours, nullptr) != 0) {
                continue;
            }
            states[slot].programAction = current;
            states[slot].standsIn = true;
            any = true;
        }
    }
    prepared.store(true, std::memory_order_release);
    if (!any)
        return;
    hasThreadKey = pthread_key_create(&threadKey, &ThreadEnded) == 0;
    if (!hasThreadKey)
        return;
    // The start-up runs on the program's first thread.
    CountThisThread();
}

void NoteForkInChild() {
    // The thread that forked is the child's only one; the parent's reporting thread is not
    // the child's, and the child starts its own when it has a second thread.
    programThreads.store(threadCounted ? 1 : 0, std::memory_order_relaxed);
    reporterRuns.store(false, std::memory_order_relaxed);
    changingReporter.clear(std::memory_order_relaxed);
}

void NoteThreadInCore() {
    CountThisThread();
}

bool IsTerminationSignal(int number) {
    return SlotOf(number) != kNoSlot;
}

int TerminationSignalAction(int number, const struct sigaction* action,
                            struct sigaction* previous) {
    if (!prepared.load(std::memory_order_acquire))
        return __sigaction(number, action, previous);
    SignalState& state = states[SlotOf(number)];
    struct sigaction before {};
    int result = 0;
    {
        UpdateScope scope;
        if (state.standsIn)
            before = state.programAction;
        else
            result = __sigaction(number, nullptr, &before);
        if (result == 0 && action != nullptr) {
            if (IsDefault(*action)) {
                const struct sigaction ours = OurAction();
                result = __sigaction(number, &ours, nullptr);
                if (result == 0) {
                    state.programAction = *action;
                    state.standsIn = true;
                }
            } else {
                result = __sigaction(number, action, nullptr);
                if (result == 0)
                    state.standsIn = false;
            }
        }
    }
    if (result == 0 && previous != nullptr)
        *previous = before;
    return result;
}

}  // namespace zindle::preload
