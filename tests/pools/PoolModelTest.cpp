// The manager against a plain reference model on long random workloads: every allocation,
// release and size query must give the same result, the same block (pool and slot or run),
// the same kind and the same log lines as the model, and every pool stays sound throughout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "pools/PoolInvariants.h"
#include "pools/RecordingPoolLog.h"
#include "pools/ReferenceModel.h"
#include "pools/pool.h"

namespace zindle {
namespace {

using testing::FixedPoolIsSound;
using testing::RecordingPoolLog;
using testing::ReferenceModel;
using testing::VariablePoolIsSound;

// Drives a real pool manager and a reference model through the same seeded stream of random
// requests and stops at the first point where they differ. Step picks one action, and the helpers
// carry it out on both sides, compare the outcomes and remember the last address handled. The test
// body then checks the pool around that address for soundness and compares the manager's
// bookkeeping with the model's. The live list is the test's own record of blocks it may still
// release or damage, so it has to follow each release, even an accidental one.
constexpr std::uint32_t kSentinel = 0xABCDEF01u;

// In the test body every 20000th step is a drain, so a step count that is a multiple of 20000 ends
// with one.
struct Workload {
    unsigned seed;
    int steps;
    std::size_t liveTarget;  // live blocks around which the workload hovers
    int focusClass;          // a fixed size class that most requests fall in, or -1
};

class PoolModelTest : public ::testing::TestWithParam<Workload> {
  protected:
    struct Live {
        std::uintptr_t pointer;
        std::uint32_t size;
        PoolKind kind;
        // Set once the bytes around the block have been altered; DamageLive then leaves the block
        // alone.
        bool damaged;
    };

    void SetUp() override {
        manager = PoolManager::Create(&log);
        ASSERT_NE(manager, nullptr);
        random.seed(GetParam().seed);
    }
    void TearDown() override {
        // TearDown runs even when the assertion in SetUp has failed, so the pointer may still be
        // null. The log is a member of the fixture and therefore outlives the manager that was
        // given its address.
        if (manager != nullptr)
            manager->Destroy();
    }

    // The bound must not be 0, since the remainder would divide by zero; callers that pass
    // live.size() must know that the list is not empty.
    std::uint32_t Below(std::uint32_t bound) {
        return static_cast<std::uint32_t>(random() % bound);
    }
    // Both ends are included: Between(5105, 49151) adds 0 to 44046 to 5105. The range must not
    // span all 32-bit values, because last - first + 1 would then wrap to 0.
    std::uint32_t Between(std::uint32_t first, std::uint32_t last) {
        return first + Below(last - first + 1);
    }

    // Sizes from every band, with the band edges drawn often.
    std::uint32_t DrawSize() {
        const int focus = GetParam().focusClass;
        // The other 15 percent of a focused workload's draws fall through to the general mix
        // below, so other sizes still come between those of the focus class.
        if (focus >= 0 && Below(100) < 85) {
            const FixedSizeClass& c = kFixedSizeClasses[focus];
            // A class begins one past the largest request of the class before it, and class 0
            // begins at 0. If the previous class ends at 16, the draw starts at 17.
            return Between(focus == 0 ? 0 : kFixedSizeClasses[focus - 1].maxRequest + 1,
                           c.maxRequest);
        }
        // Out of 100 draws, about 3 take a listed edge, 67 a size near some fixed class, 25 one of
        // four middle bands and 5 the two outer ranges at the end.
        const std::uint32_t pick = Below(100);
        if (pick < 3) {
            static constexpr std::uint32_t kEdges[] = {0,     16,     17,     1008,   1009,
                                                       5104,  5105,   49151,  49152,  65536,
                                                       65537, 106495, 131073, 196609, 262143};
            return kEdges[Below(sizeof(kEdges) / sizeof(kEdges[0]))];
        }
        if (pick < 70) {
            const FixedSizeClass& c = kFixedSizeClasses[Below(kFixedSizeClassCount)];
            // Larger classes draw from the upper half of their range, so a maxRequest of 100 gives
            // 50 to 100. The lower part of that span may belong to a smaller class.
            return Between(c.maxRequest > 64 ? c.maxRequest / 2 : 0, c.maxRequest);
        }
        if (pick < 95) {
            switch (Below(5)) {
                case 0:
                case 1:
                    return Between(5105, 49151);
                case 2:
                    return Between(65537, 106495);
                case 3:
                    return Between(131073, 163839);
                default:
                    return Between(196609, 262143);
            }
        }
        return Below(2) ? Between(49152, 65536) : Between(262144, 300000);
    }

    void Allocate() {
        const std::uint32_t size = DrawSize();
        PoolKind realKind = ReferenceModel::kUnset;
        PoolKind modelKind = ReferenceModel::kUnset;
        void* block = manager->Allocate(size, &realKind);
        const auto address = reinterpret_cast<std::uintptr_t>(block);
        // The real call goes first because the model cannot foresee the address of an extra-large
        // block and has to be told it. For other sizes it gets 0 and must work out the address
        // itself, which gives the comparison its force.
        const std::uintptr_t expected =
            model.Allocate(size, *manager, XLSizePool::IsXLSize(size) ? address : 0, &modelKind);
        ASSERT_EQ(address, expected) << "size " << size;
        ASSERT_EQ(realKind, modelKind);
        ASSERT_NE(block, nullptr);
        live.push_back({address, size, realKind, false});
        touched = address;
    }

    void ReleaseLive(std::size_t index) {
        // Copied by value, because the next line overwrites this place with the last entry. The
        // order of the list is not kept, which makes removal cheap.
        const Live block = live[index];
        live[index] = live.back();
        live.pop_back();
        ReleaseAny(block.pointer);
        // A ring of the last 64 releases: the 65th overwrites the first. The address may be handed
        // out again later, so an entry here can also be a live block.
        recentlyReleased[nextRecent++ % kRecent] = block.pointer;
    }

    void ReleaseAny(std::uintptr_t pointer) {
        // Both sizes start from the same unlikely value, so a side that writes a size when the
        // other leaves it untouched shows up as a mismatch.
        std::uint32_t realSize = kSentinel;
        std::uint32_t modelSize = kSentinel;
        const bool real = manager->Release(reinterpret_cast<void*>(pointer), &realSize);
        const bool expected = model.Release(pointer, &modelSize);
        ASSERT_EQ(real, expected) << "release of " << std::hex << pointer << " "
                                  << Describe(pointer);
        ASSERT_EQ(realSize, modelSize);
        touched = pointer;
    }

    // Used only in the failure message of ReleaseAny, so it describes both sides after the
    // release. A "real-fixed" without a "model-fixed" means that the two disagree about which
    // pools exist.
    std::string Describe(std::uintptr_t pointer) const {
        std::string text;
        for (const FixedSizePool* pool : manager->FixedPoolsForTesting()) {
            const auto start = reinterpret_cast<std::uintptr_t>(pool->RegionStart());
            if (pointer >= start && pointer < start + pool->RegionSize())
                text += "real-fixed ";
        }
        for (const VariableSizePool* pool : manager->VariablePoolsForTesting()) {
            const auto start = reinterpret_cast<std::uintptr_t>(pool->RegionStart());
            if (pointer >= start && pointer < start + pool->RegionSize())
                text += "real-var ";
        }
        for (const auto& pool : model.fixedPools) {
            if (pointer >= pool.start && pointer < pool.start + pool.slotCount * pool.slotSize)
                text += "model-fixed ";
        }
        for (const auto& pool : model.variablePools) {
            if (pointer >= pool.start && pointer < pool.start + 4194304)
                text += "model-var ";
        }
        for (const auto& item : model.items) {
            if (pointer == item.address)
                text += "model-xl ";
        }
        return text;
    }

    void QueryAny(std::uintptr_t pointer) {
        std::uint32_t realSize = kSentinel;
        std::uint32_t modelSize = kSentinel;
        const bool real = manager->QuerySize(reinterpret_cast<void*>(pointer), &realSize);
        const bool expected = model.QuerySize(pointer, &modelSize);
        ASSERT_EQ(real, expected);
        ASSERT_EQ(realSize, modelSize);
        touched = pointer;
    }

    void DamageLive(Live& block) {
        // A second change could hit the same byte, and applying the same XOR twice restores it:
        // the block would be whole again while the model still holds it to be damaged.
        if (block.kind == kPoolExtraLarge || block.damaged)
            return;
        auto* bytes = reinterpret_cast<unsigned char*>(block.pointer);
        if (Below(2) == 0) {
            // Changes one of the eight bytes just before the block, at offset -1 to -8.
            bytes[-1 - static_cast<int>(Below(8))] ^= 0x5A;
        } else {
            // Counts from the requested size, not a rounded one: for a block of 16 bytes it
            // changes one of the bytes at offsets 16 to 23.
            bytes[block.size + Below(8)] ^= 0x5A;
        }
        block.damaged = true;
        model.Damage(block.pointer);
    }

    // A pointer that is no live block: inside one, a released one, or nowhere near a pool.
    std::uintptr_t StrayPointer() {
        static int local;
        switch (Below(4)) {
            case 0:
                return live.empty() ? 1 : live[Below(live.size())].pointer + 1;
            case 1:
                return live.empty() ? 1 : live[Below(live.size())].pointer + 1024;
            case 2:
                // Places not yet filled hold 0, so early in a run this also tries a null pointer.
                return recentlyReleased[Below(kRecent)];
            default:
                return reinterpret_cast<std::uintptr_t>(&local);
        }
    }

    void Step() {
        // Below the target 60 percent of steps allocate and 30 percent release; at or above it the
        // shares are 40 and 50. The live count thus climbs quickly and then hovers. The last 10
        // percent is the same in both cases: 5 query a live block, 1 damages one, 2 release a
        // stray pointer and 2 query one.
        const std::uint32_t pick = Below(1000);
        const bool grow = live.size() < GetParam().liveTarget;
        if (live.empty() || pick < (grow ? 600u : 400u)) {
            Allocate();
        } else if (pick < 900) {
            ReleaseLive(Below(live.size()));
        } else if (pick < 950) {
            QueryAny(live[Below(live.size())].pointer);
        } else if (pick < 960) {
            DamageLive(live[Below(live.size())]);
        } else if (pick < 980) {
            // A stray pointer may hit another block (a 1024-byte slot further on): then it is
            // no longer live.
            const std::uintptr_t stray = StrayPointer();
            ReleaseAny(stray);
            // A stale entry would let DamageLive write beside a block that is already free,
            // perhaps in a pool that is gone. Live addresses are distinct, so the search can stop
            // at the first match.
            for (std::size_t i = 0; i < live.size(); ++i) {
                if (live[i].pointer == stray) {
                    live[i] = live.back();
                    live.pop_back();
                    break;
                }
            }
        } else {
            QueryAny(StrayPointer());
        }
    }

    // Walking only the pool around the last address keeps the cost of each step low;
    // CheckAgainstModel walks the others from time to time. If the release destroyed that pool, no
    // region matches and nothing is checked.
    void CheckTouchedPool() {
        for (const FixedSizePool* pool : manager->FixedPoolsForTesting()) {
            const auto start = reinterpret_cast<std::uintptr_t>(pool->RegionStart());
            if (touched >= start && touched < start + pool->RegionSize()) {
                ASSERT_TRUE(FixedPoolIsSound(*pool));
            }
        }
        for (const VariableSizePool* pool : manager->VariablePoolsForTesting()) {
            const auto start = reinterpret_cast<std::uintptr_t>(pool->RegionStart());
            if (touched >= start && touched < start + pool->RegionSize()) {
                ASSERT_TRUE(VariablePoolIsSound(*pool));
            }
        }
    }

    void CheckAgainstModel(bool everything) {
        // Cleared after each comparison, so a mismatch points to lines written since the previous
        // check.
        ASSERT_EQ(log.lines, model.lines);
        log.lines.clear();
        model.lines.clear();
        const auto& fixed = manager->FixedPoolsForTesting();
        ASSERT_EQ(fixed.size(), model.fixedPools.size());
        for (std::size_t i = 0; i < fixed.size(); ++i) {
            const ReferenceModel::FixedPool& expected = model.fixedPools[i];
            // Pools are compared by position and identity, so both sides must also keep them in
            // the same order.
            ASSERT_EQ(fixed[i], expected.real);
            ASSERT_EQ(fixed[i]->SlotsUsed(), expected.slotsUsed);
            ASSERT_EQ(fixed[i]->BytesUsed(), expected.bytesUsed);
            // The search start, like the rover of the variable pools below, is internal state.
            // Comparing it reveals a divergence at the step that caused it, before a later
            // allocation lands in the wrong place.
            ASSERT_EQ(fixed[i]->SearchStartForTesting(), expected.searchStart);
            if (everything) {
                ASSERT_TRUE(FixedPoolIsSound(*fixed[i]));
                for (std::uint32_t slot = 0; slot < expected.slotCount; ++slot) {
                    ASSERT_EQ(fixed[i]->SlotEntryForTesting(slot), expected.table[slot]);
                }
            }
        }
        const auto& variable = manager->VariablePoolsForTesting();
        ASSERT_EQ(variable.size(), model.variablePools.size());
        for (std::size_t i = 0; i < variable.size(); ++i) {
            const ReferenceModel::VariablePool& expected = model.variablePools[i];
            ASSERT_EQ(variable[i], expected.real);
            ASSERT_EQ(variable[i]->SlotsUsed(), expected.slotsUsed);
            ASSERT_EQ(variable[i]->BytesUsed(), expected.bytesUsed);
            ASSERT_EQ(variable[i]->RoverForTesting(), expected.rover);
            if (everything) {
                ASSERT_TRUE(VariablePoolIsSound(*variable[i]));
                for (std::uint32_t slot = 0; slot < ReferenceModel::kSlots; ++slot) {
                    const ReferenceModel::Slot& s = expected.map[slot];
                    // Only the entry at the head of a run is compared; slots further inside a run
                    // are passed over.
                    if (!s.runStart)
                        continue;
                    const SlotMapEntry& entry = variable[i]->SlotEntryForTesting(slot);
                    ASSERT_TRUE(entry.RunStart());
                    ASSERT_EQ(entry.InUse(), s.inUse);
                    ASSERT_EQ(entry.RunLength(), s.runLength);
                    ASSERT_EQ(entry.PrevRunLength(), s.prevRunLength);
                    // The requested size is compared only while the run is in use.
                    if (s.inUse) {
                        ASSERT_EQ(entry.requestedSize, s.requestedSize);
                    }
                }
            }
        }
        const XLSizePool* xl = manager->XLPoolForTesting();
        ASSERT_EQ(xl->ItemCount(), model.items.size());
        std::uint64_t committed = 0;
        std::uint64_t bytes = 0;
        for (const ReferenceModel::Item& item : model.items) {
            committed += item.committed;
            bytes += item.size;
        }
        ASSERT_EQ(xl->TotalRegionSize(), committed);
        ASSERT_EQ(xl->TotalBytesUsed(), bytes);
        if (!everything)
            return;

        const std::vector<XLItem> items = xl->ItemsForTesting();
        for (std::size_t i = 0; i < items.size(); ++i) {
            // The matching item counts asserted above keep this index within the model's list, and
            // the order of the items must agree too.
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(items[i].address), model.items[i].address);
        }
        // The statistics are a separate way to the same figures, so they are held against the
        // counts and sums already matched with the model.
        PoolStatistics stats;
        manager->GetPoolStatistics(stats);
        ASSERT_EQ(stats.kindTotals[kPoolFixed].poolCount, fixed.size());
        ASSERT_EQ(stats.kindTotals[kPoolVariable].poolCount, variable.size());
        ASSERT_EQ(stats.kindTotals[kPoolExtraLarge].poolCount, items.size());
        ASSERT_EQ(stats.kindTotals[kPoolExtraLarge].regionSize, committed);
        std::uint64_t fixedBytes = 0;
        for (const auto& pool : model.fixedPools)
            fixedBytes += pool.bytesUsed;
        ASSERT_EQ(stats.kindTotals[kPoolFixed].bytesUsed, fixedBytes);
        ASSERT_EQ(stats.fixedPoolEntries.size(), fixed.size());
        ASSERT_EQ(stats.variablePoolEntries.size(), variable.size());
    }

    static constexpr std::size_t kRecent = 64;

    RecordingPoolLog log;
    PoolManager* manager = nullptr;
    ReferenceModel model;
    std::mt19937_64 random;
    std::vector<Live> live;
    std::uintptr_t recentlyReleased[kRecent] = {};
    std::size_t nextRecent = 0;
    std::uintptr_t touched = 0;
};

TEST_P(PoolModelTest, ManagerMatchesThePlainModelStepByStep) {
    const Workload& workload = GetParam();
    for (int step = 0; step < workload.steps; ++step) {
        // Now and then every block goes back, so pools of every kind empty and are destroyed.
        if (step % 20000 == 19999) {
            // Shuffling makes the release order random, and taking the last entry each time
            // empties the list without moving others.
            std::shuffle(live.begin(), live.end(), random);
            while (!live.empty()) {
                ReleaseLive(live.size() - 1);
                ASSERT_FALSE(HasFatalFailure()) << "draining at step " << step;
            }
        } else {
            Step();
        }
        // A failed ASSERT in a helper returns only from that helper, so the loop has to look for
        // it here. Going on would compare two sides that have already parted.
        ASSERT_FALSE(HasFatalFailure()) << "step " << step;
        CheckTouchedPool();
        // The full comparison runs at steps 0, 500, 1000 and so on. A drain falls on a step such
        // as 19999 and gets only the short one.
        CheckAgainstModel(step % 500 == 0);
        ASSERT_FALSE(HasFatalFailure()) << "after step " << step;
    }
    // Each workload listed below ends on a drain step, so this full comparison sees the state
    // after the last live block has gone back.
    CheckAgainstModel(true);
}

INSTANTIATE_TEST_SUITE_P(Seeds, PoolModelTest,
                         ::testing::Values(Workload{1, 200000, 1500, -1},
                                           Workload{2, 200000, 300, -1},
                                           Workload{3, 100000, 6000, -1},
                                           // several pools of one class: oldest first
                                           Workload{4, 100000, 5000, 0},
                                           Workload{5, 100000, 4000, 8}));

}  // namespace
}  // namespace zindle
