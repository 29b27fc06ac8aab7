// The exports' quick ways through the memory manager: each serves or releases exactly as the
// general path would, and leaves everything it cannot do untouched for the general path.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "frontend/MemoryManager.h"
#include "log/MemoryLog.h"
#include "platform/Check.h"
#include "platform/ThreadSlot.h"

namespace zindle {
namespace {

using QuickWay = MemoryManager::QuickWay;

// The pools' quick way serves a thread's own owner, which needs a thread slot, and stands
// aside while the invariant checks run.
#define SKIP_WITHOUT_QUICK_POOLS()                                                            \
    do {                                                                                      \
        if (!platform::kHasThreadSlot)                                                        \
            GTEST_SKIP() << "every thread shares one owner on this target";                   \
        if (kDebugChecks)                                                                     \
            GTEST_SKIP() << "with the invariant checks every request takes the general path"; \
    } while (false)

class Manager {
  public:
    Manager(std::int32_t mode, bool logging) {
        log.AllocationMode = mode;
        log.EnableLogging = logging;
        manager = MemoryManager::Create(log);
    }
    ~Manager() { manager->Destroy(); }
    ContextStats Stats(std::uint32_t context) {
        StatisticsSnapshot snapshot;
        PoolStatistics pools;
        manager->TakeStatistics(snapshot, pools);
        return snapshot.contexts[context];
    }
    std::size_t FixedPools() {
        StatisticsSnapshot snapshot;
        PoolStatistics pools;
        manager->TakeStatistics(snapshot, pools);
        return pools.fixedPoolEntries.size();
    }

    MemoryLog log;
    MemoryManager* manager = nullptr;
};

TEST(QuickWayTest, OnlyTheCustomAndRunTimeMethodsWithoutTheLogHaveOne) {
    struct Case {
        std::int32_t mode;
        bool logging;
        QuickWay way;
    };
    const Case cases[] = {
        {kMethodCustom, false, QuickWay::kPools},
        {kMethodCustom, true, QuickWay::kNone},
        {kMethodCrtHeap, false, QuickWay::kCrtHeap},
        {kMethodCrtHeap, true, QuickWay::kNone},
        {kMethodPrivateHeap, false, QuickWay::kPrivateHeap},
        {kMethodPrivateHeap, true, QuickWay::kNone},
    };
    for (const Case& c : cases) {
        Manager m(c.mode, c.logging);
        ASSERT_NE(m.manager, nullptr);
        EXPECT_EQ(m.manager->Quick(), c.way) << c.mode << " " << c.logging;
    }
}

TEST(QuickWayTest, PoolsServeAndReleaseAsTheGeneralPathDoes) {
    SKIP_WITHOUT_QUICK_POOLS();
    Manager m(kMethodCustom, false);
    MemoryManager& manager = *m.manager;
    // No pool of the class yet: the general path makes it.
    EXPECT_EQ(manager.AllocatePooledQuickly(64, 3), nullptr);
    EXPECT_EQ(m.Stats(3).allocationCount, 0u);
    void* keeper = manager.Allocate(64, 3, 0, nullptr, 0);
    ASSERT_NE(keeper, nullptr);

    void* block = manager.AllocatePooledQuickly(64, 3);
    ASSERT_NE(block, nullptr);
    std::uint32_t size = 0;
    EXPECT_TRUE(manager.QuerySize(block, &size));
    EXPECT_EQ(size, 64u);
    EXPECT_TRUE(manager.ReleasePooledQuickly(block, 3));
    ContextStats stats = m.Stats(3);
    EXPECT_EQ(stats.allocationCount, 2u);
    EXPECT_EQ(stats.bytesAllocated, 128u);
    EXPECT_EQ(stats.releaseCount, 1u);
    EXPECT_EQ(stats.bytesReleased, 64u);

    // Contexts outside the counted ones are counted as unknown memory, as by the general path.
    void* unknown = manager.AllocatePooledQuickly(60, -5);
    ASSERT_NE(unknown, nullptr);
    EXPECT_TRUE(manager.ReleasePooledQuickly(unknown, 500));
    EXPECT_EQ(m.Stats(kUnknownContext).allocationCount, 1u);
    EXPECT_EQ(m.Stats(kUnknownContext).releaseCount, 1u);

    // Zero fill is the general path's.
    m.log.ZeroFillAllocations = true;
    EXPECT_EQ(manager.AllocatePooledQuickly(64, 3), nullptr);
    m.log.ZeroFillAllocations = false;

    // A damaged block is left to the general path, which reports it.
    void* damaged = manager.AllocatePooledQuickly(64, 3);
    ASSERT_NE(damaged, nullptr);
    static_cast<unsigned char*>(damaged)[64] ^= 0xFF;
    EXPECT_FALSE(manager.ReleasePooledQuickly(damaged, 3));
    EXPECT_EQ(m.Stats(3).releaseCount, 1u);
    EXPECT_FALSE(manager.Release(damaged, 3, 0, nullptr, 0));
    // So is a pointer no pool holds, and one released already.
    std::vector<unsigned char> foreign(256, 0);
    EXPECT_FALSE(manager.ReleasePooledQuickly(foreign.data() + 64, 3));
    EXPECT_FALSE(manager.ReleasePooledQuickly(block, 3));

    // The pool's last block goes the general way, which destroys the pool.
    EXPECT_EQ(m.FixedPools(), 1u);
    EXPECT_FALSE(manager.ReleasePooledQuickly(keeper, 3));
    EXPECT_TRUE(manager.Release(keeper, 3, 0, nullptr, 0));
    EXPECT_EQ(m.FixedPools(), 0u);
    // A new pool of the class may lie where the old one was: the quick release does not take
    // the gone pool for it.
    void* again = manager.Allocate(64, 3, 0, nullptr, 0);
    void* second = manager.AllocatePooledQuickly(64, 3);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(manager.ReleasePooledQuickly(second, 3));
    EXPECT_TRUE(manager.Release(again, 3, 0, nullptr, 0));
    EXPECT_EQ(m.FixedPools(), 0u);
    EXPECT_EQ(m.Stats(3).releaseCount, 4u);
}

// The quick release changes no pool's place among the open pools of its class: a block of a
// full pool, whose release opens the pool again, is left to the general path, and the pool
// that had been full serves the next request, as the oldest.
TEST(QuickWayTest, PoolsLeaveTheReleaseThatOpensAFullPoolToTheGeneralPath) {
    SKIP_WITHOUT_QUICK_POOLS();
    Manager m(kMethodCustom, false);
    MemoryManager& manager = *m.manager;
    EXPECT_EQ(manager.AllocatePooledQuickly(0, 3), nullptr);
    constexpr std::uint32_t kSlots = 2048;  // of the 64-byte class
    std::vector<void*> blocks;
    while (blocks.size() < kSlots) {
        blocks.push_back(manager.Allocate(40, 3, 0, nullptr, 0));
        ASSERT_NE(blocks.back(), nullptr) << blocks.size();
    }
    ASSERT_EQ(m.FixedPools(), 1u);

    void* opening = blocks[100];
    EXPECT_FALSE(manager.ReleasePooledQuickly(opening, 3));
    EXPECT_TRUE(manager.Release(opening, 3, 0, nullptr, 0));
    // The open pool serves again, from the slot that came back, and its next release is quick.
    void* again = manager.Allocate(40, 3, 0, nullptr, 0);
    EXPECT_EQ(again, opening);
    EXPECT_EQ(m.FixedPools(), 1u);
    EXPECT_TRUE(manager.Release(blocks[200], 3, 0, nullptr, 0));
    EXPECT_TRUE(manager.ReleasePooledQuickly(again, 3));
    EXPECT_EQ(m.FixedPools(), 1u);
    blocks[100] = nullptr;
    blocks[200] = nullptr;
    for (void* block : blocks) {
        if (block == nullptr)
            continue;
        EXPECT_TRUE(manager.Release(block, 3, 0, nullptr, 0));
    }
    EXPECT_EQ(m.FixedPools(), 0u);
    const ContextStats stats = m.Stats(3);
    EXPECT_EQ(stats.allocationCount, kSlots + 1);
    EXPECT_EQ(stats.releaseCount, kSlots + 1);
    EXPECT_EQ(stats.bytesReleased, stats.bytesAllocated);
}

// Each heap method's way serves, refuses and counts as its general path does, once the
// thread counts in a block of its own: its first request is the general path's, which
// claims that block.
TEST(QuickWayTest, HeapsServeAndRefuseAsTheGeneralPathDoes) {
    struct Way {
        std::int32_t mode;
        void* (MemoryManager::*allocate)(std::uint32_t, ContextId) noexcept;
        bool (MemoryManager::*release)(void*, ContextId) noexcept;
    };
    const Way ways[] = {
        {kMethodCrtHeap, &MemoryManager::AllocateFromCrtHeapQuickly,
         &MemoryManager::ReleaseToCrtHeapQuickly},
        {kMethodPrivateHeap, &MemoryManager::AllocateFromPrivateHeapQuickly,
         &MemoryManager::ReleaseToPrivateHeapQuickly},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.mode);
        Manager m(way.mode, false);
        MemoryManager& manager = *m.manager;
        if (platform::kHasThreadSlot) {
            EXPECT_EQ((manager.*way.allocate)(300, 8), nullptr);
            EXPECT_EQ(m.Stats(8).allocationCount, 0u) << "a refusal counts nothing";
        }
        void* first = manager.Allocate(300, 8, 0, nullptr, 0);
        ASSERT_NE(first, nullptr);
        ASSERT_TRUE(manager.Release(first, 8, 0, nullptr, 0));
        void* block = (manager.*way.allocate)(300, 8);
        ASSERT_NE(block, nullptr);
        std::uint32_t size = 0;
        EXPECT_TRUE(manager.QuerySize(block, &size));
        EXPECT_EQ(size, 300u);
        EXPECT_TRUE((manager.*way.release)(block, 8));
        // A pointer the heap did not hand out, or one released already, is refused and not
        // counted.
        std::vector<unsigned char> foreign(256, 0);
        EXPECT_FALSE((manager.*way.release)(foreign.data() + 64, 8));
        if (way.mode == kMethodPrivateHeap) {
            EXPECT_FALSE((manager.*way.release)(block, 8));
        }
        m.log.ZeroFillAllocations = true;
        EXPECT_EQ((manager.*way.allocate)(300, 8), nullptr);
        EXPECT_EQ((manager.*way.allocate)(0, 8), nullptr);
        const ContextStats stats = m.Stats(8);
        EXPECT_EQ(stats.allocationCount, 2u);
        EXPECT_EQ(stats.bytesAllocated, 600u);
        EXPECT_EQ(stats.releaseCount, 2u);
        EXPECT_EQ(stats.bytesReleased, 0u);
    }
}

}  // namespace
}  // namespace zindle
