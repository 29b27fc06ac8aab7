/*
 * Keeps count of which threads are inside the core, so that one thread can shut the others out and
 * wait until they have left. A thread's first Enter finds it a pass, its own or a shared one, and
 * thread-local data remembers which. Enter and Leave mark that pass, while Close shuts the gate
 * and then waits on the passes in turn. Until Prepare has made the thread key, threads get shared
 * passes.
 */
#include "preload/ForkGate.h"

#include <atomic>
#include <cstdint>

#include "platform/platform.h"
#include "support/PassGate.h"

namespace zindle::preload {
namespace {

// Threads with a pass of their own at one time; more share the counted ones.
constexpr std::uint32_t kOwnPasses = 1024;
constexpr std::uint32_t kSharedPasses = 64;
constexpr std::uint32_t kNoPass = 0xFFFFFFFFu;

// A cache line for each pass keeps threads that enter together from slowing one another down.
struct alignas(64) OwnPass {
    PassGate::Pass pass{0};
    std::atomic<bool> taken{false};
};
struct alignas(64) SharedPass {
    PassGate::SharedPass inside{0};
};

PassGate gate;
OwnPass ownPasses[kOwnPasses];
// Passes [0, passesReached) have been taken at some time; the closer looks no further.
std::atomic<std::uint32_t> passesReached{0};
SharedPass sharedPasses[kSharedPasses];
std::atomic<std::uint32_t> nextShared{0};
bool hasThreadKey = false;
platform::ThreadKey threadKey = 0;

// Initial-exec: a preloaded library's thread data is in the static block, so reading it never
// allocates.
__attribute__((tls_model("initial-exec"))) __thread std::uint32_t threadPass = kNoPass;
__attribute__((tls_model("initial-exec"))) __thread std::uint32_t threadShared = kNoPass;
__attribute__((tls_model("initial-exec"))) __thread std::uint32_t depth = 0;

// The thread's key holds its pass's number + 1; its end gives the pass back.
void GiveBackPass(void* value) {
    // A null value becomes 0xFFFFFFFF here, which the bound below turns away.
    const auto index = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(value) - 1);
    if (index >= kOwnPasses)
        return;
    // If this thread enters again while it is ending, it takes a pass anew instead of using one
    // that another thread may hold by then.
    if (threadPass == index)
        threadPass = kNoPass;
    ownPasses[index].taken.store(false, std::memory_order_release);
}

std::uint32_t TakePass() {
    if (hasThreadKey) {
        const std::uint32_t reached = passesReached.load(std::memory_order_acquire);
        for (std::uint32_t index = 0; index < kOwnPasses; ++index) {
            OwnPass& own = ownPasses[index];
            if (index < reached && own.taken.load(std::memory_order_relaxed))
                continue;
            bool expected = false;
            if (!own.taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
                continue;
            // The mark only rises: for index 5, a mark of 3 becomes 6 and a mark of 9 stays. It
            // must cover the pass before the thread enters, or Close would not wait for it.
            std::uint32_t seen = passesReached.load(std::memory_order_relaxed);
            while (seen <= index && !passesReached.compare_exchange_weak(
                                        seen, index + 1, std::memory_order_release)) {
            }
            platform::SetThreadValue(threadKey, reinterpret_cast<void*>(std::uintptr_t{index} + 1));
            return index;
        }
    }
    return kNoPass;
}

}  // namespace

void ForkGate::Prepare() {
    gate.Prepare();
    hasThreadKey = platform::CreateThreadKey(&GiveBackPass, &threadKey);
}

void ForkGate::Enter() {
    if (depth++ != 0)
        return;
    if (threadPass == kNoPass && threadShared == kNoPass) {
        threadPass = TakePass();
        // Shared numbers go round, so the 65th such thread gets number 0 again. A thread keeps its
        // shared number from then on.
        if (threadPass == kNoPass)
            threadShared = nextShared.fetch_add(1, std::memory_order_relaxed) % kSharedPasses;
    }
    if (threadPass != kNoPass) {
        PassGate::Pass& pass = ownPasses[threadPass].pass;
        if (gate.Enter(pass))
            gate.Hold(pass);
    } else {
        PassGate::SharedPass& pass = sharedPasses[threadShared].inside;
        if (gate.EnterShared(pass))
            gate.HoldShared(pass);
    }
}

void ForkGate::Leave() {
    if (--depth != 0)
        return;
    if (threadPass != kNoPass)
        PassGate::Leave(ownPasses[threadPass].pass);
    else
        PassGate::LeaveShared(sharedPasses[threadShared].inside);
}

bool ForkGate::Close() {
    const bool trusted = gate.Close();
    const std::uint32_t reached = passesReached.load(std::memory_order_acquire);
    // The caller's own pass is among these, so a caller inside the core would wait for itself.
    for (std::uint32_t index = 0; index < reached; ++index)
        PassGate::WaitUntilOutside(ownPasses[index].pass);
    for (const SharedPass& shared : sharedPasses)
        PassGate::WaitUntilOutside(shared.inside);
    return trusted;
}

void ForkGate::Open() {
    gate.Open();
}

void ForkGate::ResetInChild() {
    // The passes of the threads the child does not have are free again.
    const std::uint32_t reached = passesReached.load(std::memory_order_relaxed);
    for (std::uint32_t index = 0; index < reached; ++index) {
        // The forking thread keeps its pass. If it has a shared one, threadPass is kNoPass and
        // matches no index.
        if (index == threadPass)
            continue;
        ownPasses[index].pass.store(0, std::memory_order_relaxed);
        ownPasses[index].taken.store(false, std::memory_order_relaxed);
    }
    for (SharedPass& shared : sharedPasses)
        shared.inside.store(0, std::memory_order_relaxed);
    gate.Prepare();
    gate.Open();
}

}  // namespace zindle::preload
