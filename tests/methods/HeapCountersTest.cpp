// The heap methods' counters: each thread counts in a block of its own, the sums cover every
// block exactly once the threads are quiet, and blocks of ended threads serve the next ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "methods/HeapCounters.h"
#include "platform/ThreadSlot.h"
#include "platform/platform.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace zindle {
namespace {

constexpr std::uint32_t kContexts = 130;

std::vector<UsageCounters> Sums(const HeapCounters& counters) {
    std::vector<UsageCounters> sums(kContexts);
    counters.Sum(sums.data());
    return sums;
}

TEST(HeapCountersTest, SumsEveryThreadsCountsPerContext) {
    HeapCounters counters;
    ASSERT_TRUE(counters.Make(kContexts));
    constexpr std::uint32_t kThreads = 8;
    constexpr std::uint32_t kRounds = 20000;
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&counters, t] {
            for (std::uint32_t round = 0; round < kRounds; ++round) {
                counters.CountAllocation(t, 10 + t);
                counters.CountAllocation(129, 1);
                if (round % 2 == 0)
                    counters.CountRelease(t, 10 + t);
                counters.CountAllocation(kContexts, 1000);  // outside: counts nothing
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    const std::vector<UsageCounters> sums = Sums(counters);
    for (std::uint32_t t = 0; t < kThreads; ++t) {
        EXPECT_EQ(sums[t].allocationCount, kRounds) << t;
        EXPECT_EQ(sums[t].bytesAllocated, std::uint64_t{kRounds} * (10 + t)) << t;
        EXPECT_EQ(sums[t].releaseCount, kRounds / 2) << t;
        EXPECT_EQ(sums[t].bytesReleased, std::uint64_t{kRounds / 2} * (10 + t)) << t;
    }
    EXPECT_EQ(sums[129].allocationCount, std::uint64_t{kThreads} * kRounds);
    EXPECT_EQ(sums[129].bytesAllocated, std::uint64_t{kThreads} * kRounds);
    EXPECT_EQ(sums[kThreads].allocationCount, 0u);
}

TEST(HeapCountersTest, EndedThreadsHandTheirBlocksOnWithTheirCounts) {
    HeapCounters counters;
    ASSERT_TRUE(counters.Make(kContexts));
    for (int i = 0; i < 300; ++i) {
        std::thread([&counters] {
            counters.CountAllocation(5, 3);
            counters.CountRelease(5, 2);
        }).join();
    }
    const std::vector<UsageCounters> sums = Sums(counters);
    EXPECT_EQ(sums[5].allocationCount, 300u);
    EXPECT_EQ(sums[5].bytesAllocated, 900u);
    EXPECT_EQ(sums[5].releaseCount, 300u);
    EXPECT_EQ(sums[5].bytesReleased, 600u);
    if (platform::kHasThreadSlot) {
        EXPECT_EQ(counters.BlockCountForTesting(), 1u);
    }
}

// Each set of counters keeps its own figures for a thread that counts in both by turns.
TEST(HeapCountersTest, CountersOfOneThreadStayApart) {
    HeapCounters first;
    HeapCounters second;
    ASSERT_TRUE(first.Make(kContexts));
    ASSERT_TRUE(second.Make(kContexts));
    for (int i = 0; i < 10; ++i) {
        first.CountAllocation(1, 4);
        second.CountAllocation(1, 7);
    }
    EXPECT_EQ(Sums(first)[1].bytesAllocated, 40u);
    EXPECT_EQ(Sums(second)[1].bytesAllocated, 70u);
    EXPECT_EQ(Sums(second)[1].allocationCount, 10u);
}

// Threads past the bound of blocks count together in the shared block, and their sums are as
// exact as those of the threads with blocks of their own.
TEST(HeapCountersTest, ThreadsPastTheBoundCountExactlyInTheSharedBlock) {
    HeapCounters counters;
    ASSERT_TRUE(counters.Make(kContexts));
    const std::uint32_t bound = std::min(platform::ProcessorCount() * 4, 256u);
    const std::uint32_t threadCount = bound + 4;
    constexpr std::uint32_t kRounds = 1000;
    std::atomic<std::uint32_t> started{0};
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < threadCount; ++t) {
        threads.emplace_back([&] {
            // All alive at once, so that none hands its block on to another.
            counters.CountAllocation(3, 1);
            started.fetch_add(1);
            while (started.load() != threadCount)
                std::this_thread::yield();
            for (std::uint32_t round = 1; round < kRounds; ++round) {
                counters.CountAllocation(3, 1);
                counters.CountUnsizedRelease(3);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    const UsageCounters sum = Sums(counters)[3];
    EXPECT_EQ(sum.allocationCount, std::uint64_t{threadCount} * kRounds);
    EXPECT_EQ(sum.bytesAllocated, std::uint64_t{threadCount} * kRounds);
    EXPECT_EQ(sum.releaseCount, std::uint64_t{threadCount} * (kRounds - 1));
    EXPECT_LE(counters.BlockCountForTesting(), bound);
}

#if !defined(_WIN32)
// A child forked while another thread holds a block frees that block for its own threads and
// keeps the counts in it.
TEST(HeapCountersTest, ForkedChildReusesTheBlocksOfThreadsItLacks) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer starts no thread in a child of several threads";
#endif
    HeapCounters counters;
    ASSERT_TRUE(counters.Make(kContexts));
    counters.CountAllocation(2, 1);
    std::atomic<int> stage{0};
    std::thread holder([&] {
        counters.CountAllocation(2, 10);
        stage.store(1);
        while (stage.load() != 2)
            std::this_thread::yield();
    });
    while (stage.load() != 1)
        std::this_thread::yield();
    const std::uint32_t blocks = counters.BlockCountForTesting();
    counters.LockAll();
    const pid_t child = fork();
    if (child == 0) {
        counters.UnlockAllInChild();
        std::thread([&counters] { counters.CountAllocation(2, 100); }).join();
        const UsageCounters sum = Sums(counters)[2];
        const bool ok = counters.BlockCountForTesting() == blocks && sum.allocationCount == 3 &&
                        sum.bytesAllocated == 111;
        _exit(ok ? 0 : 1);
    }
    counters.UnlockAll();
    stage.store(2);
    holder.join();
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Sums(counters)[2].allocationCount, 2u);
}
#endif

}  // namespace
}  // namespace zindle
