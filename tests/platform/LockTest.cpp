// Both locks under contention: one holder at a time, re-entry by the recursive lock's
// holder, and no waiter left asleep once the lock is free.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/thread_annotations.h"

namespace zindle::platform {
namespace {

// Plain counters changed only inside the lock: a second holder shows as a torn count or as
// `inside` found set on entry.
template <typename AnyLock>
struct Shared {
    AnyLock lock;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::uint64_t counter = 0;
    std::uint64_t mirror = 0;
};

// Recursive entry in a loop is beyond what the static analysis follows.
template <typename AnyLock>
void Work(Shared<AnyLock>& shared, int iterations, int depth) ZINDLE_NO_THREAD_SAFETY_ANALYSIS {
    for (int i = 0; i < iterations; ++i) {
        for (int d = 0; d < depth; ++d)
            shared.lock.Enter();
        if (shared.inside.fetch_add(1, std::memory_order_relaxed) != 0)
            shared.overlapped = true;
        const std::uint64_t seen = shared.counter;
        shared.counter = seen + 1;
        shared.mirror += 1;
        shared.inside.fetch_sub(1, std::memory_order_relaxed);
        for (int d = 0; d < depth; ++d)
            shared.lock.Leave();
    }
}

struct ContentionCase {
    int threads;
    int depth;   // times each holder enters before it leaves
    bool plain;  // the plain lock, which is entered once
};

template <typename AnyLock>
void ExpectOneHolderAtATime(const ContentionCase& c) {
    constexpr int kIterations = 20000;
    Shared<AnyLock> shared;
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t)
        threads.emplace_back([&] { Work(shared, kIterations, c.depth); });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_FALSE(shared.overlapped);
    const auto expected = static_cast<std::uint64_t>(c.threads) * kIterations;
    EXPECT_EQ(shared.counter, expected);
    EXPECT_EQ(shared.mirror, expected);
}

class LockContentionTest : public ::testing::TestWithParam<ContentionCase> {};

TEST_P(LockContentionTest, OneHolderAtATime) {
    const ContentionCase c = GetParam();
    if (c.plain)
        ExpectOneHolderAtATime<Lock>(c);
    else
        ExpectOneHolderAtATime<RecursiveLock>(c);
}

INSTANTIATE_TEST_SUITE_P(Cases, LockContentionTest,
                         ::testing::Values(ContentionCase{2, 1, false}, ContentionCase{8, 1, false},
                                           ContentionCase{4, 3, false},
                                           ContentionCase{16, 2, false}, ContentionCase{2, 1, true},
                                           ContentionCase{8, 1, true},
                                           ContentionCase{16, 1, true}));

void HolderKeepsOthersOutUntilItsLastLeave() ZINDLE_NO_THREAD_SAFETY_ANALYSIS {
    RecursiveLock lock;
    std::atomic<bool> otherEntered{false};
    lock.Enter();
    lock.Enter();
    std::thread other([&] {
        ScopedLock guard(lock);
        otherEntered = true;
    });
    lock.Leave();
    // Long past any spinning: the other thread sleeps on the lock by now or spins still.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(otherEntered);
    lock.Leave();
    other.join();
    EXPECT_TRUE(otherEntered);
}

TEST(LockTest, HolderKeepsOthersOutUntilItsLastLeave) {
    HolderKeepsOthersOutUntilItsLastLeave();
}

// Holds the lock far longer than any waiter spins, round after round, so that waiters fall
// asleep on it; every one of them must be woken and get through.
template <typename AnyLock>
void ExpectSleepingWaitersWoken() ZINDLE_NO_THREAD_SAFETY_ANALYSIS {
    AnyLock lock;
    constexpr int kWaiters = 6;
    constexpr int kRounds = 5;
    std::atomic<int> done{0};
    for (int round = 0; round < kRounds; ++round) {
        lock.Enter();
        std::vector<std::thread> waiters;
        for (int w = 0; w < kWaiters; ++w) {
            waiters.emplace_back([&] {
                ScopedLock guard(lock);
                done.fetch_add(1);
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lock.Leave();
        for (std::thread& waiter : waiters)
            waiter.join();
    }
    EXPECT_EQ(done.load(), kWaiters * kRounds);
}

TEST(LockTest, SleepingWaitersAreWoken) {
    ExpectSleepingWaitersWoken<RecursiveLock>();
    ExpectSleepingWaitersWoken<Lock>();
}

}  // namespace
}  // namespace zindle::platform
