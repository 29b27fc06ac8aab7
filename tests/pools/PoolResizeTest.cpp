/*
 * Exercises resizing of pool blocks in place or by remap through a PoolManager, and the address
 * query that shares its bookkeeping. The fixture creates a manager per test, fills blocks with a
 * checkable pattern and returns the sizes a resize reports. A table of cases drives the main test,
 * which compares address, statistics, contents and pool soundness before and after, then releases
 * everything so that the next case starts from zero bytes used. The remaining tests set up
 * particular layouts: a shrunk run, a partly taken free run, damaged or released blocks, and an
 * extra-large item that may move.
 */
#include "pools/pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "pools/PoolInvariants.h"
#include "pools/RecordingPoolLog.h"

namespace zindle {
namespace {

using testing::RecordingPoolLog;

// Passed with each allocation and resize; Usage() reads the same index back as usage[0], so the
// two have to agree.
constexpr std::uint32_t kSlot = 0;

// A block filled with a pattern its size decides, so that a resize that loses or moves the
// caller's bytes wrongly is seen.
void Fill(void* block, std::uint32_t size) {
    auto* bytes = static_cast<unsigned char*>(block);
    for (std::uint32_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(i * 7 + 3);
}

bool Filled(const void* block, std::uint32_t size) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    for (std::uint32_t i = 0; i < size; ++i) {
        if (bytes[i] != static_cast<unsigned char>(i * 7 + 3))
            return false;
    }
    return true;
}

// Whether the system can resize a region (Windows cannot: extra-large items then move).
bool SystemRemaps() {
    void* region = platform::CommitRegion(4096);
    void* grown = platform::RemapRegion(region, 4096, 8192);
    // A failed remap leaves the first region in place at its old size, so the address and the size
    // passed here must be chosen together.
    platform::ReleaseRegion(grown != nullptr ? grown : region, grown != nullptr ? 8192 : 4096);
    return grown != nullptr;
}

// The manager is handed a pointer to `log`, so the log has to outlive it: TearDown() destroys the
// manager while the fixture's members still exist.
class PoolResizeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        manager = PoolManager::Create(&log, 1);
        ASSERT_NE(manager, nullptr);
    }
    void TearDown() override { manager->Destroy(); }

    void* Allocate(std::uint32_t size) {
        PoolKind kind = 0;
        void* block = manager->Allocate(size, &kind, kSlot);
        if (block != nullptr)
            Fill(block, size);
        return block;
    }

    // Null when refused; `*newSize` gets the size it came to.
    void* Resize(void* block, std::uint32_t least, std::uint32_t most = 0,
                 std::uint32_t* oldSize = nullptr, std::uint32_t* newSize = nullptr) {
        // The structure carries values both ways: `least` and `most` go in, and `oldSize` and
        // `newSize` are read back after the call. A `most` of 0 asks for exactly `least`.
        ResizeSizes sizes;
        sizes.least = least;
        sizes.most = most;
        void* resized = manager->Resize(block, sizes, kSlot);
        if (oldSize != nullptr)
            *oldSize = sizes.oldSize;
        if (newSize != nullptr)
            *newSize = sizes.newSize;
        return resized;
    }

    std::uint64_t BytesUsed() {
        PoolStatistics stats;
        manager->GetPoolStatistics(stats);
        std::uint64_t used = 0;
        for (const PoolStatEntry& total : stats.kindTotals)
            used += total.bytesUsed;
        return used;
    }

    UsageCounters Usage() {
        UsageCounters usage[1];
        PoolStatistics stats;
        manager->GetPoolStatistics(stats, usage);
        return usage[0];
    }

    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test. Creating or dropping a pool writes INFO lines, which must not count.
    std::size_t ErrorLines() const {
        std::size_t count = 0;
        for (const std::string& line : log.lines)
            count += line.rfind("ERROR ", 0) == 0 ? 1 : 0;
        return count;
    }

    RecordingPoolLog log;
    PoolManager* manager = nullptr;
};

// Remapped: any address where the system remaps, refused where it cannot.
enum class Expect { SameAddress, AnyAddress, Remapped, Refused };

// Each case: a block of `size`, optionally a neighbour allocated right after it, then a
// resize to at least `newSize` and at most `most` (0: exactly `newSize`), which comes to
// `comesTo` bytes (0: `newSize`).
struct ResizeCase {
    const char* name;
    std::uint32_t size;
    bool neighbour;
    std::uint32_t newSize;
    Expect expect;
    std::uint32_t most = 0;
    std::uint32_t comesTo = 0;
};

// The limits follow from 16 guard bytes per block. A fixed block of 100 shares its class with
// sizes 49 to 112, so 48 and 113 are refused. A variable block of 6000 needs 6016 bytes, hence 6
// slots of 1024; their 6144 bytes leave at most 6128 for the caller, which admits 6100 but not
// 8000 beside a neighbour. An extra-large item of 300000 fills 74 pages of 4096, or 303104 bytes,
// so 300001 fits without a remap.
const ResizeCase kResizeCases[] = {
    {"fixed grows within its slot", 100, true, 112, Expect::SameAddress},
    {"fixed shrinks within its class", 100, true, 49, Expect::SameAddress},
    {"fixed refuses the next class", 100, false, 113, Expect::Refused},
    {"fixed refuses a smaller class", 100, false, 48, Expect::Refused},
    {"variable grows into free slots after it", 6000, false, 40000, Expect::SameAddress},
    {"variable shrinks and frees its tail", 40000, true, 6000, Expect::SameAddress},
    {"variable grows within its last slot", 6000, true, 6100, Expect::SameAddress},
    {"variable refuses a neighbour in the way", 6000, true, 8000, Expect::Refused},
    {"variable refuses a size of another kind", 6000, false, 49152, Expect::Refused},
    {"variable refuses a fixed-size size", 6000, false, 5000, Expect::Refused},
    {"extra-large grows by remap", 300000, true, 3000000, Expect::Remapped},
    {"extra-large shrinks by remap", 3000000, true, 262144, Expect::Remapped},
    {"extra-large grows within its pages", 300000, false, 300001, Expect::SameAddress},
    {"extra-large refuses a variable-size size", 300000, false, 100000, Expect::Refused},
    {"fixed takes room up to its class's largest", 100, true, 101, Expect::SameAddress, 500, 112},
    {"variable takes the free run's room up to most", 6000, false, 7000, Expect::SameAddress, 30000,
     30000},
    {"variable beside a neighbour takes its own run's room", 6000, true, 6100, Expect::SameAddress,
     9000, 6 * 1024 - 16},
    {"variable takes no room of another kind", 6000, false, 7000, Expect::SameAddress, 50000, 7000},
    {"extra-large takes room up to most", 300000, false, 300001, Expect::Remapped, 450000, 450000},
};

TEST_F(PoolResizeTest, ResizesWhereTheBlockLiesOrRefusesWithNothingChanged) {
    // Asked once, before the loop, because the answer turns each Remapped case into either a
    // success at any address or a refusal.
    const bool remaps = SystemRemaps();
    for (const ResizeCase& c : kResizeCases) {
        SCOPED_TRACE(c.name);
        Expect expect = c.expect;
        if (expect == Expect::Remapped)
            expect = remaps ? Expect::AnyAddress : Expect::Refused;
        void* block = Allocate(c.size);
        ASSERT_NE(block, nullptr);
        // A small block gets a neighbour of its own size, so both belong to one class. Larger
        // blocks get a 6000-byte variable one, which for extra-large cases lies in a different
        // kind of pool.
        void* neighbour = c.neighbour ? Allocate(c.size < 5000 ? c.size : 6000) : nullptr;
        // Taken after the neighbour is allocated, so that the differences below come from the
        // resize alone.
        const std::uint64_t usedBefore = BytesUsed();
        const UsageCounters before = Usage();
        std::uint32_t oldSize = 0;
        std::uint32_t newSize = 0;

        void* resized = Resize(block, c.newSize, c.most, &oldSize, &newSize);
        const std::uint32_t comesTo = c.comesTo != 0 ? c.comesTo : c.newSize;

        std::uint32_t size = 0;
        const UsageCounters after = Usage();
        if (expect == Expect::Refused) {
            EXPECT_EQ(resized, nullptr);
            EXPECT_EQ(BytesUsed(), usedBefore);
            EXPECT_EQ(after.allocationCount, before.allocationCount);
            EXPECT_EQ(after.releaseCount, before.releaseCount);
            ASSERT_TRUE(manager->QuerySize(block, &size));
            EXPECT_EQ(size, c.size);
            EXPECT_TRUE(Filled(block, c.size));
            // A refused block is still live at its old address, so the shared checks and the
            // release below work on it.
            resized = block;
        } else {
            ASSERT_NE(resized, nullptr);
            if (expect == Expect::SameAddress) {
                EXPECT_EQ(resized, block);
            }
            EXPECT_EQ(oldSize, c.size);
            EXPECT_EQ(newSize, comesTo);
            EXPECT_EQ(BytesUsed(), usedBefore - c.size + comesTo);
            // Counted as the release of the old size and the allocation of the new one.
            EXPECT_EQ(after.releaseCount, before.releaseCount + 1);
            EXPECT_EQ(after.bytesReleased, before.bytesReleased + c.size);
            EXPECT_EQ(after.allocationCount, before.allocationCount + 1);
            EXPECT_EQ(after.bytesAllocated, before.bytesAllocated + comesTo);
            // Only the bytes common to both sizes are defined: 100 grown to 112 is checked over
            // 100 bytes, 40000 shrunk to 6000 over 6000.
            EXPECT_TRUE(Filled(resized, c.size < comesTo ? c.size : comesTo));
            ASSERT_TRUE(manager->QuerySize(resized, &size));
            EXPECT_EQ(size, comesTo);
            // The caller may use every byte of the new size: the guard lies past them.
            std::memset(resized, 0x5A, comesTo);
        }
        // Soundness is checked while the block is still live, since releasing the last block of a
        // pool removes the pool and its bookkeeping with it.
        for (const VariableSizePool* pool : manager->VariablePoolsForTesting())
            EXPECT_TRUE(testing::VariablePoolIsSound(*pool));
        for (const FixedSizePool* pool : manager->FixedPoolsForTesting())
            EXPECT_TRUE(testing::FixedPoolIsSound(*pool));
        EXPECT_EQ(XLPoolProblem(*manager->XLPoolForTesting()), nullptr);
        EXPECT_TRUE(manager->Release(resized, &size)) << "guards whole at the new end";
        if (neighbour != nullptr) {
            EXPECT_TRUE(manager->Release(neighbour, &size));
        }
        // The cases share one manager, so anything left behind here would shift the layout the
        // next case relies on.
        EXPECT_EQ(BytesUsed(), 0u);
    }
    EXPECT_TRUE(ErrorLines() == 0);
}

TEST_F(PoolResizeTest, SlotsAVariableBlockLetsGoServeTheNextRequest) {
    void* block = Allocate(40000);  // 40 slots
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(Resize(block, 6000), block);  // 6 slots
    const VariableSizePool* pool = manager->VariablePoolsForTesting().front();
    EXPECT_EQ(pool->SlotsUsed(), 6u);
    void* next = Allocate(20000);
    // Shrinking from 40 slots to 6 lets 34 go, and 20000 bytes need 20 of them. Both pointers lie
    // at the same offset into their first slot, so their distance is a whole number of slots.
    EXPECT_EQ(next, static_cast<unsigned char*>(block) + 6 * VariableSizePool::kSlotBytes);
    std::uint32_t size = 0;
    EXPECT_TRUE(manager->Release(next, &size));
    EXPECT_TRUE(manager->Release(block, &size));
}

// Growing into part of a free run leaves the rest of that run in front of the next block;
// the next block's link back must name the rest, or its release later joins backwards over
// slots that are not free.
TEST_F(PoolResizeTest, GrowingIntoPartOfAFreeRunKeepsTheNextBlocksLinkBack) {
    void* grown = Allocate(10000);  // slots 0-9
    void* gap = Allocate(12000);    // slots 10-21, released to leave a free run of 12
    void* last = Allocate(6000);    // slots 22-27
    ASSERT_NE(grown, nullptr);
    ASSERT_NE(gap, nullptr);
    ASSERT_NE(last, nullptr);
    std::uint32_t size = 0;
    ASSERT_TRUE(manager->Release(gap, &size));
    const VariableSizePool& pool = *manager->VariablePoolsForTesting().front();

    // The run before `last` now starts at slot 12, so the link at slot 22 must drop from 12 to 10.
    ASSERT_EQ(Resize(grown, 12000), grown);  // takes slots 10-11, slots 12-21 stay free
    EXPECT_TRUE(testing::VariablePoolIsSound(pool));
    // The free run starts at slot 10 again, so the link at slot 22 must return to 12.
    ASSERT_EQ(Resize(grown, 10000), grown);  // joins its freed tail with the free run again
    EXPECT_TRUE(testing::VariablePoolIsSound(pool));
    // This release follows the link backwards to join the free run, so a stale length would show
    // up here as an unsound pool.
    ASSERT_TRUE(manager->Release(last, &size));
    EXPECT_TRUE(testing::VariablePoolIsSound(pool));
    EXPECT_TRUE(Filled(grown, 10000));
    EXPECT_TRUE(manager->Release(grown, &size));
}

TEST_F(PoolResizeTest, DamagedOrDeadBlocksAreRefusedSilently) {
    for (std::uint32_t size : {100u, 6000u}) {
        SCOPED_TRACE(size);
        auto* block = static_cast<unsigned char*>(Allocate(size));
        void* keep = Allocate(size);  // keeps the pool when the block goes
        block[size] ^= 0xFF;          // the tail guard
        // One byte more would fit without moving, 101 within 112 and 6001 within 6128, so only the
        // damaged guard can be the reason for the refusal.
        EXPECT_EQ(Resize(block, size + 1), nullptr);
        EXPECT_TRUE(ErrorLines() == 0);
        std::uint32_t released = 0;
        EXPECT_FALSE(manager->Release(block, &released)) << "the release reports the damage";
        // The release above wrote an error line. Clearing it lets the next count cover the refused
        // resizes alone.
        log.lines.clear();
        EXPECT_EQ(Resize(block, size + 1), nullptr) << "released";
        EXPECT_EQ(Resize(block + 16, size + 1), nullptr) << "interior";
        EXPECT_TRUE(ErrorLines() == 0);
        EXPECT_TRUE(manager->Release(keep, &released));
    }
    int local = 0;
    EXPECT_EQ(Resize(&local, 300000), nullptr);
}

TEST_F(PoolResizeTest, OwnsLiveBlockAnswersForAnyAddressFromTheBookkeepingAlone) {
    auto* fixed = static_cast<unsigned char*>(Allocate(100));
    auto* keep = static_cast<unsigned char*>(Allocate(100));
    auto* variable = static_cast<unsigned char*>(Allocate(6000));
    auto* extraLarge = static_cast<unsigned char*>(Allocate(300000));
    int local = 0;
    struct Case {
        const void* address;
        bool live;
    };
    // Addresses in guards, in later slots of a run and inside later pages count as part of a live
    // block, while a stack address and null do not.
    const Case live[] = {
        {fixed, true},           {fixed - 8, true},  // its head guard
        {fixed + 100, true},     {variable + 5999, true},
        {variable + 2048, true},  // a slot of the run after its first
        {extraLarge, true},      {extraLarge + 4096 * 3 + 1, true},
        {&local, false},         {nullptr, false},
    };
    for (const Case& c : live)
        EXPECT_EQ(manager->OwnsLiveBlock(c.address), c.live) << c.address;

    // `keep` shares the fixed pool, which therefore survives the release of `fixed`; the variable
    // pool held one block and goes with it. That gives both ways for an address to stop being
    // live.
    std::uint32_t size = 0;
    ASSERT_TRUE(manager->Release(fixed, &size));
    ASSERT_TRUE(manager->Release(variable, &size));
    ASSERT_TRUE(manager->Release(extraLarge, &size));
    EXPECT_FALSE(manager->OwnsLiveBlock(fixed)) << "a freed slot of a pool still mapped";
    EXPECT_FALSE(manager->OwnsLiveBlock(variable)) << "its pool is gone";
    EXPECT_FALSE(manager->OwnsLiveBlock(extraLarge));
    EXPECT_TRUE(manager->OwnsLiveBlock(keep));
    ASSERT_TRUE(manager->Release(keep, &size));
    EXPECT_FALSE(manager->OwnsLiveBlock(keep));
    EXPECT_TRUE(ErrorLines() == 0) << "no question writes a line";
}

TEST_F(PoolResizeTest, ExtraLargeRemapKeepsTheTableAndSumsRight) {
    if (!SystemRemaps())
        GTEST_SKIP() << "the system cannot resize a region";
    void* item = Allocate(262144);
    ASSERT_NE(item, nullptr);
    std::uint32_t oldSize = 0;
    std::uint32_t size = 262144;
    // Growing a page at a time: wherever the item ends up, the table follows it.
    for (int step = 0; step < 64; ++step) {
        // Both the start size and the step are multiples of 4096, so each size fills its pages
        // exactly. After 64 steps the item has grown from 262144 to 524288 bytes.
        const std::uint32_t grown = size + 4096;
        void* moved = Resize(item, grown, 0, &oldSize);
        ASSERT_NE(moved, nullptr);
        EXPECT_EQ(oldSize, size);
        if (moved != item) {
            std::uint32_t unused = 0;
            EXPECT_FALSE(manager->QuerySize(item, &unused)) << "the old address is forgotten";
            // Asking for the size of a forgotten address writes an error line, which is dropped
            // here as expected.
            log.lines.clear();
        }
        item = moved;
        size = grown;
    }
    // Only the first 262144 bytes were ever filled; the pages added by growing hold no pattern.
    EXPECT_TRUE(Filled(item, 262144));
    const XLSizePool* pool = manager->XLPoolForTesting();
    EXPECT_EQ(pool->ItemCount(), 1u);
    EXPECT_EQ(pool->TotalBytesUsed(), size);
    // Used bytes and region bytes agree only because the final size is a whole number of pages.
    EXPECT_EQ(pool->TotalRegionSize(), size);
    EXPECT_EQ(XLPoolProblem(*pool), nullptr);
    EXPECT_TRUE(manager->Release(item, &size));
}

}  // namespace
}  // namespace zindle
