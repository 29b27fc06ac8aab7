// The pools of each thread's owner: every rule of the pools holds within an owner as it does
// for a program of one thread, a release from another thread is checked at its call and
// taken in by the owner, and owners outlive their threads without losing a pool.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ThreadSlot.h"
#include "pools/RecordingPoolLog.h"
#include "pools/pool.h"

namespace zindle {
namespace {

using testing::RecordingPoolLog;

constexpr PoolKind kUnset = 99;

// Where the system gives no thread slot, every thread shares one owner.
#define SKIP_WITHOUT_OWNERS_PER_THREAD() \
    if (!platform::kHasThreadSlot)       \
    GTEST_SKIP() << "every thread shares one owner on this target"

// Lines from several threads, one at a time.
class LockedPoolLog final : public PoolLog {
  public:
    void WriteInfoLineV(const char* format, std::va_list arguments) override {
        std::lock_guard<std::mutex> hold(lock);
        inner.WriteInfoLineV(format, arguments);
    }
    void WriteErrorLine(const char* text) override {
        std::lock_guard<std::mutex> hold(lock);
        inner.WriteErrorLine(text);
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<std::string> lines;
        lines.swap(inner.lines);
        return lines;
    }
    std::size_t Count(const std::string& text) {
        std::lock_guard<std::mutex> hold(lock);
        std::size_t count = 0;
        for (const std::string& line : inner.lines)
            count += line.find(text) != std::string::npos ? 1 : 0;
        return count;
    }

  private:
    std::mutex lock;
    RecordingPoolLog inner;
};

class PoolOwnersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        manager = PoolManager::Create(&log, 4);
        ASSERT_NE(manager, nullptr);
    }
    void TearDown() override { manager->Destroy(); }

    void* Allocate(std::uint32_t size, std::uint32_t counter = 0) {
        PoolKind kind = kUnset;
        return manager->Allocate(size, &kind, counter);
    }
    bool Release(void* block, std::uint32_t counter = 0) {
        std::uint32_t size = 0;
        return manager->Release(block, &size, counter);
    }
    template <typename Work>
    void OnThread(Work work) {
        std::thread thread(work);
        thread.join();
    }
    PoolStatistics Statistics(UsageCounters* usage = nullptr) {
        PoolStatistics stats;
        manager->GetPoolStatistics(stats, usage);
        return stats;
    }

    LockedPoolLog log;
    PoolManager* manager = nullptr;
};

// What one thread's workload saw at each step, with nothing in it that depends on where the
// system put a region: the kind, the result, the pool (its place among the owner's pools of
// its kind, oldest first) and the offset in its region, and the lines, addresses masked.
struct StepRecord {
    PoolKind kind = kUnset;
    bool result = false;
    std::uint32_t size = 0;
    int pool = -1;
    std::uintptr_t offset = 0;
    std::vector<std::string> lines;
    bool operator==(const StepRecord&) const = default;
};

class Workload {
  public:
    Workload(PoolManager& manager, LockedPoolLog& log, unsigned seed)
        : manager(manager), log(log), random(seed) {}

    StepRecord Step() {
        StepRecord record;
        const std::uint32_t pick = static_cast<std::uint32_t>(random() % 100);
        if (live.empty() || pick < (live.size() < 600 ? 60u : 40u)) {
            static constexpr std::uint32_t kSizes[] = {0,    16,   17,   48,   100,   240,
                                                       1000, 4080, 5104, 5105, 20000, 49151};
            const std::uint32_t size = kSizes[random() % std::size(kSizes)] + random() % 3;
            void* block = manager.Allocate(size, &record.kind);
            record.result = block != nullptr;
            Locate(block, &record);
            if (block != nullptr)
                live.push_back(block);
        } else if (pick < 92) {
            const std::size_t index = random() % live.size();
            void* block = live[index];
            Locate(block, &record);
            live[index] = live.back();
            live.pop_back();
            if (pick % 10 == 0 && record.pool >= 0)
                static_cast<unsigned char*>(block)[-1] ^= 0x5A;  // a damaged head guard
            record.result = manager.Release(block, &record.size);
        } else if (pick < 96) {
            void* block = live[random() % live.size()];
            record.result = manager.QuerySize(block, &record.size);
        } else {
            // An address inside a live block: refused (with an ERROR line, if pooled).
            auto* inside = static_cast<unsigned char*>(live[random() % live.size()]) + 16;
            record.result = manager.Release(inside, &record.size);
        }
        for (std::string& line : log.Take())
            record.lines.push_back(std::regex_replace(line, std::regex("[0-9a-fA-F]{8,}"), "X"));
        return record;
    }

    void ReleaseAll() {
        std::uint32_t size = 0;
        for (void* block : live)
            manager.Release(block, &size);
        live.clear();
    }

  private:
    template <typename Pool>
    static bool Place(const NoThrowArray<Pool*>& pools, const void* block, StepRecord* record) {
        const auto address = reinterpret_cast<std::uintptr_t>(block);
        for (const Pool* pool : pools) {
            const auto start = reinterpret_cast<std::uintptr_t>(pool->RegionStart());
            if (address < start || address >= start + pool->RegionSize())
                continue;
            int place = 0;
            for (const Pool* other : pools) {
                if (other == pool)
                    break;
                place += other->owner == pool->owner ? 1 : 0;
            }
            record->pool = place;
            record->offset = address - start;
            return true;
        }
        return false;
    }
    void Locate(const void* block, StepRecord* record) const {
        if (!Place(manager.FixedPoolsForTesting(), block, record))
            Place(manager.VariablePoolsForTesting(), block, record);
    }

    PoolManager& manager;
    LockedPoolLog& log;
    std::mt19937 random;
    std::vector<void*> live;
};

std::vector<StepRecord> RunAlone(unsigned seed, int steps) {
    LockedPoolLog log;
    PoolManager* manager = PoolManager::Create(&log);
    std::vector<StepRecord> records;
    std::thread thread([&] {
        Workload workload(*manager, log, seed);
        for (int step = 0; step < steps; ++step)
            records.push_back(workload.Step());
        workload.ReleaseAll();
    });
    thread.join();
    manager->Destroy();
    return records;
}

// Three threads take turns, a step each, on one manager: each sees, step by step, exactly
// what its workload sees on a manager of its own.
TEST(PoolOwnerRules, EachOwnerSeesWhatAThreadAloneSees) {
    SKIP_WITHOUT_OWNERS_PER_THREAD();
    constexpr int kThreads = 3;
    constexpr int kSteps = 6000;
    std::vector<std::vector<StepRecord>> alone;
    for (unsigned seed = 1; seed <= kThreads; ++seed)
        alone.push_back(RunAlone(seed, kSteps));

    LockedPoolLog log;
    PoolManager* manager = PoolManager::Create(&log);
    ASSERT_NE(manager, nullptr);
    std::vector<std::vector<StepRecord>> together(kThreads);
    std::atomic<int> turn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Workload workload(*manager, log, static_cast<unsigned>(t + 1));
            for (int step = 0; step < kSteps; ++step) {
                while (turn.load() % kThreads != t)
                    std::this_thread::yield();
                together[t].push_back(workload.Step());
                turn.fetch_add(1);
            }
            while (turn.load() % kThreads != t)
                std::this_thread::yield();
            workload.ReleaseAll();
            turn.fetch_add(1);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(together[t].size(), alone[t].size());
        for (std::size_t step = 0; step < alone[t].size(); ++step)
            ASSERT_EQ(together[t][step], alone[t][step]) << "thread " << t << " step " << step;
    }
    EXPECT_TRUE(manager->FixedPoolsForTesting().empty());
    EXPECT_TRUE(manager->VariablePoolsForTesting().empty());
    manager->Destroy();
}

TEST_F(PoolOwnersTest, AReleaseFromAnotherThreadIsCheckedAtItsCallAndTakenInByTheOwner) {
    void* intact = Allocate(16, 1);
    void* damaged = Allocate(16, 1);
    void* kept = Allocate(16, 1);
    static_cast<unsigned char*>(damaged)[16] ^= 0x5A;  // the tail guard
    log.Take();

    bool results[3] = {};
    std::vector<std::string> lines;
    OnThread([&] {
        results[0] = Release(intact, 2);
        results[1] = Release(damaged, 2);
        results[2] = Release(intact, 2);  // a second release: the slot is pending
        lines = log.Take();
    });
    EXPECT_TRUE(results[0]);
    EXPECT_FALSE(results[1]);
    EXPECT_FALSE(results[2]);
    const std::string corruption =
        "ERROR Custom Memory Manager (Fixed-Size Pool):  Memory Corruption.";
    EXPECT_EQ(lines, (std::vector<std::string>{corruption, corruption}));

    EXPECT_FALSE(Release(damaged, 1)) << "released already, by the other thread";
    std::uint32_t size = 0;
    EXPECT_FALSE(manager->QuerySize(intact, &size));
    EXPECT_EQ(log.Take(), (std::vector<std::string>{corruption, corruption}));

    // Taken in at the owner's next request: only the kept block is in use.
    UsageCounters usage[4];
    const PoolStatistics stats = Statistics(usage);
    ASSERT_EQ(stats.fixedPoolEntries.size(), 1u);
    EXPECT_EQ(stats.fixedPoolEntries[0].slotsUsed, 1u);
    EXPECT_EQ(stats.fixedPoolEntries[0].bytesUsed, 16u);
    EXPECT_EQ(usage[1].allocationCount, 3u);
    EXPECT_EQ(usage[2].releaseCount, 1u) << "a damaged block is released but not counted";
    EXPECT_EQ(usage[2].bytesReleased, 16u);

    EXPECT_TRUE(Release(kept));
    EXPECT_EQ(log.Count("INFO Released FixedSize Pool"), 1u);
    EXPECT_TRUE(manager->FixedPoolsForTesting().empty());
}

TEST_F(PoolOwnersTest, APoolWhoseLastBlockComesBackFromAnotherThreadGoesAtTheOwnersNextRequest) {
    SKIP_WITHOUT_OWNERS_PER_THREAD();
    void* block = Allocate(100);
    void* other = Allocate(6000);
    OnThread([&] {
        EXPECT_TRUE(Release(block));
        EXPECT_TRUE(Release(other));
    });
    EXPECT_EQ(log.Count("Released"), 0u) << "the owner has not asked since";
    void* large = Allocate(300000);
    EXPECT_EQ(log.Count("INFO Released FixedSize Pool"), 1u);
    EXPECT_EQ(log.Count("INFO Released VariableSize Pool"), 1u);
    EXPECT_TRUE(manager->FixedPoolsForTesting().empty());
    EXPECT_TRUE(manager->VariablePoolsForTesting().empty());
    EXPECT_TRUE(Release(large));
}

// The owner looks at what came back only now and then, but never makes a pool while the
// slots other threads gave back would serve, and never leaves them waiting for long.
TEST_F(PoolOwnersTest, ReleasesFromAnotherThreadServeBeforeANewPoolIsMade) {
    SKIP_WITHOUT_OWNERS_PER_THREAD();
    constexpr std::uint32_t kSlots = kFixedSizeClasses[0].slotCount;
    std::vector<void*> blocks;
    for (std::uint32_t i = 0; i < kSlots; ++i)
        blocks.push_back(Allocate(16));
    ASSERT_EQ(manager->FixedPoolsForTesting().size(), 1u);
    OnThread([&] {
        for (std::uint32_t i = 1; i < kSlots; ++i)
            EXPECT_TRUE(Release(blocks[i]));
    });
    void* again = Allocate(16);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(manager->FixedPoolsForTesting().size(), 1u) << "the full pool's slots came back";
    EXPECT_EQ(log.Count("INFO Allocated FixedSize Pool"), 1u);
    EXPECT_TRUE(Release(again));
    EXPECT_TRUE(Release(blocks[0]));
}

TEST_F(PoolOwnersTest, ReleasesFromAnotherThreadAreTakenInWhileTheOwnerOnlyPairs) {
    SKIP_WITHOUT_OWNERS_PER_THREAD();
    void* keeper = Allocate(16);
    void* block = Allocate(100);
    OnThread([&] { EXPECT_TRUE(Release(block)); });
    // Pairs in a class with an open pool: requests that need nothing from the system.
    for (std::uint32_t i = 0; i < PoolOwner::kTakeInInterval; ++i)
        EXPECT_TRUE(Release(Allocate(16)));
    EXPECT_EQ(log.Count("INFO Released FixedSize Pool"), 1u);
    EXPECT_EQ(manager->FixedPoolsForTesting().size(), 1u);
    EXPECT_TRUE(Release(keeper));
}

TEST_F(PoolOwnersTest, ThePoolsOfAThreadThatEndedStayAndGoWithTheirLastBlock) {
    std::vector<void*> blocks;
    OnThread([&] {
        for (std::uint32_t size : {16u, 16u, 1000u, 6000u})
            blocks.push_back(Allocate(size));
    });
    ASSERT_EQ(manager->FixedPoolsForTesting().size(), 2u);
    ASSERT_EQ(manager->VariablePoolsForTesting().size(), 1u);
    std::uint32_t size = 0;
    ASSERT_TRUE(manager->QuerySize(blocks[2], &size));
    EXPECT_EQ(size, 1000u);
    for (void* block : blocks)
        EXPECT_TRUE(Release(block));
    // The ended thread's owner was borrowed to take each release in at once.
    EXPECT_EQ(log.Count("INFO Released FixedSize Pool"), 2u);
    EXPECT_EQ(log.Count("INFO Released VariableSize Pool"), 1u);
    EXPECT_TRUE(manager->FixedPoolsForTesting().empty());
    EXPECT_TRUE(manager->VariablePoolsForTesting().empty());
}

// 10,000 threads, eight at a time, each leaving a block for the main thread to release: the
// owners of ended threads serve the next ones, so neither owners nor pools pile up.
TEST_F(PoolOwnersTest, TenThousandThreadsReuseTheOwnersOfThoseThatEnded) {
    constexpr int kRounds = 1250;
    constexpr int kAtOnce = 8;
    std::vector<void*> left(kAtOnce);
    std::size_t mostPools = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kAtOnce; ++t) {
            threads.emplace_back([&, t] {
                void* blocks[3] = {Allocate(24), Allocate(700), Allocate(9000)};
                EXPECT_TRUE(Release(blocks[0]));
                EXPECT_TRUE(Release(blocks[2]));
                left[t] = blocks[1];
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        for (void* block : left)
            ASSERT_TRUE(Release(block));
        mostPools = std::max(mostPools, manager->FixedPoolsForTesting().size() +
                                            manager->VariablePoolsForTesting().size());
    }
    EXPECT_LE(manager->OwnerCountForTesting(), 1u + kAtOnce + 4u);
    EXPECT_LE(mostPools, std::size_t{kAtOnce} * 3);
    EXPECT_TRUE(manager->FixedPoolsForTesting().empty());
    EXPECT_TRUE(manager->VariablePoolsForTesting().empty());
}

// More threads than the bound, all at once, each releasing blocks of the next: those past
// the bound share owners, and every count comes out exact.
TEST_F(PoolOwnersTest, ThreadsPastTheBoundShareOwnersAndCountExactly) {
    SKIP_WITHOUT_OWNERS_PER_THREAD();
    const std::uint32_t threadCount = manager->DedicatedOwnerBound() + 12;
    constexpr int kBlocks = 200;
    std::vector<std::vector<void*>> blocks(threadCount);
    std::barrier ready(static_cast<std::ptrdiff_t>(threadCount));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kBlocks; ++i)
                blocks[t].push_back(Allocate(8 + (t * 7 + i) % 3000, 3));
            ready.arrive_and_wait();
            for (void* block : blocks[(t + 1) % threadCount])
                failures += Release(block, 3) ? 0 : 1;
            ready.arrive_and_wait();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(manager->OwnerCountForTesting(), manager->DedicatedOwnerBound() + 4);
    UsageCounters usage[4];
    const PoolStatistics stats = Statistics(usage);
    EXPECT_EQ(usage[3].allocationCount, std::uint64_t{threadCount} * kBlocks);
    EXPECT_EQ(usage[3].releaseCount, usage[3].allocationCount);
    EXPECT_EQ(usage[3].bytesReleased, usage[3].bytesAllocated);
    EXPECT_EQ(stats.kindTotals[kPoolFixed].bytesUsed, 0u);
    EXPECT_EQ(stats.kindTotals[kPoolFixed].poolCount, 0u);
    EXPECT_EQ(stats.kindTotals[kPoolVariable].poolCount, 0u);
}

// Kept, a class's last pool serves each time the class fills again; only a second pool of
// the class still goes when it empties. Not kept, each round makes and destroys one.
TEST_F(PoolOwnersTest, AKeptPoolServesEachTimeItsClassFillsAgain) {
    manager->SetKeepsEmptyPools(true);
    for (int round = 0; round < 100; ++round) {
        EXPECT_TRUE(Release(Allocate(24)));
        EXPECT_TRUE(Release(Allocate(9000)));
    }
    EXPECT_EQ(log.Count("Allocated FixedSize Pool"), 1u);
    EXPECT_EQ(log.Count("Allocated VariableSize Pool"), 1u);
    EXPECT_EQ(log.Count("Released"), 0u);
    std::vector<void*> blocks;
    for (int i = 0; i < 2049; ++i)  // one past the first pool's slots
        blocks.push_back(Allocate(24));
    for (void* block : blocks)
        EXPECT_TRUE(Release(block));
    EXPECT_EQ(log.Count("INFO Released FixedSize Pool"), 1u);
    EXPECT_EQ(manager->FixedPoolsForTesting().size(), 1u);

    manager->SetKeepsEmptyPools(false);
    log.Take();
    void* block = Allocate(24);
    EXPECT_TRUE(Release(block));
    EXPECT_EQ(log.Count("INFO Released FixedSize Pool"), 1u);
}

// Eight threads hand blocks to each other through shared places while they allocate: each
// block comes back exactly once, whole, and nothing is lost.
TEST(PoolManagerThreads, BlocksHandedBetweenThreadsComeBackOnceAndWhole) {
    PoolManager* manager = PoolManager::Create(nullptr, 1);
    ASSERT_NE(manager, nullptr);
    constexpr int kThreads = 8;
    constexpr int kPlaces = 256;
    std::atomic<void*> places[kPlaces] = {};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            for (int round = 0; round < 30000; ++round) {
                const std::uint32_t size =
                    random() % 8 == 0 ? 5105 + random() % 9000 : random() % 600;
                PoolKind kind = kUnset;
                auto* block = static_cast<unsigned char*>(manager->Allocate(size, &kind, 0));
                if (block == nullptr) {
                    failures += 1;
                    continue;
                }
                std::memset(block, static_cast<int>(size & 0xFF), size);
                void* taken = places[random() % kPlaces].exchange(block);
                if (taken == nullptr)
                    continue;
                std::uint32_t known = 0;
                if (!manager->QuerySize(taken, &known) ||
                    (known > 0 &&
                     static_cast<unsigned char*>(taken)[known - 1] != (known & 0xFF)) ||
                    !manager->Release(taken, &known, 0)) {
                    failures += 1;
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    std::uint32_t size = 0;
    for (std::atomic<void*>& place : places) {
        if (void* block = place.exchange(nullptr)) {
            EXPECT_TRUE(manager->Release(block, &size, 0));
        }
    }
    EXPECT_EQ(failures.load(), 0);
    UsageCounters usage[1];
    PoolStatistics stats;
    manager->GetPoolStatistics(stats, usage);
    EXPECT_EQ(usage[0].allocationCount, std::uint64_t{kThreads} * 30000);
    EXPECT_EQ(usage[0].releaseCount, usage[0].allocationCount);
    EXPECT_EQ(usage[0].bytesReleased, usage[0].bytesAllocated);
    EXPECT_EQ(stats.kindTotals[kPoolFixed].poolCount, 0u);
    EXPECT_EQ(stats.kindTotals[kPoolVariable].poolCount, 0u);
    manager->Destroy();
}

}  // namespace
}  // namespace zindle
