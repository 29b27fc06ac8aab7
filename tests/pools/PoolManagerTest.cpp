/*
 * Tests the pool manager through its public calls: which pool kind serves a size, when pools
 * appear and vanish, what Release and QuerySize answer for good, damaged and foreign addresses,
 * and what the statistics add up to. Most tests share a fixture that gives each one a fresh
 * manager wired to a recording log, so a whole sequence of log lines can be compared as one
 * vector. The tests without the fixture create and destroy their own manager, with no log. Many
 * expectations depend on exact slot sizes and slots per pool, so changing a size class or region
 * size in the library means reworking the numbers here.
 */
#include "pools/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing.h"
#include "pools/RecordingPoolLog.h"
#include "support/Text.h"

namespace zindle {
namespace {

using testing::RecordingPoolLog;

// Put into a kind variable before a call, so that a test can tell whether Allocate wrote to it or
// left it alone.
constexpr PoolKind kUnset = 99;

// Renders an address as the expected log lines spell it: lower-case hex, padded with zeros to at
// least eight digits. A null address gives 00000000, and a longer address is not cut.
std::string Hex(const void* address) {
    return Format("%08" PRIxPTR, AddressValue(address));
}

// Owns the log and the manager that writes to it. The manager is destroyed in TearDown, while the
// log member is still alive, so lines written during destruction have somewhere to go.
class PoolManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        manager = PoolManager::Create(&log);
        ASSERT_NE(manager, nullptr);
    }
    void TearDown() override { manager->Destroy(); }

    // Lets a test leave out the kind: the manager is then handed a throwaway variable instead of a
    // null pointer.
    void* Allocate(std::uint32_t size, PoolKind* kind = nullptr) {
        PoolKind ignored = kUnset;
        return manager->Allocate(size, kind != nullptr ? kind : &ignored);
    }

    RecordingPoolLog log;
    PoolManager* manager = nullptr;
};

// Checks the routing function and a real allocation against the same table, so the two cannot
// drift apart unnoticed.
TEST_F(PoolManagerTest, RoutesEachBandBoundaryToItsKind) {
    struct Case {
        std::uint32_t size;
        PoolKind kind;
    };
    // Sizes stand on both sides of each band edge. Fixed ends at 5104; above that, variable and
    // extra large alternate. The extra large bands end on multiples of 65536: 65536 is still extra
    // large, while 65537 falls back to variable until 106496. From 262144 on, the tested sizes
    // stay extra large.
    const Case cases[] = {
        {0, kPoolFixed},
        {5104, kPoolFixed},
        {5105, kPoolVariable},
        {49151, kPoolVariable},
        {49152, kPoolExtraLarge},
        {65535, kPoolExtraLarge},
        {65536, kPoolExtraLarge},
        {65537, kPoolVariable},
        {106495, kPoolVariable},
        {106496, kPoolExtraLarge},
        {131072, kPoolExtraLarge},
        {131073, kPoolVariable},
        {163839, kPoolVariable},
        {163840, kPoolExtraLarge},
        {196608, kPoolExtraLarge},
        {196609, kPoolVariable},
        {262143, kPoolVariable},
        {262144, kPoolExtraLarge},
        {1000000, kPoolExtraLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(RoutePoolKind(c.size), c.kind);
        PoolKind kind = kUnset;
        void* block = Allocate(c.size, &kind);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(kind, c.kind);
        std::uint32_t size = 0;
        EXPECT_TRUE(manager->Release(block, &size));
        // Release reports the size that was asked for, not the slot or region it was rounded up
        // to. A request for 0 bytes gets a real block and reports 0.
        EXPECT_EQ(size, c.size);
    }
}

// A fixed pool is created by the first request of its class and given up when its last block is
// released. The second round shows that the manager can start over from no pools.
TEST_F(PoolManagerTest, FixedPoolComesAndGoesWithItsOnlyBlock) {
    for (int round = 0; round < 2; ++round) {
        log.lines.clear();
        void* block = Allocate(3000);
        ASSERT_EQ(manager->FixedPoolsForTesting().size(), 1u);
        const FixedSizePool* pool = manager->FixedPoolsForTesting()[0];
        // The first block starts eight bytes into the region, because each slot keeps bytes of its
        // own in front of what the caller gets.
        EXPECT_EQ(block, pool->RegionStart() + 8);
        std::uint32_t size = 0;
        ASSERT_TRUE(manager->Release(block, &size));
        EXPECT_EQ(size, 3000u);
        EXPECT_TRUE(manager->FixedPoolsForTesting().empty());
        // Only the value of the pool pointer is used here; the pool is already gone and must not
        // be read. A request of 3000 lands in 4096-byte slots, and 4194304 / 4096 makes 1024 of
        // them.
        EXPECT_EQ(log.lines, (std::vector<std::string>{
                                 "INFO Allocated FixedSize Pool at address: " + Hex(pool) +
                                     ", pool size: 4194304, and slot size=4096",
                                 "INFO Released FixedSize Pool at address: " + Hex(pool)}));
    }
}

TEST_F(PoolManagerTest, VariablePoolComesAndGoesWithItsOnlyBlock) {
    void* block = Allocate(6000);
    ASSERT_EQ(manager->VariablePoolsForTesting().size(), 1u);
    const VariableSizePool* pool = manager->VariablePoolsForTesting()[0];
    EXPECT_EQ(block, pool->RegionStart() + 8);
    std::uint32_t size = 0;
    ASSERT_TRUE(manager->Release(block, &size));
    EXPECT_EQ(size, 6000u);
    EXPECT_TRUE(manager->VariablePoolsForTesting().empty());
    // The wording differs slightly from the fixed pool's line (no "and", a colon instead of an
    // equals sign). Lines are compared whole, so such details count.
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "INFO Allocated VariableSize Pool at address: " + Hex(pool) +
                                 ", pool size: 4194304, slot size: 1024",
                             "INFO Released VariableSize Pool at address: " + Hex(pool)}));
}

TEST_F(PoolManagerTest, ExtraLargeItemsWriteALineEachWay) {
    void* block = Allocate(50000);
    ASSERT_NE(block, nullptr);
    std::uint32_t size = 0;
    EXPECT_TRUE(manager->QuerySize(block, &size));
    EXPECT_EQ(size, 50000u);
    ASSERT_TRUE(manager->Release(block, &size));
    // Two lines in all: the successful query in between wrote none. The address logged is the
    // block itself, as an extra large item has no offset in front of it.
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{"INFO Allocated XLSize Pool (single item) at address: " +
                                            Hex(block) + ", and size: 50000",
                                        "INFO Released XLSize Pool at address: " + Hex(block)}));
}

TEST_F(PoolManagerTest, OlderPoolOfAClassServesUntilFull) {
    std::vector<void*> blocks;
    // A pool of this class has 2048 slots, so the last of the 2049 requests finds the first pool
    // full and opens a second one.
    for (int i = 0; i < 2049; ++i)
        blocks.push_back(Allocate(10));
    ASSERT_EQ(manager->FixedPoolsForTesting().size(), 2u);
    const FixedSizePool* older = manager->FixedPoolsForTesting()[0];
    const FixedSizePool* newer = manager->FixedPoolsForTesting()[1];
    // The list keeps pools in order of creation: the overflowing block is the first slot of the
    // pool at index 1.
    EXPECT_EQ(blocks.back(), newer->RegionStart() + 8);
    // Another class does not join the queue of this one.
    void* other = Allocate(20);
    ASSERT_EQ(manager->FixedPoolsForTesting().size(), 3u);

    std::uint32_t size = 0;
    ASSERT_TRUE(manager->Release(blocks[100], &size));
    // Both pools now have room, and the older one is asked first, so the slot just freed is handed
    // out again.
    void* again = Allocate(10);
    EXPECT_EQ(again, blocks[100]) << "the older pool has a free slot again";
    void* next = Allocate(10);
    // The older pool is full once more, so this request goes to the newer one. Its slot 0 holds
    // the 2049th block, and slot 1 starts 32 bytes further on, plus the 8 bytes in front of the
    // block.
    EXPECT_EQ(next, newer->RegionStart() + 32 + 8);
    EXPECT_EQ(older->SlotsUsed(), 2048u);
    for (void* block : {again, next, other})
        EXPECT_TRUE(manager->Release(block, &size));
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        // Block 100 was handed out again as "again" and released above; releasing it here would be
        // a second release.
        if (i != 100) {
            EXPECT_TRUE(manager->Release(blocks[i], &size));
        }
    }
    EXPECT_TRUE(manager->FixedPoolsForTesting().empty());
}

TEST_F(PoolManagerTest, AddressNoPoolHoldsFailsReleaseSilentlyButQueryLoudly) {
    void* fixedBlock = Allocate(100);
    void* xlBlock = Allocate(300000);
    log.lines.clear();
    int local = 0;
    // An address within a live extra large item does not count as that item; only the start
    // address identifies it.
    unsigned char* inside = static_cast<unsigned char*>(xlBlock) + 16;
    for (void* stray : {static_cast<void*>(&local), static_cast<void*>(inside)}) {
        std::uint32_t size = 77;
        EXPECT_FALSE(manager->Release(stray, &size));
        EXPECT_TRUE(log.lines.empty());
        EXPECT_FALSE(manager->QuerySize(stray, &size));
        // A failed lookup leaves the caller's size as it was, for Release and QuerySize alike.
        EXPECT_EQ(size, 77u);
        // The one line comes from the query, and it names the extra large pool even for an address
        // on the stack that belongs to no pool.
        EXPECT_EQ(log.lines, (std::vector<std::string>{
                                 "ERROR Custom Memory Manager (XL Pool): Memory Corruption."}));
        log.lines.clear();
    }
    std::uint32_t size = 0;
    EXPECT_TRUE(manager->Release(fixedBlock, &size));
    EXPECT_TRUE(manager->Release(xlBlock, &size));
}

// Damage in front of or behind a block is found by query and release; the block is released
// and its pool kept, even empty, and serves again.
TEST_F(PoolManagerTest, DamagedGuardsAreReportedAndThePoolKept) {
    struct Case {
        std::uint32_t size;
        bool damageHead;
        const char* line;
    };
    const Case cases[] = {
        {40, true, "ERROR Custom Memory Manager (Fixed-Size Pool):  Memory Corruption."},
        {40, false, "ERROR Custom Memory Manager (Fixed-Size Pool):  Memory Corruption."},
        {7000, true, "ERROR Custom Memory Manager (Vari-Size Pool): Memory Corruption."},
        {7000, false, "ERROR Custom Memory Manager (Vari-Size Pool): Memory Corruption."},
    };
    for (const Case& c : cases) {
        // Gives each case its own trace number: 81 and 80 for size 40 with head and tail damage,
        // 14001 and 14000 for size 7000.
        SCOPED_TRACE(c.size * 2 + c.damageHead);
        auto* block = static_cast<unsigned char*>(Allocate(c.size));
        const std::size_t pools =
            manager->FixedPoolsForTesting().size() + manager->VariablePoolsForTesting().size();
        if (c.damageHead) {
            // The byte just before the block belongs to the guard in front. Flipping all its bits
            // is certain to change it, whatever value it held.
            block[-1] ^= 0xFF;
        } else {
            // The rear guard begins right after the requested size, not at the end of the slot, so
            // an overrun by a single byte is noticed.
            block[c.size] ^= 0xFF;
        }
        log.lines.clear();
        std::uint32_t size = 0;
        EXPECT_FALSE(manager->QuerySize(block, &size));
        // Unlike a stray address, a damaged block is still recognised: the answer is false, but
        // its size is filled in.
        EXPECT_EQ(size, c.size);
        size = 0;
        EXPECT_FALSE(manager->Release(block, &size));
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(log.lines, (std::vector<std::string>{c.line, c.line}));
        // The block was the only one in its pool, which would normally end the pool. Damage keeps
        // it in the list.
        EXPECT_EQ(
            manager->FixedPoolsForTesting().size() + manager->VariablePoolsForTesting().size(),
            pools);
        // The slot is free again: the next request of the class takes it.
        log.lines.clear();
        void* again = Allocate(c.size);
        EXPECT_EQ(again, block);
        EXPECT_TRUE(log.lines.empty());
        // Handing the slot out again renewed its guards, so this release succeeds and the now
        // empty pool goes. The next case therefore starts without pools.
        EXPECT_TRUE(manager->Release(again, &size));
    }
    EXPECT_TRUE(manager->FixedPoolsForTesting().empty());
    EXPECT_TRUE(manager->VariablePoolsForTesting().empty());
}

TEST_F(PoolManagerTest, SecondReleaseAndInteriorPointersAreCorruptionAndChangeNothing) {
    auto* first = static_cast<unsigned char*>(Allocate(100));
    auto* second = static_cast<unsigned char*>(Allocate(100));
    auto* variable = static_cast<unsigned char*>(Allocate(9000));
    std::uint32_t size = 0;
    // The second block keeps the fixed pool alive, so the calls below meet a free slot in a living
    // pool, not an address that no pool holds.
    ASSERT_TRUE(manager->Release(first, &size));
    log.lines.clear();
    size = 55;
    EXPECT_FALSE(manager->Release(first, &size));
    EXPECT_FALSE(manager->QuerySize(first, &size));
    EXPECT_FALSE(manager->Release(second + 1, &size));
    // The block of 9000 bytes spans nine slots of 1024, so this address is on a slot step but
    // inside the block. Only the block's own start is accepted.
    EXPECT_FALSE(manager->Release(variable + 1024, &size));
    EXPECT_EQ(size, 55u);
    const std::string fixedLine =
        "ERROR Custom Memory Manager (Fixed-Size Pool):  Memory Corruption.";
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{fixedLine, fixedLine, fixedLine,
                                        "ERROR Custom Memory Manager (Vari-Size Pool): Memory "
                                        "Corruption."}));
    // The refused calls freed nothing: one fixed slot is still in use, and all nine variable
    // slots.
    EXPECT_EQ(manager->FixedPoolsForTesting()[0]->SlotsUsed(), 1u);
    EXPECT_EQ(manager->VariablePoolsForTesting()[0]->SlotsUsed(), 9u);
    EXPECT_TRUE(manager->Release(second, &size));
    EXPECT_TRUE(manager->Release(variable, &size));
}

TEST_F(PoolManagerTest, StatisticsSumEveryPoolInListOrder) {
    PoolStatistics empty;
    manager->GetPoolStatistics(empty);
    for (int k = 0; k < kPoolKindCount; ++k) {
        // Totals carry their kind even when no pool exists, so a reader can rely on the index and
        // the kind field agreeing.
        EXPECT_EQ(empty.kindTotals[k].kind, static_cast<PoolKind>(k));
        EXPECT_EQ(empty.kindTotals[k].poolCount, 0u);
        EXPECT_EQ(empty.kindTotals[k].regionSize, 0u);
    }
    EXPECT_TRUE(empty.fixedPoolEntries.empty());
    EXPECT_TRUE(empty.variablePoolEntries.empty());

    std::vector<void*> blocks = {Allocate(20),   Allocate(20),    Allocate(2000),
                                 Allocate(6000), Allocate(50000), Allocate(65536)};
    PoolStatistics stats;
    manager->GetPoolStatistics(stats);
    EXPECT_EQ(stats.kindTotals[kPoolFixed].poolCount, 2u);
    // One pool of 64-byte slots (2048 of them) for the two blocks of 20, and one of 2048-byte
    // slots (1024 of them) for the block of 2000.
    EXPECT_EQ(stats.kindTotals[kPoolFixed].regionSize, 131072u + 2097152u);
    // Used bytes count what callers asked for: 20 + 20 + 2000, without guards or the unused rest
    // of a slot.
    EXPECT_EQ(stats.kindTotals[kPoolFixed].bytesUsed, 2040u);
    // Slots are not summed per kind, since their size differs between pools; the count is found in
    // the pool's own entry. In return, an entry leaves poolCount at 0.
    EXPECT_EQ(stats.kindTotals[kPoolFixed].slotsUsed, 0u);
    EXPECT_EQ(stats.kindTotals[kPoolVariable].poolCount, 1u);
    EXPECT_EQ(stats.kindTotals[kPoolVariable].regionSize, 4194304u);
    EXPECT_EQ(stats.kindTotals[kPoolVariable].bytesUsed, 6000u);
    EXPECT_EQ(stats.kindTotals[kPoolExtraLarge].poolCount, 2u);
    // The region of 50000 bytes is rounded up to 53248, which is 13 times 4096; 65536 is already a
    // multiple and stays as it is.
    EXPECT_EQ(stats.kindTotals[kPoolExtraLarge].regionSize, 53248u + 65536u);
    EXPECT_EQ(stats.kindTotals[kPoolExtraLarge].bytesUsed, 115536u);
    ASSERT_EQ(stats.fixedPoolEntries.size(), 2u);
    const PoolStatEntry& small = stats.fixedPoolEntries[0];
    EXPECT_EQ(small.kind, kPoolFixed);
    EXPECT_EQ(small.poolCount, 0u);
    EXPECT_EQ(small.regionSize, 131072u);
    EXPECT_EQ(small.bytesUsed, 40u);
    EXPECT_EQ(small.slotsUsed, 2u);
    EXPECT_EQ(small.slotSize, 64u);
    EXPECT_EQ(stats.fixedPoolEntries[1].slotSize, 2048u);
    ASSERT_EQ(stats.variablePoolEntries.size(), 1u);
    EXPECT_EQ(stats.variablePoolEntries[0].kind, kPoolVariable);
    // 6000 bytes need six slots of 1024, which is 6144 bytes.
    EXPECT_EQ(stats.variablePoolEntries[0].slotsUsed, 6u);
    EXPECT_EQ(stats.variablePoolEntries[0].slotSize, 1024u);
    std::uint32_t size = 0;
    for (void* block : blocks)
        EXPECT_TRUE(manager->Release(block, &size));
}

TEST(PoolManagerWithoutLog, WritesNoLinesAndStillWorks) {
    PoolManager* manager = PoolManager::Create(nullptr);
    ASSERT_NE(manager, nullptr);
    PoolKind kind = kUnset;
    void* block = manager->Allocate(100, &kind);
    ASSERT_NE(block, nullptr);
    std::uint32_t size = 0;
    // An address on the stack makes the query fail, which would write an error line if there were
    // a log. With a null log the answer is still a plain false.
    EXPECT_FALSE(manager->QuerySize(&kind, &size));
    EXPECT_TRUE(manager->Release(block, &size));
    manager->Destroy();
}

// With no region to be had, no pool can be created: null, no line, and the kind left alone
// unless a pool of the kind existed and was asked.
TEST_F(PoolManagerTest, RegionsThatCannotBeCommittedFailCleanly) {
    // Taken before regions start to fail, so that the class of 100 has one working pool while the
    // other classes have none.
    void* held = Allocate(100);
    platform::Overrides overrides;
    overrides.commitRegion = [](std::size_t) -> void* { return nullptr; };
    platform::ScopedOverridesForTesting scoped(overrides);
    log.lines.clear();

    PoolKind kind = kUnset;
    EXPECT_EQ(Allocate(3000, &kind), nullptr);
    EXPECT_EQ(kind, kUnset);
    EXPECT_EQ(Allocate(6000, &kind), nullptr);
    EXPECT_EQ(kind, kUnset);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(FixedSizePool::Create(FixedSizePool::SizeClassIndex(100)), nullptr);
    EXPECT_EQ(VariableSizePool::Create(), nullptr);

    std::vector<void*> blocks;
    // Starts at 1 because "held" already occupies one of the 2048 slots. The existing pool goes on
    // serving, as its region was committed earlier.
    for (int i = 1; i < 2048; ++i)
        blocks.push_back(Allocate(100));
    EXPECT_EQ(Allocate(100, &kind), nullptr) << "the only pool is full";
    // The pool of this class was asked and was full, so the kind is set although the result is
    // null.
    EXPECT_EQ(kind, kPoolFixed);

    EXPECT_EQ(Allocate(50000, &kind), nullptr);
    EXPECT_EQ(kind, kPoolExtraLarge);
    // The extra large path writes its line and sets the kind even when the region fails, so the
    // null address appears in the log.
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "INFO Allocated XLSize Pool (single item) at address: 00000000, "
                             "and size: 50000"}));
    std::uint32_t size = 0;
    for (void* block : blocks)
        EXPECT_TRUE(manager->Release(block, &size));
    EXPECT_TRUE(manager->Release(held, &size));
}

// Each shard counts the requests it serves; the sums add up whichever shards served.
TEST(PoolManagerCounters, SumTheRequestsOfEverySlotOverAllKinds) {
    PoolManager* manager = PoolManager::Create(nullptr, 3);
    ASSERT_NE(manager, nullptr);
    PoolKind kind = kUnset;
    std::vector<void*> blocks;
    // Covers all three kinds under slot 1: 20 and 3000 are fixed, 6000 and 70000 variable, 300000
    // extra large.
    for (std::uint32_t size : {20u, 3000u, 6000u, 70000u, 300000u})
        blocks.push_back(manager->Allocate(size, &kind, 1));
    blocks.push_back(manager->Allocate(100, &kind, 2));
    blocks.push_back(manager->Allocate(100, &kind));  // counted nowhere
    std::uint32_t size = 0;
    // The first four blocks were allocated under slot 1 but are released under slot 2. A release
    // is counted where it is made, so one slot's releases can exceed its allocations.
    for (std::size_t i = 0; i < 4; ++i)
        ASSERT_TRUE(manager->Release(blocks[i], &size, 2));
    EXPECT_FALSE(manager->Release(blocks[0], &size, 2)) << "a second release is not counted";

    // One element for each of the three slots the manager was created with.
    UsageCounters usage[3];
    PoolStatistics stats;
    manager->GetPoolStatistics(stats, usage);
    // Slot 0 stays at zero, which shows that the request made without a slot was not booked there
    // by default.
    EXPECT_EQ(usage[0].allocationCount + usage[0].releaseCount, 0u);
    EXPECT_EQ(usage[1].allocationCount, 5u);
    EXPECT_EQ(usage[1].bytesAllocated, 20u + 3000u + 6000u + 70000u + 300000u);
    EXPECT_EQ(usage[1].releaseCount, 0u);
    EXPECT_EQ(usage[2].allocationCount, 1u);
    EXPECT_EQ(usage[2].bytesAllocated, 100u);
    EXPECT_EQ(usage[2].releaseCount, 4u);
    EXPECT_EQ(usage[2].bytesReleased, 20u + 3000u + 6000u + 70000u);
    for (std::size_t i = 4; i < blocks.size(); ++i)
        EXPECT_TRUE(manager->Release(blocks[i], &size));
    manager->Destroy();
}

// One thread keeps creating and destroying a pool of one class while others release and
// query addresses inside it that it never handed out to them: every such call answers false,
// and none reaches a pool that is gone.
TEST(PoolManagerThreads, StrayAddressesMeetPoolsThatComeAndGo) {
    PoolManager* manager = PoolManager::Create(nullptr);
    ASSERT_NE(manager, nullptr);
    std::atomic<std::uintptr_t> lastBlock{0};
    std::atomic<bool> done{false};
    std::atomic<long> accepted{0};
    std::vector<std::thread> strays;
    for (int t = 0; t < 3; ++t) {
        strays.emplace_back([&, t] {
            std::uint32_t size = 0;
            while (!done.load(std::memory_order_relaxed)) {
                // Relaxed order is enough: only the number is used to compute an address, and
                // nothing is read through it.
                const std::uintptr_t seen = lastBlock.load(std::memory_order_relaxed);
                if (seen == 0)
                    continue;
                // A free slot or a point between slots, in or just after the pool's region.
                auto* stray = reinterpret_cast<void*>(seen + 64 * (1 + t) + (t == 2 ? 5 : 0));
                // Threads 0 and 1 aim at the starts of the second and third slots, 64 and 128
                // bytes on; thread 2 aims 197 bytes on, which is no slot start. Only one block is
                // live at a time, in the first slot, so an accepted call would be wrong.
                if (t == 1 ? manager->QuerySize(stray, &size) : manager->Release(stray, &size))
                    accepted.fetch_add(1);
            }
        });
    }
    std::uint32_t size = 0;
    for (int round = 0; round < 5000; ++round) {
        PoolKind kind = kUnset;
        void* block = manager->Allocate(40, &kind);
        ASSERT_NE(block, nullptr);
        lastBlock.store(reinterpret_cast<std::uintptr_t>(block), std::memory_order_relaxed);
        // As the only block of its pool, each release also ends the pool, so 5000 rounds give the
        // other threads many chances to arrive while it is going away.
        ASSERT_TRUE(manager->Release(block, &size));
        ASSERT_EQ(size, 40u);
    }
    // The threads must have stopped and been joined before the pool list is read and the manager
    // destroyed, because they call into it until they see this flag.
    done = true;
    for (std::thread& stray : strays)
        stray.join();
    EXPECT_EQ(accepted.load(), 0);
    EXPECT_TRUE(manager->FixedPoolsForTesting().empty());
    manager->Destroy();
}

}  // namespace
}  // namespace zindle
