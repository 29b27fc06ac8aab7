#include "frontend/MemoryManager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "log/MemoryLog.h"
#include "platform/testing.h"

namespace zindle {
namespace {

// A manager over a log object of its own; the log file stays closed, so nothing is written.
class ManagerFixture {
  public:
    explicit ManagerFixture(std::int32_t mode, bool logging = false) {
        log.AllocationMode = mode;
        log.EnableLogging = logging;
        manager = MemoryManager::Create(log);
    }
    ~ManagerFixture() {
        if (manager != nullptr)
            manager->Destroy();
    }
    StatisticsSnapshot Snapshot() {
        StatisticsSnapshot snapshot;
        PoolStatistics pools;
        manager->TakeStatistics(snapshot, pools);
        return snapshot;
    }

    MemoryLog log;
    MemoryManager* manager = nullptr;
};

TEST(MemoryManagerTest, SettingSelectsTheMethod) {
    const std::vector<std::pair<std::int32_t, AllocationMethod>> cases = {
        {0, kMethodCrtHeap}, {1, kMethodPrivateHeap}, {2, kMethodCustom},
        {3, kMethodCustom},  {7, kMethodCustom},      {-1, kMethodCustom}};
    for (const auto& [mode, method] : cases) {
        ManagerFixture fixture(mode);
        ASSERT_NE(fixture.manager, nullptr) << mode;
        EXPECT_EQ(fixture.manager->Method(), method) << mode;
        EXPECT_EQ(fixture.Snapshot().method, method) << mode;
    }
}

class EveryMethod : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(EveryMethod, CountsRequestsPerContext) {
    ManagerFixture fixture(GetParam());
    MemoryManager& manager = *fixture.manager;
    EXPECT_EQ(manager.Allocate(0, 9, 0, nullptr, 0), nullptr);  // counts nothing
    void* a = manager.Allocate(100, 9, 0, "a.cpp", 1);
    void* b = manager.Allocate(300, 9, 0, nullptr, 0);
    void* unknown = manager.Allocate(50, 4096, 0, nullptr, 0);
    void* negative = manager.Allocate(25, -3, 0, nullptr, 0);
    ASSERT_TRUE(a && b && unknown && negative);
    EXPECT_TRUE(manager.Release(a, 9, 0, nullptr, 0));
    EXPECT_TRUE(manager.Release(unknown, 500, 0, nullptr, 0));
    EXPECT_FALSE(manager.Release(nullptr, 9, 0, nullptr, 0));

    const StatisticsSnapshot snapshot = fixture.Snapshot();
    const ContextStats& nine = snapshot.contexts[9];
    EXPECT_EQ(nine.bytesAllocated, 400u);
    EXPECT_EQ(nine.allocationCount, 2u);
    EXPECT_EQ(nine.releaseCount, 1u);
    const ContextStats& unknownStats = snapshot.contexts[kUnknownContext];
    EXPECT_EQ(unknownStats.bytesAllocated, 75u);
    EXPECT_EQ(unknownStats.allocationCount, 2u);
    EXPECT_EQ(unknownStats.releaseCount, 1u);
    // Released bytes are known exactly by the pools, not by the run-time heap, and by the
    // private heap only while logging is on (it is off here).
    const std::uint64_t expectedReleased = GetParam() == kMethodCustom ? 100u : 0u;
    EXPECT_EQ(nine.bytesReleased, expectedReleased);
    EXPECT_TRUE(manager.Release(b, 9, 0, nullptr, 0));
    EXPECT_TRUE(manager.Release(negative, -3, 0, nullptr, 0));
}

// (The heap methods' failures are shown through the exports under an address-space cap.)
TEST(MemoryManagerTest, FailedAllocationsAreCountedToo) {
    ManagerFixture fixture(kMethodCustom);
    platform::Overrides overrides;
    overrides.commitRegion = [](std::size_t) -> void* { return nullptr; };
    platform::ScopedOverridesForTesting failing(overrides);
    EXPECT_EQ(fixture.manager->Allocate(64, 11, 0, nullptr, 0), nullptr);
    EXPECT_EQ(fixture.manager->Allocate(7000, 11, 0, nullptr, 0), nullptr);
    const ContextStats& stats = fixture.Snapshot().contexts[11];
    EXPECT_EQ(stats.allocationCount, 2u);
    EXPECT_EQ(stats.bytesAllocated, 7064u);
}

TEST_P(EveryMethod, ZeroFillCoversTheRequestedBytes) {
    ManagerFixture fixture(GetParam());
    std::vector<void*> dirty;
    for (std::uint32_t size : {40u, 3000u, 7000u, 70000u}) {
        void* block = fixture.manager->Allocate(size, 7, 0, nullptr, 0);
        std::memset(block, 0xAB, size);
        fixture.manager->Release(block, 7, 0, nullptr, 0);
    }
    fixture.log.ZeroFillAllocations = true;
    for (std::uint32_t size : {40u, 3000u, 7000u, 70000u}) {
        auto* block =
            static_cast<unsigned char*>(fixture.manager->Allocate(size, 7, 0, nullptr, 0));
        ASSERT_NE(block, nullptr);
        std::vector<unsigned char> zeros(size, 0);
        EXPECT_EQ(std::memcmp(block, zeros.data(), size), 0) << size;
        dirty.push_back(block);
    }
    for (void* block : dirty)
        fixture.manager->Release(block, 7, 0, nullptr, 0);
}

TEST_P(EveryMethod, QuerySizeOfNullIsFalseAndZero) {
    ManagerFixture fixture(GetParam());
    std::uint32_t size = 99;
    EXPECT_FALSE(fixture.manager->QuerySize(nullptr, &size));
    EXPECT_EQ(size, 0u);
    void* block = fixture.manager->Allocate(123, 7, 0, nullptr, 0);
    EXPECT_TRUE(fixture.manager->QuerySize(block, &size));
    EXPECT_EQ(size, 123u);
    fixture.manager->Release(block, 7, 0, nullptr, 0);
}

// The log's lock is the interface object's: a client may hold it (a critical section on
// Windows) while it makes requests, and each logged request then enters it again. This is
// the path that keeps that lock recursive; the pool and counter locks are never re-entered.
TEST_P(EveryMethod, RequestsGoThroughWhileTheClientHoldsTheInterfaceLock) {
    ManagerFixture fixture(GetParam(), true);
    platform::ScopedLock held(fixture.log.Lock);
    void* block = fixture.manager->Allocate(6000, 9, 0, "held.cpp", 1);
    ASSERT_NE(block, nullptr);
    fixture.log.WriteInfoLine("client line");
    EXPECT_TRUE(fixture.manager->Release(block, 9, 0, "held.cpp", 2));
    EXPECT_EQ(fixture.Snapshot().contexts[9].releaseCount, 1u);
}

INSTANTIATE_TEST_SUITE_P(Methods, EveryMethod, ::testing::Values(0, 1, 2));

// In the custom method a resize in place counts as the release of the old size and the
// allocation of the new one, and zero-fills what it adds; the heap methods leave it to the
// caller to move the block.
TEST_P(EveryMethod, ResizeInPlaceIsCustomOnlyAndCountsBothWays) {
    ManagerFixture fixture(GetParam());
    MemoryManager& manager = *fixture.manager;
    fixture.log.ZeroFillAllocations = true;
    auto* block = static_cast<unsigned char*>(manager.Allocate(100, 9, 0, nullptr, 0));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xAB, 100);
    ResizeSizes sizes;
    sizes.least = 110;
    sizes.most = 110;
    void* resized = manager.Resize(block, sizes, 9, nullptr, 0);
    const ContextStats nine = fixture.Snapshot().contexts[9];
    if (GetParam() == kMethodCustom) {
        ASSERT_EQ(resized, block);
        EXPECT_EQ(sizes.oldSize, 100u);
        EXPECT_EQ(sizes.newSize, 110u);
        EXPECT_EQ(block[99], 0xAB);
        for (int i = 100; i < 110; ++i)
            EXPECT_EQ(block[i], 0) << i;
        EXPECT_EQ(nine.allocationCount, 2u);
        EXPECT_EQ(nine.bytesAllocated, 210u);
        EXPECT_EQ(nine.releaseCount, 1u);
        EXPECT_EQ(nine.bytesReleased, 100u);
    } else {
        EXPECT_EQ(resized, nullptr);
        EXPECT_EQ(nine.allocationCount, 1u);
        EXPECT_EQ(nine.releaseCount, 0u);
    }
    EXPECT_TRUE(manager.Release(block, 9, 0, nullptr, 0));
}

// Asked of the method's own records, never of the block: the run-time heap cannot tell, nor
// can the private heap on Windows, which is the system's.
TEST_P(EveryMethod, OwnsLiveBlockKnowsItsOwnLiveBlocks) {
    ManagerFixture fixture(GetParam());
    MemoryManager& manager = *fixture.manager;
    auto* block = static_cast<unsigned char*>(manager.Allocate(100, 9, 0, nullptr, 0));
    void* keep = manager.Allocate(100, 9, 0, nullptr, 0);  // keeps the pool or chunk mapped
    ASSERT_TRUE(block && keep);
    const bool knows =
        GetParam() == kMethodCustom || (GetParam() == kMethodPrivateHeap && !platform::kIsWindows);
    EXPECT_EQ(manager.OwnsLiveBlock(block), knows);
    EXPECT_EQ(manager.OwnsLiveBlock(block + 50), knows) << "inside the block";
    int local = 0;
    EXPECT_FALSE(manager.OwnsLiveBlock(&local));
    EXPECT_TRUE(manager.Release(block, 9, 0, nullptr, 0));
    EXPECT_FALSE(manager.OwnsLiveBlock(block)) << "released";
    EXPECT_EQ(manager.OwnsLiveBlock(keep), knows);
    EXPECT_TRUE(manager.Release(keep, 9, 0, nullptr, 0));
}

// What free asks of the core without knowing whether a pointer is Zindle's. Answers
// `answer` when shown a block, counting the release under context 21 with `view`.
struct Approver {
    void* answer = nullptr;
    int calls = 0;
    void* shown = nullptr;
    ClientView view;

    static void* Approve(void* argument, void* found, MemoryManager::ReleaseTerms& terms) {
        auto& approver = *static_cast<Approver*>(argument);
        ++approver.calls;
        approver.shown = found;
        if (approver.answer != nullptr)
            terms = {21, nullptr, 0, &approver.view};
        return approver.answer;
    }
};

// One lookup of an address inside a block (the preload asks about the bytes before its
// caller's start): the block shown to the caller, kept when it declines and released as
// Release would when it approves; a released block, a foreign address and every address in
// the run-time heap, which keeps no records, are never shown.
TEST_P(EveryMethod, ReleaseIfOwnedShowsTheLiveBlockAndReleasesWhatItsCallerApproves) {
    const bool knows =
        GetParam() == kMethodCustom || (GetParam() == kMethodPrivateHeap && !platform::kIsWindows);
    ManagerFixture fixture(GetParam());
    MemoryManager& manager = *fixture.manager;
    ASSERT_TRUE(manager.CountCallersSizes());
    for (const std::uint32_t size : {100u, 4000u, 300000u}) {  // fixed, variable, extra-large
        SCOPED_TRACE(size);
        // The client's caller asked for 40 bytes less.
        ClientView view;
        view.prefix = 32;
        view.size = size - 40;
        auto* block = static_cast<unsigned char*>(manager.Allocate(size, 21, 0, nullptr, 0, &view));
        void* keep = manager.Allocate(size, 21, 0, nullptr, 0);  // keeps the pool or chunk
        ASSERT_TRUE(block && keep);
        Approver declines;
        EXPECT_EQ(manager.ReleaseIfOwned(block + 40, &Approver::Approve, &declines),
                  knows ? OwnedRelease::Declined : OwnedRelease::Foreign);
        EXPECT_EQ(declines.calls, knows ? 1 : 0);
        EXPECT_EQ(manager.OwnsLiveBlock(block), knows) << "kept";

        const ContextStats before = fixture.Snapshot().contexts[21];
        Approver approves;
        approves.answer = block;
        approves.view = view;
        approves.view.counted = size;
        const OwnedRelease answer =
            manager.ReleaseIfOwned(block + 40, &Approver::Approve, &approves);
        if (knows) {
            EXPECT_EQ(answer, OwnedRelease::Released);
            // The pools leave a pooled block's start to their caller.
            const bool startShown = GetParam() == kMethodPrivateHeap || size == 300000u;
            EXPECT_EQ(approves.shown, startShown ? block : nullptr);
            const ContextStats after = fixture.Snapshot().contexts[21];
            EXPECT_EQ(after.releaseCount, before.releaseCount + 1);
            EXPECT_EQ(after.bytesReleased, before.bytesReleased + view.size);
            EXPECT_FALSE(manager.OwnsLiveBlock(block));
            Approver again;
            again.answer = block;
            EXPECT_EQ(manager.ReleaseIfOwned(block + 40, &Approver::Approve, &again),
                      GetParam() == kMethodCustom && size != 300000u ? OwnedRelease::NoLiveBlock
                                                                     : OwnedRelease::Foreign);
            EXPECT_EQ(again.calls, 0) << "released";
        } else {
            EXPECT_EQ(answer, OwnedRelease::Foreign);
            EXPECT_EQ(approves.calls, 0);
            EXPECT_TRUE(manager.Release(block, 21, 0, nullptr, 0));
        }
        EXPECT_TRUE(manager.Release(keep, 21, 0, nullptr, 0));
    }
    int local = 0;
    Approver foreign;
    foreign.answer = &local;
    EXPECT_EQ(manager.ReleaseIfOwned(&local, &Approver::Approve, &foreign), OwnedRelease::Foreign);
    EXPECT_EQ(foreign.calls, 0);
}

// The approved block goes as Release would take it: one whose guard was overwritten is
// refused (its slot freed all the same), and one other than the block found, where the
// caller's own record says so, is looked up and released instead.
TEST(MemoryManagerTest, ReleaseIfOwnedReleasesTheApprovedBlockAsReleaseWould) {
    for (const std::int32_t method : {kMethodCustom, kMethodPrivateHeap}) {
        if (method == kMethodPrivateHeap && platform::kIsWindows)
            continue;
        SCOPED_TRACE(method);
        ManagerFixture fixture(method);
        MemoryManager& manager = *fixture.manager;
        auto* found = static_cast<unsigned char*>(manager.Allocate(100, 21, 0, nullptr, 0));
        void* other = manager.Allocate(300000, 21, 0, nullptr, 0);
        ASSERT_TRUE(found && other);
        Approver elsewhere;
        elsewhere.answer = other;
        EXPECT_EQ(manager.ReleaseIfOwned(found + 40, &Approver::Approve, &elsewhere),
                  OwnedRelease::Released);
        EXPECT_FALSE(manager.OwnsLiveBlock(other));
        EXPECT_TRUE(manager.OwnsLiveBlock(found));
        if (method == kMethodCustom) {
            found[100] ^= 0xFF;  // the tail guard
            Approver damaged;
            damaged.answer = found;
            EXPECT_EQ(manager.ReleaseIfOwned(found + 40, &Approver::Approve, &damaged),
                      OwnedRelease::Refused);
            EXPECT_FALSE(manager.OwnsLiveBlock(found));
        } else {
            EXPECT_TRUE(manager.Release(found, 21, 0, nullptr, 0));
        }
    }
}

// A client that keeps a header of its own (the preload) tells the manager what the
// allocation counted, so that the heap methods, which cannot tell, count it exactly too.
TEST_P(EveryMethod, AClientsViewMakesEveryReleaseCountWhatItsAllocationCounted) {
    for (const bool logging : {false, true}) {
        ManagerFixture fixture(GetParam(), logging);
        ClientView view;
        view.prefix = 16;
        view.size = 60;
        void* block = fixture.manager->Allocate(100, 21, 0, nullptr, 0, &view);
        ASSERT_NE(block, nullptr);
        view.counted = 100;
        EXPECT_TRUE(fixture.manager->Release(block, 21, 0, nullptr, 0, &view));
        const ContextStats& stats = fixture.Snapshot().contexts[21];
        EXPECT_EQ(stats.bytesAllocated, 100u);
        EXPECT_EQ(stats.bytesReleased, 100u) << "logging " << logging;
    }
}

// Counting callers' sizes: the report shows what the client's callers asked for and released,
// in every method, beside a client without a view in the same context, which keeps its own.
TEST_P(EveryMethod, CountingCallersSizesShowsWhatTheCallersAskedFor) {
    for (const bool logging : {false, true}) {
        ManagerFixture fixture(GetParam(), logging);
        MemoryManager& manager = *fixture.manager;
        ASSERT_TRUE(manager.CountCallersSizes());
        struct Request {
            std::uint32_t asked;    // what the client asks of the manager
            std::uint32_t callers;  // what its caller asked of the client
        };
        // Fixed-size, variable-size and extra-large in the custom method.
        const Request requests[] = {{140, 100}, {6040, 6000}, {300040, 300000}};
        std::vector<void*> blocks;
        for (const Request& request : requests) {
            ClientView view;
            view.prefix = 32;
            view.size = request.callers;
            blocks.push_back(manager.Allocate(request.asked, 21, 0, nullptr, 0, &view));
            ASSERT_NE(blocks.back(), nullptr);
        }
        void* plain = manager.Allocate(500, 21, 0, nullptr, 0);
        ASSERT_NE(plain, nullptr);
        // The client grows its first block within the room it asked for, without the method.
        manager.CountResizeInRoom(21, 100, 120);
        std::uint64_t allocated = 100 + 120 + 6000 + 300000 + 500;
        std::uint64_t released = 100;
        const bool custom = GetParam() == kMethodCustom;
        if (custom) {
            // A resize in the pools is the release of the caller's old size and the allocation
            // of its new one.
            ResizeSizes sizes;
            sizes.least = sizes.most = 7040;
            ClientView view;
            view.prefix = 32;
            view.oldSize = 6000;
            view.size = 7000;
            ASSERT_EQ(manager.Resize(blocks[1], sizes, 21, nullptr, 0, &view), blocks[1]);
            allocated += 7000;
            released += 6000;
        }
        const std::uint32_t callersNow[] = {120, custom ? 7000u : 6000u, 300000};
        const std::uint32_t askedNow[] = {140, custom ? 7040u : 6040u, 300040};
        for (std::size_t index = 0; index < 2; ++index) {
            ClientView view;
            view.prefix = 32;
            view.size = callersNow[index];
            view.counted = askedNow[index];
            ASSERT_TRUE(manager.Release(blocks[index], 21, 0, nullptr, 0, &view));
            released += view.size;
        }
        const ContextStats stats = fixture.Snapshot().contexts[21];
        EXPECT_EQ(stats.bytesAllocated, allocated) << "logging " << logging;
        EXPECT_EQ(stats.bytesReleased, released) << "logging " << logging;
        EXPECT_EQ(stats.allocationCount, custom ? 5u : 4u);
        EXPECT_EQ(stats.releaseCount, custom ? 3u : 2u);
        ClientView last;
        last.prefix = 32;
        last.size = callersNow[2];
        last.counted = askedNow[2];
        EXPECT_TRUE(manager.Release(blocks[2], 21, 0, nullptr, 0, &last));
        EXPECT_TRUE(manager.Release(plain, 21, 0, nullptr, 0));
    }
}

TEST(ClientViewTest, TheCallersAddressIsPastThePrefixAtItsAlignment) {
    alignas(64) unsigned char block[128];
    ClientView view;
    view.prefix = 16;
    EXPECT_EQ(view.AddressIn(block + 8), AddressValue(block + 24));
    view.alignment = 32;
    EXPECT_EQ(view.AddressIn(block + 8), AddressValue(block + 32));
    EXPECT_EQ(view.AddressIn(block + 16), AddressValue(block + 32));
    EXPECT_EQ(view.AddressIn(block + 17), AddressValue(block + 64));
}

TEST(MemoryManagerTest, PrivateHeapKnowsReleasedBytesOnlyWhileLogging) {
    for (const bool logging : {false, true}) {
        ManagerFixture fixture(kMethodPrivateHeap, logging);
        void* block = fixture.manager->Allocate(777, 20, 0, nullptr, 0);
        EXPECT_TRUE(fixture.manager->Release(block, 20, 0, nullptr, 0));
        EXPECT_EQ(fixture.Snapshot().contexts[20].bytesReleased, logging ? 777u : 0u);
        // A pointer the heap does not know fails and is not counted, logging or not.
        int foreign = 0;
        EXPECT_FALSE(fixture.manager->Release(&foreign, 20, 0, nullptr, 0));
        EXPECT_EQ(fixture.Snapshot().contexts[20].releaseCount, 1u);
    }
}

TEST(MemoryManagerTest, CrtReleaseCountsWithoutBytes) {
    ManagerFixture fixture(kMethodCrtHeap, true);
    void* block = fixture.manager->Allocate(500, 30, 0, nullptr, 0);
    EXPECT_TRUE(fixture.manager->Release(block, 30, 0, nullptr, 0));
    const ContextStats& stats = fixture.Snapshot().contexts[30];
    EXPECT_EQ(stats.releaseCount, 1u);
    EXPECT_EQ(stats.bytesReleased, 0u);
}

TEST(MemoryManagerTest, HeapMethodsLeaveThePoolFiguresAlone) {
    for (const std::int32_t mode : {0, 1}) {
        ManagerFixture fixture(mode);
        void* block = fixture.manager->Allocate(100, 7, 0, nullptr, 0);
        StatisticsSnapshot snapshot;
        PoolStatistics pools;
        pools.kindTotals[1].poolCount = 42;  // the caller's record stays as it was
        fixture.manager->TakeStatistics(snapshot, pools);
        EXPECT_EQ(pools.kindTotals[0].poolCount, 0u);
        EXPECT_EQ(pools.kindTotals[1].poolCount, 42u);
        EXPECT_TRUE(pools.fixedPoolEntries.empty());
        fixture.manager->Release(block, 7, 0, nullptr, 0);
    }
}

TEST(MemoryManagerTest, CustomMethodReportsItsPools) {
    ManagerFixture fixture(kMethodCustom);
    void* small = fixture.manager->Allocate(20, 7, 0, nullptr, 0);
    void* mid = fixture.manager->Allocate(6000, 7, 0, nullptr, 0);
    void* large = fixture.manager->Allocate(50000, 7, 0, nullptr, 0);
    StatisticsSnapshot snapshot;
    PoolStatistics pools;
    fixture.manager->TakeStatistics(snapshot, pools);
    EXPECT_EQ(pools.kindTotals[kPoolFixed].poolCount, 1u);
    EXPECT_EQ(pools.kindTotals[kPoolVariable].poolCount, 1u);
    EXPECT_EQ(pools.kindTotals[kPoolExtraLarge].poolCount, 1u);
    EXPECT_EQ(pools.fixedPoolEntries.size(), 1u);
    EXPECT_EQ(pools.variablePoolEntries.size(), 1u);
    for (void* block : {small, mid, large})
        fixture.manager->Release(block, 7, 0, nullptr, 0);
}

TEST(MemoryManagerTest, CreateFailsCleanlyWithoutItsHeap) {
    platform::Overrides overrides;
    overrides.createPrivateHeap = []() -> platform::PrivateHeap* { return nullptr; };
    platform::ScopedOverridesForTesting failing(overrides);
    ManagerFixture fixture(kMethodPrivateHeap);
    EXPECT_EQ(fixture.manager, nullptr);
}

TEST(MemoryManagerTest, PoolKindCodes) {
    EXPECT_STREQ(PoolKindCode(kPoolFixed), "FS");
    EXPECT_STREQ(PoolKindCode(kPoolVariable), "VS");
    EXPECT_STREQ(PoolKindCode(kPoolExtraLarge), "XL");
    EXPECT_STREQ(PoolKindCode(3), "UK");
    EXPECT_STREQ(PoolKindCode(0xFFFFFFFFu), "UK");
}

}  // namespace
}  // namespace zindle
