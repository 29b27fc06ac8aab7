// The two locks as futex words: the plain lock a word alone (its uncontended path is inline
// in platform.h), the recursive lock a word with an owner and a depth, held in place.
//
// Under contention a caller backs off exponentially: the holders' critical sections are
// short, and a holder that takes the lock again at once keeps its data in its own cache,
// which is worth more to the total throughput than strict turns. Only a caller that has
// waited for long (the holder was descheduled) sleeps on the futex; a leaving holder makes
// the wake-up call only while a sleeper is counted.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "platform/platform.h"

namespace zindle::platform {
namespace {

enum : std::uint32_t { kFree = 0, kHeld = 1 };

// Pauses between two looks at the word, drawn from [kMinBackoff, kMaxBackoff) (a few
// microseconds: a pause is some 10 to 40 ns); after kSpinBudget pauses in all (a few hundred
// microseconds: the holder was descheduled) the caller sleeps instead.
constexpr std::uint32_t kMinBackoff = 256;
constexpr std::uint32_t kMaxBackoff = 512;
constexpr std::uint32_t kSpinBudget = 8192;

struct FutexLock {
    std::atomic<std::uint32_t> word{kFree};
    std::atomic<std::uint32_t> sleepers{0};
    std::uint32_t depth = 0;  // written by the holder only
    std::atomic<pthread_t> owner{};
};

static_assert(sizeof(FutexLock) <= kLockSize, "lock storage must hold the futex lock");
static_assert(alignof(FutexLock) <= kLockAlignment, "lock storage is under-aligned");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
                  std::atomic<pthread_t>::is_always_lock_free,
              "the futex word and the owner must be plain words");

FutexLock* FutexLockIn(unsigned char* storage) {
    return std::launder(reinterpret_cast<FutexLock*>(storage));
}

std::uint32_t* FutexAddress(std::atomic<std::uint32_t>& word) {
    return reinterpret_cast<std::uint32_t*>(&word);
}

void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    syscall(SYS_futex, FutexAddress(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void FutexWakeOne(std::atomic<std::uint32_t>& word) {
    syscall(SYS_futex, FutexAddress(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

bool TryTake(std::atomic<std::uint32_t>& word) {
    std::uint32_t expected = kFree;
    return word.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                        std::memory_order_relaxed);
}

// Looks at the word now and then for a while (the holders' critical sections are short)
// and takes it from `free` to `held`; false when the holder has kept it too long.
bool SpinToTake(std::atomic<std::uint32_t>& word, std::uint32_t free, std::uint32_t held) {
    // Waiters look at the word seldom and at staggered times: each look takes the word's
    // cache line away from the holder, and a holder that keeps the lock for a run of
    // operations keeps the pools' data in its cache too.
    std::uint32_t jitter =
        static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&jitter) >> 4);
    for (std::uint32_t spent = 0; spent < kSpinBudget;) {
        jitter = jitter * 1103515245u + 12345u;
        const std::uint32_t pauses = kMinBackoff + (jitter >> 16) % (kMaxBackoff - kMinBackoff);
        for (std::uint32_t i = 0; i < pauses; ++i)
            CpuRelax();
        spent += pauses;
        std::uint32_t expected = free;
        if (word.load(std::memory_order_relaxed) == free &&
            word.compare_exchange_strong(expected, held, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

void TakeContended(FutexLock* lock) {
    if (SpinToTake(lock->word, kFree, kHeld))
        return;
    // Counted before the last look at the word, and the holder stores kFree before it reads
    // the count (both sequentially consistent): a sleeper is always either seen or awake.
    lock->sleepers.fetch_add(1, std::memory_order_seq_cst);
    while (!TryTake(lock->word))
        FutexWait(lock->word, kHeld);
    lock->sleepers.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

// The plain lock's word: kFree, kHeld, or kSleepers once a caller may sleep on it.
static_assert(sizeof(std::atomic<std::uint32_t>) <= kPlainLockSize &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the plain lock is one futex word");

Lock::Lock() {
    new (storage_) std::atomic<std::uint32_t>(kFree);
}

Lock::~Lock() = default;

void Lock::EnterContended() {
    std::atomic<std::uint32_t>& word = Word();
    if (SpinToTake(word, kFree, kHeld))
        return;
    // Whoever takes the word from here on marks it kSleepers, so that its leave wakes the
    // next sleeper; at worst one wake-up call finds nobody.
    while (word.exchange(kSleepers, std::memory_order_acquire) != kFree)
        FutexWait(word, kSleepers);
}

void Lock::WakeOne() {
    FutexWakeOne(Word());
}

RecursiveLock::RecursiveLock() {
    new (storage_) FutexLock;
}

RecursiveLock::~RecursiveLock() {
    FutexLockIn(storage_)->~FutexLock();
}

void RecursiveLock::Enter() {
    FutexLock* lock = FutexLockIn(storage_);
    const pthread_t self = pthread_self();
    // Only this thread ever stores its own id, so seeing it means this thread holds the lock.
    if (pthread_equal(lock->owner.load(std::memory_order_relaxed), self)) {
        ++lock->depth;
        return;
    }
    if (!TryTake(lock->word))
        TakeContended(lock);
    lock->owner.store(self, std::memory_order_relaxed);
    lock->depth = 1;
}

void RecursiveLock::Leave() {
    FutexLock* lock = FutexLockIn(storage_);
    if (--lock->depth > 0)
        return;
    lock->owner.store(pthread_t{}, std::memory_order_relaxed);
    lock->word.store(kFree, std::memory_order_seq_cst);
    if (lock->sleepers.load(std::memory_order_seq_cst) != 0)
        FutexWakeOne(lock->word);
}

}  // namespace zindle::platform
