// A plain model of the pool manager for the model-based test: lists walked oldest first,
// slot tables scanned one entry at a time, runs walked from slot 0, extra-large items
// searched in order. It works on the real addresses, so any pointer can be put to both;
// guards are not read from memory but tracked as a set of damaged blocks.
//
// The model runs after the manager for each operation: a pool that the model decides to
// create is bound to the one the manager created last, and an extra-large item takes the
// address the manager handed out. Everything else the model predicts on its own.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "pools/pool.h"
#include "support/Text.h"

namespace zindle::testing {

// Repeats the manager's decisions with simple data. Allocate() picks the kind by size and tries
// the existing pools before adding one; Release() and QuerySize() ask fixed pools, then variable
// pools, then extra-large items, and stop at the first that claims the pointer. Expected log text
// collects in `lines`. Calls must come in the manager's own order, because search positions, run
// layout and pool lists all depend on the operations before.
class ReferenceModel {
  public:
    struct FixedPool {
        const FixedSizePool* real = nullptr;
        std::uintptr_t start = 0;
        std::uint32_t slotSize = 0;
        std::uint32_t slotCount = 0;
        // Where the next search begins. A release sets it to the freed slot; an allocation leaves
        // it alone.
        std::uint32_t searchStart = 0;
        std::uint32_t slotsUsed = 0;
        std::uint64_t bytesUsed = 0;
        // One entry per slot: 0 when free, otherwise twice the requested size plus 1.
        std::vector<std::uint32_t> table;
    };
    // The values describe a whole run and count only in its first slot, where `runStart` is set.
    // Entries inside a run may hold leftovers from earlier layouts.
    struct Slot {
        bool inUse = false;
        bool runStart = false;
        std::uint32_t runLength = 0;
        // Length of the run just before this one, so that subtracting it from the slot index gives
        // that run's start. It stays 0 in slot 0, which has nothing before it.
        std::uint32_t prevRunLength = 0;
        std::uint32_t requestedSize = 0;
    };
    // The runs cover the 4096 slots without gaps: adding `runLength` to a run's first slot gives
    // the start of the next run, or 4096 at the end.
    struct VariablePool {
        const VariableSizePool* real = nullptr;
        std::uintptr_t start = 0;
        // Slot tried before the full scan. Releases do not adjust it, so after a join it may point
        // inside a run.
        std::int32_t rover = 0;
        std::uint32_t slotsUsed = 0;
        std::uint64_t bytesUsed = 0;
        std::vector<Slot> map;
    };
    struct Item {
        std::uintptr_t address;
        std::uint32_t size;
        std::uint64_t committed;
    };

    static constexpr std::uint32_t kSlots = 4096;
    static constexpr std::uint32_t kUnset = 0xFFFFFFFFu;

    // What the manager should have done, given the block it handed out (extra-large only).
    std::uintptr_t Allocate(std::uint32_t size, const PoolManager& real, std::uintptr_t xlBlock,
                            PoolKind* kind) {
        // When the manager handed out 0, no item is added, but the line is still recorded with
        // that address and 0 is returned.
        if (XLSizePool::IsXLSize(size)) {
            if (xlBlock != 0) {
                const std::uint64_t page = 4096;
                // Rounds up to whole pages in 64 bits, so a size near the 32-bit limit cannot
                // wrap. For example, 300000 becomes 74 pages, 303104 bytes.
                items.push_back({xlBlock, size, (size + page - 1) / page * page});
            }
            Line("INFO Allocated XLSize Pool (single item) at address: %08" PRIxPTR
                 ", and size: %" PRIu32,
                 xlBlock, size);
            *kind = kPoolExtraLarge;
            return xlBlock;
        }
        if (size > FixedSizePool::kMaxFixedRequest) {
            for (VariablePool& pool : variablePools) {
                *kind = kPoolVariable;
                if (std::uintptr_t block = AllocateVariable(pool, size))
                    return block;
            }
            VariablePool pool;
            // The manager must already have served this request; otherwise back() names an older
            // pool, or nothing at all in an empty list.
            pool.real = real.VariablePoolsForTesting().back();
            pool.start = reinterpret_cast<std::uintptr_t>(pool.real->RegionStart());
            pool.map.assign(kSlots, Slot{});
            // A new pool is one free run over all its slots.
            pool.map[0].runStart = true;
            pool.map[0].runLength = kSlots;
            variablePools.push_back(pool);
            // The pool was copied into the list, so the slots must be taken from the list's copy;
            // taking them from the local one would be lost.
            const std::uintptr_t block = AllocateVariable(variablePools.back(), size);
            *kind = kPoolVariable;
            Line("INFO Allocated VariableSize Pool at address: %08" PRIxPTR
                 ", pool size: 4194304, slot size: 1024",
                 reinterpret_cast<std::uintptr_t>(pool.real));
            return block;
        }
        for (FixedPool& pool : fixedPools) {
            if (FixedSizePool::SizeClass(size) != pool.slotSize)
                continue;
            *kind = kPoolFixed;
            if (std::uintptr_t block = AllocateFixed(pool, size))
                return block;
        }
        FixedPool pool;
        pool.real = real.FixedPoolsForTesting().back();
        pool.start = reinterpret_cast<std::uintptr_t>(pool.real->RegionStart());
        pool.slotSize = FixedSizePool::SizeClass(size);
        // Slots above 1024 bytes come 1024 to a pool, smaller ones 2048; with slots of 128 bytes
        // the region is 262144 bytes.
        pool.slotCount = pool.slotSize > 1024 ? 1024 : 2048;
        pool.table.assign(pool.slotCount, 0);
        Line("INFO Allocated FixedSize Pool at address: %08" PRIxPTR ", pool size: %" PRIu32
             ", and slot size=%" PRIu32,
             reinterpret_cast<std::uintptr_t>(pool.real), pool.slotCount * pool.slotSize,
             pool.slotSize);
        fixedPools.push_back(pool);
        *kind = kPoolFixed;
        return AllocateFixed(fixedPools.back(), size);
    }

    // `size` is written once a block is found, even if its guards are damaged. A pointer that
    // belongs to nothing gives false without a line, unlike in QuerySize().
    bool Release(std::uintptr_t pointer, std::uint32_t* size) {
        for (std::size_t i = 0; i < fixedPools.size(); ++i) {
            FixedPool& pool = fixedPools[i];
            const PoolResult result = ReleaseFixed(pool, pointer, size, true);
            if (result == PoolResult::NotInPool)
                continue;
            // Returns before the check for an empty pool, so a pool whose last block had damaged
            // guards stays in the list and can serve later requests.
            if (result != PoolResult::Intact) {
                Line("ERROR Custom Memory Manager (Fixed-Size Pool):  Memory Corruption.");
                return false;
            }
            if (pool.slotsUsed == 0) {
                Line("INFO Released FixedSize Pool at address: %08" PRIxPTR,
                     reinterpret_cast<std::uintptr_t>(pool.real));
                // Erasing invalidates `pool` and shifts the indexes, so the line is written first
                // and the loop is left straight after.
                fixedPools.erase(fixedPools.begin() + static_cast<std::ptrdiff_t>(i));
            }
            return true;
        }
        for (std::size_t i = 0; i < variablePools.size(); ++i) {
            VariablePool& pool = variablePools[i];
            const PoolResult result = ReleaseVariable(pool, pointer, size, true);
            if (result == PoolResult::NotInPool)
                continue;
            if (result != PoolResult::Intact) {
                Line("ERROR Custom Memory Manager (Vari-Size Pool): Memory Corruption.");
                return false;
            }
            if (pool.slotsUsed == 0) {
                Line("INFO Released VariableSize Pool at address: %08" PRIxPTR,
                     reinterpret_cast<std::uintptr_t>(pool.real));
                variablePools.erase(variablePools.begin() + static_cast<std::ptrdiff_t>(i));
            }
            return true;
        }
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].address != pointer)
                continue;
            *size = items[i].size;
            items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
            Line("INFO Released XLSize Pool at address: %08" PRIxPTR, pointer);
            return true;
        }
        return false;
    }

    // Uses the release functions with `release` false, which makes the same checks and fills
    // `size` without changing the pool.
    bool QuerySize(std::uintptr_t pointer, std::uint32_t* size) {
        for (FixedPool& pool : fixedPools) {
            const PoolResult result = ReleaseFixed(pool, pointer, size, false);
            if (result == PoolResult::Intact)
                return true;
            if (result == PoolResult::NotInPool)
                continue;
            Line("ERROR Custom Memory Manager (Fixed-Size Pool):  Memory Corruption.");
            return false;
        }
        for (VariablePool& pool : variablePools) {
            const PoolResult result = ReleaseVariable(pool, pointer, size, false);
            if (result == PoolResult::Intact)
                return true;
            if (result == PoolResult::NotInPool)
                continue;
            Line("ERROR Custom Memory Manager (Vari-Size Pool): Memory Corruption.");
            return false;
        }
        for (const Item& item : items) {
            if (item.address != pointer)
                continue;
            *size = item.size;
            return true;
        }
        Line("ERROR Custom Memory Manager (XL Pool): Memory Corruption.");
        return false;
    }

    // Takes the address handed to the caller. The mark lasts until that block is released from a
    // fixed or variable pool; the search of extra-large items does not consult it.
    void Damage(std::uintptr_t pointer) { damaged.insert(pointer); }

    std::vector<FixedPool> fixedPools;
    std::vector<VariablePool> variablePools;
    std::vector<Item> items;
    std::vector<std::string> lines;

  private:
    // Stores the text with its INFO or ERROR prefix already in the format, the same form
    // RecordingPoolLog keeps. The attribute's positions start at 2 because the hidden object
    // argument is the first.
    void Line(const char* format, ...) ZINDLE_PRINTF(2, 3) {
        std::string text;
        std::va_list arguments;
        va_start(arguments, format);
        AppendFormatV(text, format, arguments);
        va_end(arguments);
        lines.push_back(text);
    }

    bool GuardsWhole(std::uintptr_t pointer) const { return damaged.count(pointer) == 0; }

    static std::uintptr_t AllocateFixed(FixedPool& pool, std::uint32_t size) {
        if (size > FixedSizePool::kMaxFixedRequest || pool.slotsUsed >= pool.slotCount)
            return 0;
        std::uint32_t found = pool.slotCount;
        // Searches from `searchStart` to the end and then wraps to the slots before it. With
        // `searchStart` at 5, slots 0 to 4 are looked at last.
        for (std::uint32_t i = pool.searchStart; i < pool.slotCount && found == pool.slotCount;
             ++i) {
            if (pool.table[i] == 0)
                found = i;
        }
        for (std::uint32_t i = 0; i < pool.searchStart && found == pool.slotCount; ++i) {
            if (pool.table[i] == 0)
                found = i;
        }
        if (found == pool.slotCount)
            return 0;
        // The added 1 keeps an entry nonzero even for a request of 0 bytes. A request of 100 is
        // stored as 201, and halving it on release gives 100 again.
        pool.table[found] = size * 2 + 1;
        pool.bytesUsed += size;
        ++pool.slotsUsed;
        // The caller's bytes begin after the 8-byte head guard.
        return pool.start + static_cast<std::uintptr_t>(found) * pool.slotSize + 8;
    }

    PoolResult ReleaseFixed(FixedPool& pool, std::uintptr_t pointer, std::uint32_t* size,
                            bool release) {
        const std::uintptr_t regionSize = std::uintptr_t{pool.slotCount} * pool.slotSize;
        if (pointer < pool.start || pointer >= pool.start + regionSize) {
            return PoolResult::NotInPool;
        }
        const std::uintptr_t blockStart = pointer - 8;
        // An address in the region that is not 8 bytes past a slot's start cannot have been handed
        // out, so it is reported as corrupt and not passed on to the next pool.
        if (blockStart < pool.start || (blockStart - pool.start) % pool.slotSize != 0 ||
            (blockStart - pool.start) / pool.slotSize >= pool.slotCount) {
            return PoolResult::Corrupt;
        }
        const auto slot = static_cast<std::uint32_t>((blockStart - pool.start) / pool.slotSize);
        if (pool.table[slot] == 0)
            return PoolResult::Corrupt;
        const std::uint32_t requested = pool.table[slot] / 2;
        // Must be read before the release below erases the mark, or the damage would go
        // unreported.
        const bool whole = GuardsWhole(pointer);
        *size = requested;
        if (release) {
            pool.bytesUsed -= requested;
            pool.table[slot] = 0;
            --pool.slotsUsed;
            // The next request of this class tries the slot just freed first.
            pool.searchStart = slot;
            damaged.erase(pointer);
        }
        return whole ? PoolResult::Intact : PoolResult::Corrupt;
    }

    // Needs `s` to start a free run of at least `n` slots. Taking 6 slots from a run of 4096 at
    // slot 0 leaves a free run of 4090 at slot 6, whose link back is 6.
    static void TakeRun(VariablePool& pool, std::uint32_t s, std::uint32_t n, std::uint32_t size) {
        const std::uint32_t length = pool.map[s].runLength;
        pool.map[s].inUse = true;
        pool.map[s].runLength = n;
        pool.map[s].requestedSize = size;
        if (length > n) {
            Slot& rest = pool.map[s + n];
            rest.runStart = true;
            rest.inUse = false;
            rest.runLength = length - n;
            rest.prevRunLength = n;
            // The run after the remainder now has a shorter one before it, so its link must
            // change. With an exact fit the length before it stays the same and nothing needs
            // updating.
            if (s + length < kSlots && pool.map[s + length].runStart) {
                pool.map[s + length].prevRunLength = length - n;
            }
        }
        pool.slotsUsed += n;
        pool.bytesUsed += size;
    }

    static std::uintptr_t AllocateVariable(VariablePool& pool, std::uint32_t size) {
        // Adds 16 guard bytes and rounds up to whole slots: 6000 gives 7039 / 1024, which is 6.
        const std::uint64_t n64 = (std::uint64_t{size} + 16 + 1023) / 1024;
        // A quick refusal by count only. Enough free slots may still be scattered over runs that
        // are too short, in which case the scan below returns 0.
        if (n64 > kSlots - pool.slotsUsed)
            return 0;
        const auto n = static_cast<std::uint32_t>(n64);
        const auto rover = static_cast<std::uint32_t>(pool.rover);
        if (rover < kSlots && pool.map[rover].runStart && !pool.map[rover].inUse &&
            pool.map[rover].runLength >= n) {
            const bool split = pool.map[rover].runLength > n;
            TakeRun(pool, rover, n, size);
            // Moves on to the remainder, so successive requests are laid end to end. After an
            // exact fit the rover stays on the run now in use, and the next request falls through
            // to the scan.
            if (split)
                pool.rover = static_cast<std::int32_t>(rover + n);
            return pool.start + std::uintptr_t{rover} * 1024 + 8;
        }
        // Takes the first free run that is long enough, hopping from run to run. A block found
        // this way does not move the rover.
        for (std::uint32_t i = 0; i < kSlots;) {
            if (!pool.map[i].runStart)
                return 0;
            if (!pool.map[i].inUse && pool.map[i].runLength >= n) {
                TakeRun(pool, i, n, size);
                return pool.start + std::uintptr_t{i} * 1024 + 8;
            }
            i += pool.map[i].runLength;
        }
        return 0;
    }

    PoolResult ReleaseVariable(VariablePool& pool, std::uintptr_t pointer, std::uint32_t* size,
                               bool release) {
        if (pointer < pool.start || pointer >= pool.start + 4194304)
            return PoolResult::NotInPool;
        const std::uintptr_t blockStart = pointer - 8;
        if (blockStart < pool.start || (blockStart - pool.start) % 1024 != 0 ||
            (blockStart - pool.start) / 1024 > 4095) {
            return PoolResult::Corrupt;
        }
        const auto s = static_cast<std::uint32_t>((blockStart - pool.start) / 1024);
        Slot& entry = pool.map[s];
        // Refuses a slot that is free or lies inside a run, which also catches a second release of
        // the same block.
        if (!entry.inUse || !entry.runStart || entry.runLength < 1 || entry.runLength > kSlots) {
            return PoolResult::Corrupt;
        }
        const bool whole = GuardsWhole(pointer);
        *size = entry.requestedSize;
        if (!release)
            return whole ? PoolResult::Intact : PoolResult::Corrupt;
        const std::uint32_t length = entry.runLength;
        // Comes before any change, so a broken chain of runs leaves the pool and the damage mark
        // as they were, although `size` is already filled in.
        if (s + length < kSlots && !pool.map[s + length].runStart)
            return PoolResult::Corrupt;
        damaged.erase(pointer);
        entry.inUse = false;
        pool.slotsUsed -= length;
        pool.bytesUsed -= entry.requestedSize;
        std::uint32_t survivor = s;
        bool joined = false;
        // Joins backwards first. The run before keeps its start and absorbs this one, whose slot
        // stops being a run start.
        if (s > 0 && !pool.map[s - entry.prevRunLength].inUse) {
            entry.runStart = false;
            survivor = s - entry.prevRunLength;
            pool.map[survivor].runLength += length;
            joined = true;
        }
        if (s + length < kSlots) {
            Slot& next = pool.map[s + length];
            if (next.inUse) {
                // Without a backward join the link already holds the right length. If slots 0-9
                // were free and 10-21 are released, the link at slot 22 must grow from 12 to 22.
                if (joined)
                    next.prevRunLength = pool.map[survivor].runLength;
            } else {
                // Absorbs the following free run too, so that no two free runs lie side by side,
                // then corrects the link of the run after it unless the pool ends there.
                next.runStart = false;
                pool.map[survivor].runLength += next.runLength;
                const std::uint32_t after = survivor + pool.map[survivor].runLength;
                if (after < kSlots)
                    pool.map[after].prevRunLength = pool.map[survivor].runLength;
            }
        }
        // Corrupt here still means the block was released; only its guards were damaged.
        return whole ? PoolResult::Intact : PoolResult::Corrupt;
    }

    std::set<std::uintptr_t> damaged;
};

}  // namespace zindle::testing
