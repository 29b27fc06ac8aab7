// Threads of one pool manager, with released extra-large regions kept, handing blocks to each
// other round a ring: every block released by a thread other than its allocator's (pooled
// blocks go back to their owner through its remote list, large ones to the shared kept
// regions), its contents checked at the release; two threads racing to release one block;
// and afterwards nothing left in any pool, every counter matched and the kept regions within
// their bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "pools/pool.h"

namespace zindle {
namespace {

constexpr std::uint32_t kThreads = 8;
constexpr std::uint32_t kCounters = kThreads;

// A block and what its allocator wrote into it.
struct Handed {
    unsigned char* block;
    std::uint32_t size;
    unsigned char mark;
};

class Ring {
  public:
    void Push(const Handed& handed) {
        std::lock_guard<std::mutex> hold(lock_);
        blocks_.push_back(handed);
    }
    bool Pop(Handed* handed) {
        std::lock_guard<std::mutex> hold(lock_);
        if (blocks_.empty())
            return false;
        *handed = blocks_.front();
        blocks_.pop_front();
        return true;
    }

  private:
    std::mutex lock_;
    std::deque<Handed> blocks_;
};

class RemoteReleaseStress : public ::testing::Test {
  protected:
    void SetUp() override {
        manager = PoolManager::Create(nullptr, kCounters);
        ASSERT_NE(manager, nullptr);
        manager->SetKeepsReleasedRegions(true);
    }
    void TearDown() override { manager->Destroy(); }

    // Checks the marks of a handed block (its first and last bytes and a few between) and
    // releases it, counted under `counter`.
    void CheckAndRelease(const Handed& handed, std::uint32_t counter) {
        const std::uint32_t step = handed.size / 7 + 1;
        for (std::uint32_t at = 0; at < handed.size; at += step) {
            if (handed.block[at] != handed.mark)
                ++damaged;
        }
        if (handed.size > 0 && handed.block[handed.size - 1] != handed.mark)
            ++damaged;
        std::uint32_t size = 0;
        if (!manager->Release(handed.block, &size, counter) || size != handed.size)
            ++refused;
    }

    PoolManager* manager = nullptr;
    std::atomic<int> damaged{0};
    std::atomic<int> refused{0};
};

TEST_F(RemoteReleaseStress, BlocksReleasedRoundARingComeBackWhole) {
    static constexpr std::uint32_t kSizes[] = {0,    16,    48,    100,   1000,   4080,
                                               5104, 20000, 49151, 70000, 300000, 600000};
    constexpr int kRounds = 4000;
    Ring rings[kThreads];
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(t + 1);
            Ring& outgoing = rings[(t + 1) % kThreads];
            Ring& incoming = rings[t];
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                const std::uint32_t size = kSizes[random() % std::size(kSizes)] + random() % 3;
                PoolKind kind = 99;
                auto* block = static_cast<unsigned char*>(manager->Allocate(size, &kind, t));
                if (block == nullptr) {
                    ++refused;
                    continue;
                }
                const auto mark = static_cast<unsigned char>(round * kThreads + t);
                std::memset(block, mark, size);
                const Handed handed{block, size, mark};
                // One in eight is released by its own thread, from its own pool.
                if (random() % 8 == 0)
                    CheckAndRelease(handed, t);
                else
                    outgoing.Push(handed);
                for (int i = 0; i < 2; ++i) {
                    Handed received{};
                    if (incoming.Pop(&received))
                        CheckAndRelease(received, t);
                }
                // Now and then the figures, while the others work.
                if (t == 0 && round % 500 == 0) {
                    PoolStatistics stats;
                    manager->GetPoolStatistics(stats);
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Every thread has ended: what is still handed round is released by this one.
    for (Ring& ring : rings) {
        Handed received{};
        while (ring.Pop(&received))
            CheckAndRelease(received, 0);
    }
    EXPECT_EQ(damaged, 0);
    EXPECT_EQ(refused, 0);

    UsageCounters usage[kCounters];
    PoolStatistics stats;
    manager->GetPoolStatistics(stats, usage);
    for (PoolKind kind : {kPoolFixed, kPoolVariable, kPoolExtraLarge}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(stats.kindTotals[kind].bytesUsed, 0u);
    }
    EXPECT_EQ(stats.kindTotals[kPoolFixed].poolCount, 0u) << "a pool whose blocks all came back";
    EXPECT_EQ(stats.kindTotals[kPoolVariable].poolCount, 0u);
    EXPECT_EQ(stats.kindTotals[kPoolExtraLarge].poolCount, 0u);
    std::uint64_t allocated = 0, released = 0, bytesAllocated = 0, bytesReleased = 0;
    for (const UsageCounters& counters : usage) {
        allocated += counters.allocationCount;
        released += counters.releaseCount;
        bytesAllocated += counters.bytesAllocated;
        bytesReleased += counters.bytesReleased;
    }
    EXPECT_EQ(allocated, std::uint64_t{kThreads} * kRounds);
    EXPECT_EQ(released, allocated);
    EXPECT_EQ(bytesReleased, bytesAllocated);

    const KeptRegions& kept = manager->XLPoolForTesting()->KeptRegionsForTesting();
    EXPECT_LE(kept.Count(), KeptRegions::kCountLimit);
    EXPECT_LE(kept.Bytes(), KeptRegions::kByteBudget);
    std::uint64_t keptBytes = 0;
    for (const KeptRegion& region : kept.OldestFirst())
        keptBytes += region.bytes;
    EXPECT_EQ(keptBytes + manager->KeptCacheBytesForTesting(), kept.Bytes())
        << "the budget counts what the table holds and what the threads keep for themselves";
}

// Two threads release each block of a third at the same moment: exactly one of them is told
// it released it, and the pool goes once the last block is back.
TEST_F(RemoteReleaseStress, OfTwoThreadsReleasingOneBlockExactlyOneSucceeds) {
    constexpr std::uint32_t kBlocks = 3000;
    std::vector<void*> blocks;
    for (std::uint32_t i = 0; i < kBlocks; ++i) {
        PoolKind kind = 99;
        blocks.push_back(manager->Allocate(i % 2 == 0 ? 100 : 6000, &kind, 0));
        ASSERT_NE(blocks.back(), nullptr);
    }
    std::atomic<std::uint32_t> successes{0};
    std::barrier start(2);
    const auto race = [&](std::uint32_t counter) {
        start.arrive_and_wait();
        for (void* block : blocks) {
            std::uint32_t size = 0;
            if (manager->Release(block, &size, counter))
                ++successes;
        }
    };
    std::thread first(race, 1);
    std::thread second(race, 2);
    first.join();
    second.join();
    EXPECT_EQ(successes, kBlocks);

    UsageCounters usage[kCounters];
    PoolStatistics stats;
    manager->GetPoolStatistics(stats, usage);
    EXPECT_EQ(usage[1].releaseCount + usage[2].releaseCount, kBlocks);
    EXPECT_EQ(stats.kindTotals[kPoolFixed].poolCount, 0u);
    EXPECT_EQ(stats.kindTotals[kPoolVariable].poolCount, 0u);
}

// The owner releases each of its blocks at the same moment as another thread does, then serves
// as many again and writes them whole. However the two releases meet (the owner's takes no
// atomic, so both may be told they released the block), no slot is freed twice or served
// twice: the blocks served again never overlap, and what the owner takes in from the other
// thread's releases never frees a block it serves.
TEST_F(RemoteReleaseStress, TheOwnerAndAnotherThreadReleasingOneBlockNeverFreeItTwice) {
    constexpr int kRounds = 400;
    constexpr std::uint32_t kBlocks = 200;
    const auto sizeOf = [](std::uint32_t i) { return i % 4 == 3 ? 6000u : 40u + i % 3 * 16; };
    std::vector<void*> blocks(kBlocks);
    std::vector<std::uint32_t> releases(kBlocks);
    for (int round = 0; round < kRounds; ++round) {
        for (std::uint32_t i = 0; i < kBlocks; ++i) {
            PoolKind kind = 99;
            blocks[i] = manager->Allocate(sizeOf(i), &kind, 0);
            ASSERT_NE(blocks[i], nullptr);
            releases[i] = 0;
        }
        std::atomic<bool> go{false};
        std::thread other([&] {
            while (!go.load(std::memory_order_acquire)) {
            }
            for (std::uint32_t i = 0; i < kBlocks; ++i) {
                std::uint32_t size = 0;
                if (manager->Release(blocks[i], &size, 1))
                    __atomic_fetch_add(&releases[i], 1, __ATOMIC_RELAXED);
            }
        });
        go.store(true, std::memory_order_release);
        for (std::uint32_t i = 0; i < kBlocks; ++i) {
            std::uint32_t size = 0;
            if (manager->Release(blocks[i], &size, 0))
                __atomic_fetch_add(&releases[i], 1, __ATOMIC_RELAXED);
        }
        other.join();
        for (std::uint32_t i = 0; i < kBlocks; ++i)
            ASSERT_GE(releases[i], 1u) << "block " << i << " of round " << round;

        // Served again and written whole, over whatever a list of released blocks held there.
        std::vector<std::pair<unsigned char*, std::uint32_t>> again;
        for (std::uint32_t i = 0; i < kBlocks; ++i) {
            PoolKind kind = 99;
            auto* block = static_cast<unsigned char*>(manager->Allocate(sizeOf(i), &kind, 0));
            ASSERT_NE(block, nullptr);
            std::memset(block, 0x5A, sizeOf(i));
            again.emplace_back(block, sizeOf(i));
        }
        PoolStatistics stats;
        manager->GetPoolStatistics(stats);  // takes the other thread's releases in
        std::sort(again.begin(), again.end());
        for (std::size_t i = 0; i + 1 < again.size(); ++i)
            ASSERT_LE(again[i].first + again[i].second, again[i + 1].first) << "served twice";
        for (const auto& [block, size] : again) {
            PoolKind kind = 99;
            // A slot freed by mistake would be served here, over a block still in use.
            void* probe = manager->Allocate(size, &kind, 0);
            ASSERT_NE(probe, nullptr);
            EXPECT_TRUE(probe < block || probe >= block + size) << "a live block served again";
            std::uint32_t released = 0;
            manager->Release(probe, &released, 0);
            EXPECT_EQ(block[0], 0x5A);
            ASSERT_TRUE(manager->Release(block, &released, 0));
        }
    }
}

}  // namespace
}  // namespace zindle
