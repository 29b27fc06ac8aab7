#include "preload/FaultHandler.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdint>

#include "preload/FaultReport.h"
#include "preload/GuardedBlocks.h"
#include "preload/NextDefinition.h"
#include "preload/RetiredRegions.h"
#include "preload/TerminationSignals.h"

#define ZINDLE_INTERPOSED extern "C" __attribute__((visibility("default")))

// The C library's own entry, which the program's sigaction calls reach through it.
extern "C" int __sigaction(int number, const struct sigaction* action,
                           struct sigaction* previous) noexcept;

namespace zindle::preload {
namespace {

using SignalFunction = __sighandler_t (*)(int, __sighandler_t);

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS};
constexpr int kNoSlot = -1;

// The program's action for each signal, which it set or would see: written into the slot not
// in use, then made current, so that the handler always reads a whole one.
struct ProgramAction {
    struct sigaction actions[2];
    std::atomic<std::uint32_t> current{0};
};

ProgramAction programActions[2];
std::atomic_flag updating = ATOMIC_FLAG_INIT;
std::atomic<bool> installed{false};
SignalFunction systemSignal = nullptr;
__attribute__((tls_model("initial-exec"))) __thread bool handling = false;

int SlotOf(int signal) {
    return signal == SIGSEGV ? 0 : signal == SIGBUS ? 1 : kNoSlot;
}

struct sigaction CurrentAction(int slot) {
    const ProgramAction& record = programActions[slot];
    return record.actions[record.current.load(std::memory_order_acquire)];
}

// False when another thread is setting it (the handler then leaves it as it is).
bool SetAction(int slot, const struct sigaction& action, bool wait) {
    while (updating.test_and_set(std::memory_order_acquire)) {
        if (!wait)
            return false;
    }
    ProgramAction& record = programActions[slot];
    const std::uint32_t next = 1 - record.current.load(std::memory_order_relaxed);
    record.actions[next] = action;
    record.current.store(next, std::memory_order_release);
    updating.clear(std::memory_order_release);
    return true;
}

struct sigaction DefaultAction() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    return action;
}

bool IsHandler(const struct sigaction& action) {
    if ((action.sa_flags & SA_SIGINFO) != 0)
        return action.sa_sigaction != nullptr;
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

// As the system would have delivered the signal with the program's action in place.
void PassOn(int signal, siginfo_t* info, void* context) {
    const int slot = SlotOf(signal);
    const struct sigaction action = CurrentAction(slot);
    // Sent by a process (kill, raise) rather than raised by the instruction that faulted.
    const bool sent = info == nullptr || info->si_code <= 0;
    if (IsHandler(action)) {
        if ((action.sa_flags & SA_RESETHAND) != 0)
            SetAction(slot, DefaultAction(), false);
        sigset_t mask = action.sa_mask;
        pthread_sigmask(SIG_BLOCK, &mask, nullptr);
        if ((action.sa_flags & SA_NODEFER) != 0) {
            sigemptyset(&mask);
            sigaddset(&mask, signal);
            pthread_sigmask(SIG_UNBLOCK, &mask, nullptr);
        }
        if ((action.sa_flags & SA_SIGINFO) != 0)
            action.sa_sigaction(signal, info, context);
        else
            action.sa_handler(signal);
        return;
    }
    // An ignored fault cannot be ignored: the instruction would only fault again.
    if (action.sa_handler == SIG_IGN && sent)
        return;
    const struct sigaction fallback = DefaultAction();
    __sigaction(signal, &fallback, nullptr);
    // Blocked while this handler runs: delivered, with the default action, as it returns. A
    // fault's instruction runs again and faults the same way.
    if (sent)
        raise(signal);
}

void OnFault(int signal, siginfo_t* info, void* context) {
    const int saved = errno;
    if (!handling && info != nullptr && info->si_code > 0) {
        handling = true;
        if (InGuardedRegion(info->si_addr)) {
            ReportFaultOnGuardedBlock(signal, info->si_addr, context);
        } else if (HoldRetiredRegions()) {
            RetiredRegion region;
            if (FindReleasedRegion(info->si_addr, &region) ||
                (signal == SIGSEGV && info->si_code == SEGV_MAPERR &&
                 FindGivenBackRegion(info->si_addr, &region))) {
                ReportFaultInRetiredRegion(signal, info->si_addr, region, context);
            }
            ReleaseRetiredRegions();
        }
        handling = false;
    }
    PassOn(signal, info, context);
    errno = saved;
}

}  // namespace

void PrepareFaultHandler(bool install) {
    systemSignal = NextDefinition<SignalFunction>("signal");
    if (!install)
        return;
    struct sigaction ours {};
    ours.sa_sigaction = &OnFault;
    sigemptyset(&ours.sa_mask);
    // On the program's alternate stack where it has one: a stack overflow faults too.
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    for (const int signal : kFaultSignals) {
        struct sigaction previous {};
        if (__sigaction(signal, nullptr, &previous) != 0)
            continue;
        programActions[SlotOf(signal)].actions[0] = previous;
        __sigaction(signal, &ours, nullptr);
    }
    installed.store(true, std::memory_order_release);
}

}  // namespace zindle::preload

using namespace zindle::preload;

ZINDLE_INTERPOSED int sigaction(int number, const struct sigaction* action,
                                struct sigaction* previous) noexcept {
    if (IsTerminationSignal(number))
        return TerminationSignalAction(number, action, previous);
    const int slot = SlotOf(number);
    if (slot == kNoSlot || !installed.load(std::memory_order_acquire))
        return __sigaction(number, action, previous);
    const struct sigaction before = CurrentAction(slot);
    if (action != nullptr)
        SetAction(slot, *action, true);
    if (previous != nullptr)
        *previous = before;
    return 0;
}

// BSD semantics, as the C library's: the handler stays, the signal is held while it runs,
// and interrupted calls restart.
ZINDLE_INTERPOSED __sighandler_t signal(int number, __sighandler_t handler) noexcept {
    if (SlotOf(number) == kNoSlot && !IsTerminationSignal(number) && systemSignal != nullptr)
        return systemSignal(number, handler);
    if (handler == SIG_ERR) {
        errno = EINVAL;
        return SIG_ERR;
    }
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, number);
    action.sa_flags = SA_RESTART;
    struct sigaction previous {};
    if (sigaction(number, &action, &previous) != 0)
        return SIG_ERR;
    return previous.sa_handler;
}
