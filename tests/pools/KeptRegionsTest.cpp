// Released extra-large regions kept for reuse: which kept region serves a request, the count
// and byte bounds, what the switch changes, and that a reused region is, to everyone who
// looks, a fresh one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ThreadSlot.h"
#include "platform/native.h"
#include "platform/testing.h"
#include "pools/RecordingPoolLog.h"
#include "pools/pool.h"
#include "support/Text.h"

namespace zindle {
namespace {

constexpr std::uint32_t kMegabyte = 1u << 20;

// Every region the pools commit is a real one, counted; `failNext` makes the next commit fail.
std::atomic<int> commits{0};
std::atomic<bool> failNext{false};

void* CountedCommit(std::size_t size) {
    if (failNext.exchange(false))
        return nullptr;
    ++commits;
    return platform::native::CommitRegion(size);
}

std::uint64_t Pages(std::uint32_t size) {
    return KeptRegions::PagesFor(size);
}

platform::Overrides CountingOverrides() {
    platform::Overrides overrides;
    overrides.commitRegion = &CountedCommit;
    return overrides;
}

class KeptRegionsTest : public ::testing::Test {
  protected:
    KeptRegionsTest() {
        commits = 0;
        failNext = false;
    }

    // A pool that keeps its released regions.
    static std::unique_ptr<XLSizePool> KeepingPool() {
        std::unique_ptr<XLSizePool> pool(XLSizePool::Create());
        ReturningRegions none;
        pool->SetKeepsReleasedRegions(true, none);
        return pool;
    }

    static std::vector<void*> KeptAddresses(const XLSizePool& pool) {
        std::vector<void*> addresses;
        for (const KeptRegion& kept : pool.KeptRegionsForTesting().OldestFirst())
            addresses.push_back(kept.address);
        return addresses;
    }

    static void ReleaseAll(XLSizePool& pool, const std::vector<void*>& items) {
        std::uint32_t size = 0;
        for (void* item : items)
            ASSERT_EQ(pool.Release(item, &size), PoolResult::Intact);
    }

    platform::ScopedOverridesForTesting scoped{CountingOverrides()};
};

TEST_F(KeptRegionsTest, AReleasedRegionServesTheNextRequestOfItsPagesWithFreshFigures) {
    auto pool = KeepingPool();
    auto* first = static_cast<unsigned char*>(pool->Allocate(300000));
    ASSERT_NE(first, nullptr);
    std::memset(first, 0xAB, 300000);
    std::uint32_t size = 0;
    ASSERT_EQ(pool->Release(first, &size), PoolResult::Intact);
    EXPECT_EQ(pool->ItemCount(), 0u);
    EXPECT_EQ(pool->TotalRegionSize(), 0u);
    EXPECT_EQ(pool->KeptRegionsForTesting().Count(), 1u);
    EXPECT_EQ(pool->KeptRegionsForTesting().Bytes(), 303104u);

    // 299900 bytes need the same 74 pages.
    void* again = pool->Allocate(299900);
    EXPECT_EQ(again, first);
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(pool->KeptRegionsForTesting().Count(), 0u);
    EXPECT_EQ(pool->TotalRegionSize(), 303104u);
    EXPECT_EQ(pool->TotalBytesUsed(), 299900u);
    EXPECT_EQ(pool->QuerySize(again, &size), PoolResult::Intact);
    EXPECT_EQ(size, 299900u);
    EXPECT_EQ(first[299899], 0xAB) << "a reused region is not cleared";
    ASSERT_EQ(pool->Release(again, &size), PoolResult::Intact);
    EXPECT_EQ(pool->Release(again, &size), PoolResult::NotInPool) << "kept is not live";
}

// While kept, the region is known to a fault handler (a touch of it faults; the preload's
// case shows the report) and its first page, where a host's header lies, still reads; once
// it serves again it is an ordinary region, writable to its end.
TEST_F(KeptRegionsTest, AKeptRegionIsSealedUntilItServesAgain) {
    std::unique_ptr<XLSizePool> pool(XLSizePool::Create());
    ReturningRegions none;
    pool->SetKeepsReleasedRegions(true, none, true);
    auto* block = static_cast<unsigned char*>(pool->Allocate(300000));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xAB, 300000);
    std::uint32_t size = 0;
    ASSERT_EQ(pool->Release(block, &size), PoolResult::Intact);
    void* base = nullptr;
    std::size_t bytes = 0;
    ASSERT_TRUE(KeptRegions::FindSealed(block + 200000, &base, &bytes));
    EXPECT_EQ(base, block);
    EXPECT_EQ(bytes, Pages(300000));
    EXPECT_FALSE(KeptRegions::FindSealed(block + bytes, &base, &bytes));
    EXPECT_EQ(static_cast<volatile unsigned char*>(block)[16], 0xAB);
    // An unsealed table's regions are not a fault handler's business.
    auto unsealed = KeepingPool();
    auto* other = static_cast<unsigned char*>(unsealed->Allocate(300000));
    ASSERT_EQ(unsealed->Release(other, &size), PoolResult::Intact);
    EXPECT_FALSE(KeptRegions::FindSealed(other + 200000, &base, &bytes));

    ASSERT_EQ(pool->Allocate(300000), block);
    EXPECT_FALSE(KeptRegions::FindSealed(block + 200000, &base, &bytes));
    std::memset(block, 0xCD, 300000);
    ASSERT_EQ(pool->Release(block, &size), PoolResult::Intact);
    // Returned to the system: known no more.
    ReturningRegions returning;
    pool->SetKeepsReleasedRegions(false, returning);
    returning.ReturnAll();
    EXPECT_FALSE(KeptRegions::FindSealed(block, &base, &bytes));
}

TEST_F(KeptRegionsTest, WithoutTheSwitchEveryItemIsAFreshMappingReturnedAtOnce) {
    std::unique_ptr<XLSizePool> pool(XLSizePool::Create());
    EXPECT_FALSE(pool->KeepsReleasedRegions());
    std::uint32_t size = 0;
    for (int round = 1; round <= 3; ++round) {
        void* item = pool->Allocate(300000);
        ASSERT_NE(item, nullptr);
        ASSERT_EQ(pool->Release(item, &size), PoolResult::Intact);
        EXPECT_EQ(commits, round);
        EXPECT_EQ(pool->KeptRegionsForTesting().Count(), 0u);
    }
}

// Kept regions of 64, 100 and 150 pages; which one a request takes.
TEST_F(KeptRegionsTest, ARequestTakesTheSmallestKeptRegionThatHoldsItsPages) {
    const bool cuts = platform::kCanRemapRegion;
    struct Case {
        std::uint32_t request;
        int served;  // index into the kept sizes, or -1 for a fresh region
    };
    const std::uint32_t kept[] = {262144, 409600, 614400};
    const Case cases[] = {
        {262144, 0},              // exactly its pages
        {409000, 1},              // 100 pages: the larger region, not the largest
        {300000, cuts ? 1 : -1},  // 74 pages: cut down from 100 where the system can
        {131072, cuts ? 0 : -1},  // 32 pages: twice its pages still serve
        {126976, -1},             // 31 pages: 64 is more than twice
        {700000, -1},             // 171 pages: larger than any kept region
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        auto pool = KeepingPool();
        std::vector<void*> regions;
        for (std::uint32_t size : kept)
            regions.push_back(pool->Allocate(size));
        ReleaseAll(*pool, regions);
        const int before = commits;
        void* item = pool->Allocate(c.request);
        ASSERT_NE(item, nullptr);
        if (c.served >= 0) {
            EXPECT_EQ(item, regions[static_cast<std::size_t>(c.served)]);
            EXPECT_EQ(commits, before);
        } else {
            EXPECT_EQ(commits, before + 1);
        }
        // Served from a kept region or not, the item commits what a fresh one would.
        EXPECT_EQ(pool->ItemsForTesting().back().committedSize, Pages(c.request));
        static_cast<unsigned char*>(item)[c.request - 1] = 1;
    }

    // Among kept regions of one size released by the same caller, the one released last.
    auto pool = KeepingPool();
    std::vector<void*> twins = {pool->Allocate(300000), pool->Allocate(300000)};
    ReleaseAll(*pool, twins);
    EXPECT_EQ(pool->Allocate(300000), twins[1]);
}

TEST_F(KeptRegionsTest, TheOldestGoPastTheCountOrTheBudgetAndNoneLargerThanTheBudget) {
    auto pool = KeepingPool();
    std::vector<void*> regions;
    for (std::uint32_t i = 0; i <= KeptRegions::kCountLimit; ++i)
        regions.push_back(pool->Allocate(300000));
    ReleaseAll(*pool, regions);
    EXPECT_EQ(KeptAddresses(*pool), std::vector<void*>(regions.begin() + 1, regions.end()));

    // Three regions of 12 MB: the budget of 32 MB holds the last two; the 16 small ones and
    // the first of them went in their order of release.
    auto large = KeepingPool();
    std::vector<void*> twelves;
    for (int i = 0; i < 3; ++i)
        twelves.push_back(large->Allocate(12 * kMegabyte));
    ReleaseAll(*large, twelves);
    EXPECT_EQ(KeptAddresses(*large), std::vector<void*>(twelves.begin() + 1, twelves.end()));
    EXPECT_EQ(large->KeptRegionsForTesting().Bytes(), 24u * kMegabyte);
    // One larger than the whole budget is returned at once and pushes nothing out.
    constexpr auto kHuge = static_cast<std::uint32_t>(KeptRegions::kByteBudget + 4096);
    std::vector<void*> huge = {large->Allocate(kHuge)};
    ReleaseAll(*large, huge);
    EXPECT_EQ(KeptAddresses(*large), std::vector<void*>(twelves.begin() + 1, twelves.end()));
    const int before = commits;
    EXPECT_NE(large->Allocate(kHuge), nullptr);
    EXPECT_EQ(commits, before + 1);
}

TEST_F(KeptRegionsTest, TurningItOffOrMemoryRunningShortReturnsWhatIsKept) {
    auto pool = KeepingPool();
    std::vector<void*> regions = {pool->Allocate(300000), pool->Allocate(400000)};
    ReleaseAll(*pool, regions);
    ASSERT_EQ(pool->KeptRegionsForTesting().Count(), 2u);

    // No kept region fits and the system refuses: the kept ones go back and the commit is
    // asked again.
    failNext = true;
    const int before = commits;
    void* item = pool->Allocate(800000);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(commits, before + 1);
    EXPECT_EQ(pool->KeptRegionsForTesting().Count(), 0u);
    // With nothing kept, a refusal is a failure, asked once.
    failNext = true;
    EXPECT_EQ(pool->Allocate(800000), nullptr);
    EXPECT_EQ(commits, before + 1);

    ReleaseAll(*pool, {item});
    ASSERT_EQ(pool->KeptRegionsForTesting().Count(), 1u);
    ReturningRegions returning;
    pool->SetKeepsReleasedRegions(false, returning);
    EXPECT_FALSE(returning.Empty());
    returning.ReturnAll();
    EXPECT_EQ(pool->KeptRegionsForTesting().Count(), 0u);
    EXPECT_FALSE(pool->KeepsReleasedRegions());
    ReleaseAll(*pool, {pool->Allocate(300000)});
    EXPECT_EQ(pool->KeptRegionsForTesting().Count(), 0u);
}

std::string Hex(const void* address) {
    return Format("%08" PRIxPTR, AddressValue(address));
}

// Through the manager: each round's lines and figures are those of a fresh item, at the
// same address, from one mapping; without the switch each round maps anew.
TEST_F(KeptRegionsTest, AReusedItemLogsAndCountsAsAFreshOne) {
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        testing::RecordingPoolLog log;
        PoolManager* manager = PoolManager::Create(&log);
        ASSERT_NE(manager, nullptr);
        manager->SetKeepsReleasedRegions(keep);
        commits = 0;
        void* first = nullptr;
        for (int round = 0; round < 3; ++round) {
            PoolKind kind = 99;
            void* block = manager->Allocate(300000, &kind);
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(kind, kPoolExtraLarge);
            if (round == 0) {
                first = block;
            } else if (keep) {
                EXPECT_EQ(block, first);
            }
            PoolStatistics stats;
            manager->GetPoolStatistics(stats);
            EXPECT_EQ(stats.kindTotals[kPoolExtraLarge].poolCount, 1u);
            EXPECT_EQ(stats.kindTotals[kPoolExtraLarge].regionSize, 303104u);
            EXPECT_EQ(stats.kindTotals[kPoolExtraLarge].bytesUsed, 300000u);
            std::uint32_t size = 0;
            ASSERT_TRUE(manager->Release(block, &size));
            EXPECT_EQ(size, 300000u);
            ASSERT_EQ(log.lines.size(), 2u);
            EXPECT_EQ(log.lines[0], "INFO Allocated XLSize Pool (single item) at address: " +
                                        Hex(block) + ", and size: 300000");
            EXPECT_EQ(log.lines[1], "INFO Released XLSize Pool at address: " + Hex(block));
            log.lines.clear();
        }
        EXPECT_EQ(commits, keep ? 1 : 3);
        EXPECT_EQ(manager->KeptRegionCountForTesting(), keep ? 1u : 0u);
        manager->SetKeepsReleasedRegions(false);
        EXPECT_EQ(manager->KeptRegionCountForTesting(), 0u);
        EXPECT_EQ(manager->XLPoolForTesting()->KeptRegionsForTesting().Bytes(), 0u);
        manager->Destroy();
    }
}

// The list alone, on addresses it never touches while it keeps within its bounds.
TEST(KeptRegionsList, AmongRegionsOfOneSizeTheCallersOwnComesFirstThenTheLastReleased) {
    KeptRegions kept;
    ReturningRegions returning;
    kept.Switch(true, returning);
    const int a = 0, b = 0;
    auto* const base = reinterpret_cast<unsigned char*>(std::uintptr_t{1} << 30);
    void* const regions[] = {base, base + kMegabyte, base + 2 * kMegabyte, base + 3 * kMegabyte};
    kept.KeepOrReturn(regions[0], Pages(300000), &a, returning);
    kept.KeepOrReturn(regions[1], Pages(300000), &b, returning);
    kept.KeepOrReturn(regions[2], Pages(300000), &b, returning);
    kept.KeepOrReturn(regions[3], Pages(262144), &a, returning);
    EXPECT_EQ(kept.Take(300000, &a).address, regions[0]);
    EXPECT_EQ(kept.Take(300000, nullptr).address, regions[2]);
    EXPECT_EQ(kept.Take(300000, &a).address, regions[1]);
    EXPECT_EQ(kept.Take(300000, &a).address, nullptr) << "64 pages do not hold 74";
    EXPECT_EQ(kept.Count(), 1u);
    EXPECT_EQ(kept.Bytes(), 262144u);
    EXPECT_TRUE(returning.Empty());
    const KeptRegion last = kept.Take(262144, &b);
    EXPECT_EQ(last.address, regions[3]);
    EXPECT_EQ(last.keeper, &a);
    EXPECT_EQ(kept.Count(), 0u);
}

// A pool of any kind whose region the system refuses has the kept regions returned first.
TEST_F(KeptRegionsTest, AnyRefusedRegionHasTheKeptOnesReturnedFirst) {
    PoolManager* manager = PoolManager::Create(nullptr);
    ASSERT_NE(manager, nullptr);
    manager->SetKeepsReleasedRegions(true);
    std::uint32_t size = 0;
    for (const std::uint32_t request : {100u, 6000u, 800000u}) {
        SCOPED_TRACE(request);
        PoolKind kind = 99;
        ASSERT_TRUE(manager->Release(manager->Allocate(300000, &kind), &size));
        ASSERT_EQ(manager->KeptRegionCountForTesting(), 1u);
        failNext = true;
        void* block = manager->Allocate(request, &kind);
        EXPECT_NE(block, nullptr);
        EXPECT_EQ(manager->KeptRegionCountForTesting(), 0u);
        EXPECT_TRUE(manager->Release(block, &size));
    }
    manager->Destroy();
}

// A thread keeps its last released region for itself: its next request takes it again without
// the table, and the budget counts it. When keeping stops, the region of a thread that has
// ended goes back at once, and the caller's own with it.
TEST_F(KeptRegionsTest, AThreadsOwnKeptRegionCountsInTheBudgetAndGoesBackWhenKeepingStops) {
    PoolManager* manager = PoolManager::Create(nullptr);
    ASSERT_NE(manager, nullptr);
    manager->SetKeepsReleasedRegions(true);
    const KeptRegions& table = manager->XLPoolForTesting()->KeptRegionsForTesting();
    const auto pair = [&](std::uint32_t size) {
        PoolKind kind = 99;
        void* block = manager->Allocate(size, &kind);
        std::uint32_t released = 0;
        return block != nullptr && manager->Release(block, &released) ? block : nullptr;
    };
    commits = 0;
    void* mine = pair(300000);
    EXPECT_EQ(pair(300000), mine);
    EXPECT_EQ(commits, 1);
    void* theirs = nullptr;
    std::thread([&] { theirs = pair(600000); }).join();
    ASSERT_NE(theirs, nullptr);
    // Where every thread shares one owner, the second region finds its place taken.
    EXPECT_EQ(table.Count(), platform::kHasThreadSlot ? 0u : 1u);
    EXPECT_EQ(manager->KeptRegionCountForTesting(), 2u);
    EXPECT_EQ(table.Bytes(), 303104u + 602112u);
    std::uint64_t inTable = 0;
    for (const KeptRegion& region : table.OldestFirst())
        inTable += region.bytes;
    EXPECT_EQ(manager->KeptCacheBytesForTesting() + inTable, table.Bytes());

    manager->SetKeepsReleasedRegions(false);
    EXPECT_EQ(manager->KeptRegionCountForTesting(), 0u);
    EXPECT_EQ(table.Bytes(), 0u);
    manager->Destroy();
}

// Threads taking and giving back kept regions of two sizes: no region is ever handed to two
// threads at once (each finds its own bytes intact at its release).
TEST_F(KeptRegionsTest, ThreadsNeverShareAKeptRegion) {
    PoolManager* manager = PoolManager::Create(nullptr);
    ASSERT_NE(manager, nullptr);
    manager->SetKeepsReleasedRegions(true);
    std::atomic<int> damaged{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const auto mark = static_cast<unsigned char>(0x10 + t);
            for (int round = 0; round < 500; ++round) {
                const std::uint32_t size = round % 2 == 0 ? 300000 : 50000;
                PoolKind kind = 99;
                auto* block = static_cast<unsigned char*>(manager->Allocate(size, &kind));
                if (block == nullptr) {
                    ++damaged;
                    continue;
                }
                std::memset(block, mark, size);
                std::this_thread::yield();
                if (block[0] != mark || block[size - 1] != mark ||
                    std::count(block, block + size, mark) != static_cast<std::ptrdiff_t>(size)) {
                    ++damaged;
                }
                std::uint32_t released = 0;
                if (!manager->Release(block, &released) || released != size)
                    ++damaged;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(damaged, 0);
    EXPECT_EQ(manager->XLPoolForTesting()->ItemCount(), 0u);
    EXPECT_LE(manager->XLPoolForTesting()->KeptRegionsForTesting().Count(),
              KeptRegions::kCountLimit);
    EXPECT_LE(manager->XLPoolForTesting()->KeptRegionsForTesting().Bytes(),
              KeptRegions::kByteBudget);
    manager->Destroy();
}

}  // namespace
}  // namespace zindle
