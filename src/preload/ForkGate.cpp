#include "preload/ForkGate.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdint>

namespace zindle::preload {
namespace {

constexpr std::uint32_t kSlots = 64;
constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;

struct alignas(64) Slot {
    std::atomic<std::uint32_t> inside{0};
};

Slot slots[kSlots];
std::atomic<bool> closing{false};
std::atomic<std::uint32_t> nextSlot{0};
// Held by the forking thread from Close to the reopening; threads held at the gate wait on it.
pthread_mutex_t closer = PTHREAD_MUTEX_INITIALIZER;
__attribute__((tls_model("initial-exec"))) __thread std::uint32_t ownSlot = kNoSlot;

Slot& OwnSlot() {
    if (ownSlot == kNoSlot)
        ownSlot = nextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slots[ownSlot];
}

}  // namespace

void ForkGate::Enter() {
    Slot& slot = OwnSlot();
    for (;;) {
        // The add and the flag are both sequentially consistent: either the closer sees this
        // thread inside, or this thread sees the gate closing.
        slot.inside.fetch_add(1, std::memory_order_seq_cst);
        if (!closing.load(std::memory_order_seq_cst))
            return;
        slot.inside.fetch_sub(1, std::memory_order_release);
        pthread_mutex_lock(&closer);
        pthread_mutex_unlock(&closer);
    }
}

void ForkGate::Leave() {
    OwnSlot().inside.fetch_sub(1, std::memory_order_release);
}

void ForkGate::Close() {
    pthread_mutex_lock(&closer);
    closing.store(true, std::memory_order_seq_cst);
    for (Slot& slot : slots) {
        while (slot.inside.load(std::memory_order_acquire) != 0)
            sched_yield();
    }
}

void ForkGate::OpenInParent() {
    closing.store(false, std::memory_order_seq_cst);
    pthread_mutex_unlock(&closer);
}

void ForkGate::ResetInChild() {
    for (Slot& slot : slots)
        slot.inside.store(0, std::memory_order_relaxed);
    closing.store(false, std::memory_order_relaxed);
    pthread_mutex_init(&closer, nullptr);
}

}  // namespace zindle::preload
