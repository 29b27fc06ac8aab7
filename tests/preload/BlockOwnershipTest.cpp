// The preload's block header and its ownership rules as the allocator names see them, without
// a preloaded process: the header's two keyed ends on their own, then the block layer in this
// process (built from the preload's sources without its allocator names, so the runtime starts
// here in the method ZINDLE_METHOD names and serves only the calls made below).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "frontend/MemoryManager.h"
#include "preload/BlockHeader.h"
#include "preload/Blocks.h"
#include "preload/FaultRecord.h"
#include "preload/GuardedBlocks.h"
#include "preload/Runtime.h"

namespace zindle::preload {
namespace {

// The runs name a method together with the rest of their settings (no report, no quarantine,
// no log): a run that got the method alone would test other settings than it says.
TEST(BlockTestRunTest, EveryVariableOfTheRunArrives) {
    if (std::getenv("ZINDLE_METHOD") == nullptr)
        GTEST_SKIP() << "not started by ctest";
    for (const char* name : {"ZINDLE_REPORT", "ZINDLE_QUARANTINE_MB", "ZINDLE_LOG"})
        EXPECT_NE(std::getenv(name), nullptr) << name;
}

// ---------------------------------------------------------------------------------------------
// The header alone.

constexpr std::uint64_t kKey = 0x0123456789ABCDEFu;

struct alignas(16) Room {
    unsigned char bytes[kHeaderSize + 64];
    void* User() { return bytes + kHeaderSize; }
};

BlockHeader& SealedHeader(Room& room) {
    BlockHeader& header = *HeaderOf(room.User());
    header.far = {48, 9, kLive};
    header.size = 40;
    header.capacity = 56;
    header.site = 7;
    SealHeader(room.User(), kKey, header);
    return header;
}

struct EndDamage {
    const char* field;
    std::size_t offset;  // of the byte overwritten
    bool farIntact;
    bool nearIntact;
};

TEST(BlockHeaderTest, EachEndAloneTellsTheBlockWhateverIsWrittenOverTheOther) {
    const EndDamage cases[] = {
        {"tag", offsetof(BlockHeader, tag), false, true},
        {"far identity", offsetof(BlockHeader, far), false, true},
        {"size", offsetof(BlockHeader, size), true, false},
        {"capacity", offsetof(BlockHeader, capacity), true, false},
        {"site", offsetof(BlockHeader, site), true, false},
        {"near identity", offsetof(BlockHeader, near), true, false},
        {"check", offsetof(BlockHeader, check), true, false},
        // The guard is what an underrun hits first; neither end covers it.
        {"front guard", offsetof(BlockHeader, frontGuard), true, true},
    };
    for (const EndDamage& damage : cases) {
        SCOPED_TRACE(damage.field);
        Room room;
        BlockHeader& header = SealedHeader(room);
        ASSERT_TRUE(FarIntact(room.User(), kKey, header));
        ASSERT_TRUE(NearIntact(room.User(), kKey, header));
        room.bytes[damage.offset] ^= 0x40;
        EXPECT_EQ(FarIntact(room.User(), kKey, header), damage.farIntact);
        EXPECT_EQ(NearIntact(room.User(), kKey, header), damage.nearIntact);
    }
}

TEST(BlockHeaderTest, IdentityIsBoundToTheKeyAndTheCallersAddress) {
    Room room;
    BlockHeader& header = SealedHeader(room);
    EXPECT_FALSE(FarIntact(room.User(), kKey ^ 1, header));
    EXPECT_FALSE(NearIntact(room.User(), kKey ^ 1, header));
    // The same bytes before another address describe no block.
    Room moved;
    std::memcpy(moved.bytes + 16, room.bytes, kHeaderSize);
    void* elsewhere = moved.bytes + 16 + kHeaderSize;
    EXPECT_FALSE(FarIntact(elsewhere, kKey, *HeaderOf(elsewhere)));
    EXPECT_FALSE(NearIntact(elsewhere, kKey, *HeaderOf(elsewhere)));
    // A size beyond the room is never intact, whatever the hash says.
    header.size = header.capacity + 1;
    header.check = CheckFor(room.User(), kKey, header);
    EXPECT_FALSE(NearIntact(room.User(), kKey, header));
}

TEST(BlockHeaderTest, ReleaseChangesTheFarEndOnly) {
    Room room;
    BlockHeader& header = SealedHeader(room);
    SealState(room.User(), kKey, header, kReleased);
    EXPECT_TRUE(FarIntact(room.User(), kKey, header));
    EXPECT_EQ(header.far.state, kReleased);
    EXPECT_TRUE(NearIntact(room.User(), kKey, header));
    EXPECT_EQ(header.near.state, kLive);
}

TEST(BlockHeaderTest, SlackPatternCatchesAByteWrittenPastTheEnd) {
    for (const std::uint32_t slack : {0u, 3u, 8u, 16u}) {
        SCOPED_TRACE(slack);
        Room room;
        BlockHeader& header = SealedHeader(room);
        header.capacity = header.size + slack;
        WriteSlackPattern(room.User(), header);
        EXPECT_TRUE(SlackPatternIntact(room.User(), header));
        EXPECT_EQ(SlackPatternBytes(header), slack < kSlackPatternLength ? slack : 8u);
        if (slack == 0)
            continue;
        static_cast<unsigned char*>(room.User())[header.size] = 0;
        EXPECT_FALSE(SlackPatternIntact(room.User(), header));
    }
}

// ---------------------------------------------------------------------------------------------
// The block layer, served by the runtime of this process.

class BlockOwnershipTest : public ::testing::Test {
  protected:
    void SetUp() override {
        runtime = ServingRuntime();
        ASSERT_NE(runtime, nullptr) << "the runtime did not start in this process";
        faultsBefore = KeptFaultCount();
    }

    void* Allocate(std::size_t size, Family family = Family::Malloc) {
        bool tooLarge = true;
        void* block = AllocateBlock(size, kMinAlignment, family, Caller(), &tooLarge);
        EXPECT_FALSE(tooLarge);
        EXPECT_NE(block, nullptr);
        return block;
    }

    static const void* Caller() { return reinterpret_cast<const void*>(&Caller); }

    // The messages of the faults reported since the test began.
    std::string NewFaults() const {
        std::string text;
        for (std::uint32_t i = faultsBefore; i < KeptFaultCount(); ++i)
            text += std::string(FaultAt(i).message) + "\n";
        return text;
    }

    bool TellsItsBlocks() const { return runtime->manager->TellsItsBlocks(); }

    // One context's figures as the report shows them.
    ContextStats Counted(std::uint32_t context) const {
        StatisticsSnapshot snapshot;
        PoolStatistics pools;
        runtime->manager->TakeStatistics(snapshot, pools);
        return snapshot.contexts[context];
    }

    Runtime* runtime = nullptr;
    std::uint32_t faultsBefore = 0;
};

TEST_F(BlockOwnershipTest, LiveThenReleasedThenReportedOnASecondRelease) {
    // A neighbour keeps the pool, the span or the heap's chunk mapped after the release.
    void* neighbour = Allocate(40);
    void* block = Allocate(40);
    EXPECT_EQ(OwnerOf(block), Owner::Live);
    EXPECT_EQ(BlockSize(block, Caller()), 40u);
    ReleaseBlock(block, Family::Malloc, Caller());
    EXPECT_EQ(NewFaults(), "");
    if (TellsItsBlocks() || InGuardedRegion(block)) {
        // The system heap reuses a released block's first bytes at once and catches a second
        // release itself; the core's methods keep the header and say so, as a guarded
        // block's slot does in every method.
        EXPECT_EQ(OwnerOf(block), Owner::Released);
        ReportDoubleRelease(block, Caller(), Owner::Released, BlockUse::Release);
        EXPECT_NE(NewFaults().find("released again"), std::string::npos) << NewFaults();
    }
    ReleaseBlock(neighbour, Family::Malloc, Caller());
}

TEST_F(BlockOwnershipTest, AGuardedBlockMovesOutOfItsSlotAndIsKnownAsReleasedAfter) {
    const char* rate = std::getenv("ZINDLE_GUARD_SAMPLE");
    if (rate == nullptr || std::strcmp(rate, "1") != 0)
        GTEST_SKIP() << "every block is guarded where ZINDLE_GUARD_SAMPLE is 1";
    auto* block = static_cast<char*>(Allocate(100));
    ASSERT_TRUE(InGuardedRegion(block));
    std::memset(block, 'g', 100);
    // Grown past its room in its slot (a page where its start is guarded) it moves, its bytes
    // with it; the slot it leaves is closed.
    auto* moved = static_cast<char*>(ResizeBlock(block, 5000, Caller()));
    ASSERT_NE(moved, nullptr);
    EXPECT_NE(moved, block);
    EXPECT_EQ(std::string(moved, 100), std::string(100, 'g'));
    EXPECT_EQ(BlockSize(moved, Caller()), 5000u);
    EXPECT_EQ(OwnerOf(block), Owner::Released);
    ReportDoubleRelease(block, Caller(), Owner::Released, BlockUse::Release);
    EXPECT_NE(NewFaults().find("released again"), std::string::npos) << NewFaults();
    // Shrunk, it stays where it is.
    EXPECT_EQ(ResizeBlock(moved, 4000, Caller()), moved);
    ReleaseBlock(moved, Family::Malloc, Caller());
    EXPECT_EQ(OwnerOf(moved), Owner::Released);
    // Inside a slot but at no block's start: no one's to release.
    EXPECT_EQ(OwnerOf(moved + 16), Owner::Lost);
}

TEST_F(BlockOwnershipTest, PointersZindleNeverHandedOutAreNotItsOwn) {
    void* system = std::malloc(64);  // glibc's own: nothing in this process is interposed
    alignas(64) static unsigned char zeros[256];
    void* live = Allocate(24);
    // A hole between two mapped pages, made last, so that no mapping the core makes fills it.
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    auto* pages = static_cast<char*>(
        mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(munmap(pages + page, page), 0);
    struct Case {
        const char* what;
        void* pointer;
        Owner owner;
    } cases[] = {
        {"a block of the system heap", system, Owner::System},
        {"zeros in static memory", zeros + 64, Owner::System},
        {"an address not at the blocks' alignment", static_cast<char*>(live) + 8, Owner::System},
        {"an address in a page nobody maps", pages + page + 32, Owner::Lost},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.what);
        EXPECT_EQ(OwnerOf(one.pointer), one.owner);
    }
    std::free(system);
    munmap(pages, page);
    munmap(pages + 2 * page, page);
    ReleaseBlock(live, Family::Malloc, Caller());
    EXPECT_EQ(NewFaults(), "");
}

struct FrontDamage {
    const char* what;
    std::size_t offset;     // of the header byte overwritten
    std::size_t length;     // bytes overwritten from there to the header's end
    bool keepsCallersSize;  // the size survives, from the intact near end or before the damage
};

TEST_F(BlockOwnershipTest, DamagedFrontIsReportedOnceAndRebuiltFromTheIntactEnd) {
    const FrontDamage cases[] = {
        {"far end", offsetof(BlockHeader, tag), 1, true},
        {"front guard", offsetof(BlockHeader, frontGuard), 1, true},
        // An underrun: the near end's check, then its identity and the site, then the room.
        {"near end's check", offsetof(BlockHeader, check), 8, true},
        {"near end up to the site", offsetof(BlockHeader, site), 16, true},
        {"near end up to the room", offsetof(BlockHeader, capacity), 20, false},
    };
    const std::uint32_t context = [&] {
        void* probe = Allocate(100);
        const std::uint32_t probed = HeaderOf(probe)->far.context;
        ReleaseBlock(probe, Family::Malloc, Caller());
        return probed;
    }();
    for (const FrontDamage& damage : cases) {
        SCOPED_TRACE(damage.what);
        faultsBefore = KeptFaultCount();
        const ContextStats before = Counted(context);
        void* block = Allocate(100);
        ASSERT_EQ(HeaderOf(block)->far.context, context);
        auto* header = reinterpret_cast<unsigned char*>(HeaderOf(block));
        for (std::size_t at = damage.offset; at < damage.offset + damage.length; ++at)
            header[at] ^= 0x11;
        EXPECT_EQ(OwnerOf(block), Owner::Live);
        const std::size_t size = BlockSize(block, Caller());
        if (damage.keepsCallersSize) {
            EXPECT_EQ(size, 100u);
        } else {
            // The caller's size is lost: the whole room counts, never less than was asked.
            EXPECT_GE(size, 100u);
        }
        const std::string reported = NewFaults();
        EXPECT_NE(reported.find("Memory Corruption before the start of block"), std::string::npos)
            << reported;
        // Rebuilt: the next call finds the header whole and says nothing more.
        EXPECT_EQ(BlockSize(block, Caller()), size);
        ReleaseBlock(block, Family::Malloc, Caller());
        EXPECT_EQ(NewFaults(), reported);
        // Where the caller's size survived, its release gives back what its allocation took.
        const ContextStats after = Counted(context);
        if (damage.keepsCallersSize) {
            EXPECT_EQ(after.bytesReleased - before.bytesReleased,
                      after.bytesAllocated - before.bytesAllocated);
        }
    }
}

TEST_F(BlockOwnershipTest, BothEndsDamagedLeaveNoBlockToRelease) {
    void* block = Allocate(100);
    BlockHeader& header = *HeaderOf(block);
    const BlockHeader saved = header;
    header.tag ^= 1;
    header.check ^= 1;
    // In the core's memory but at no block's start (the heap methods' own records say so);
    // the system heap's memory cannot be told from any other. A guarded block's slot keeps
    // its record out of the program's reach.
    const Owner expected = InGuardedRegion(block) ? Owner::Live
                           : TellsItsBlocks()     ? Owner::Lost
                                                  : Owner::System;
    EXPECT_EQ(OwnerOf(block), expected);
    header = saved;
    ReleaseBlock(block, Family::Malloc, Caller());
}

TEST_F(BlockOwnershipTest, OverrunPastTheEndIsReportedOnRelease) {
    auto* block = static_cast<unsigned char*>(Allocate(100));
    block[100] = 'x';
    ReleaseBlock(block, Family::Malloc, Caller());
    EXPECT_NE(NewFaults().find("Memory Corruption after the end of block"), std::string::npos)
        << NewFaults();
}

// A method that cuts its blocks at 16-byte steps is asked for the header and the caller's
// bytes in whole steps, so a small block whose size is a whole number of them costs its header
// alone, and a larger one keeps room for the slack pattern; any other method's block keeps
// that room. An overrun is reported whatever the room: in the bytes past the caller's end,
// or in the header of the block that follows (found at its release).
TEST_F(BlockOwnershipTest, RoomPastTheEndFollowsTheStepAndAnOverrunIsReportedWhateverIt) {
    const bool steps = kMethodTable[runtime->manager->Method()].cutAtSteps;
    const struct {
        std::size_t size;
        std::size_t capacity;
    } cases[] = {{64, steps ? 64u : 72u},
                 {24, 32},
                 {100, steps ? 112u : 108u},
                 {300000, steps ? 300016u : 300008u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        faultsBefore = KeptFaultCount();
        auto* block = static_cast<unsigned char*>(Allocate(c.size));
        auto* next = static_cast<unsigned char*>(Allocate(c.size));
        if (InGuardedRegion(block)) {
            ReleaseBlock(next, Family::Malloc, Caller());
            ReleaseBlock(block, Family::Malloc, Caller());
            continue;  // its room ends at a page that is never opened
        }
        EXPECT_EQ(HeaderOf(block)->capacity, c.capacity);
        // The lower of the two is overrun, so that the other may be what it runs into.
        if (next < block)
            std::swap(block, next);
        block[c.size] = 'x';
        ReleaseBlock(block, Family::Malloc, Caller());
        ReleaseBlock(next, Family::Malloc, Caller());
        EXPECT_NE(NewFaults().find("Memory Corruption"), std::string::npos) << NewFaults();
    }
}

TEST_F(BlockOwnershipTest, ReleaseThroughAnotherFamilyIsReportedAndStillReleases) {
    struct Case {
        Family allocated;
        Family released;
        const char* said;
    } cases[] = {
        {Family::NewArray, Family::Malloc, "allocated by new[]"},
        {Family::Malloc, Family::New, "released by delete"},
        {Family::New, Family::NewArray, "released by delete[]"},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.said);
        faultsBefore = KeptFaultCount();
        void* neighbour = Allocate(48);
        void* block = Allocate(48, one.allocated);
        ReleaseBlock(block, one.released, Caller());
        EXPECT_NE(NewFaults().find(one.said), std::string::npos) << NewFaults();
        if (TellsItsBlocks()) {
            EXPECT_EQ(OwnerOf(block), Owner::Released);
        }
        ReleaseBlock(neighbour, Family::Malloc, Caller());
    }
    // The same family says nothing.
    faultsBefore = KeptFaultCount();
    ReleaseBlock(Allocate(48, Family::New), Family::New, Caller());
    EXPECT_EQ(NewFaults(), "");
}

}  // namespace
}  // namespace zindle::preload
