#include "preload/Quarantine.h"

#include <sched.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "settings/SettingsTable.h"

namespace zindle::preload {
namespace {

constexpr std::size_t kDefaultBudgetMegabytes = settings::DefaultNumber(settings::kQuarantine);
// Threads spread over the shards, each with its own lock, rings and share of the budget, so
// that threads releasing at once seldom wait for each other.
constexpr std::uint32_t kShards = 8;

// Within a shard each size group has a ring and a budget of its own: blocks that the pools'
// smallest classes take (slots up to 512 bytes), each of the four largest classes (slots of
// 1024 to 8192 bytes), and the blocks past them. With one budget for every size, the largest
// classes filled it: hundreds of held blocks of one class kept its pool's search running
// ahead into slots never touched, so that every page of that class's pools (1024 slots of up
// to 8 KB) was faulted in and stayed resident (an 8-thread program went from 60 MB to
// 180 MB). A share bounds the slots a class keeps from reuse, and a flood of large releases no
// longer pushes small blocks out early.
struct SizeGroup {
    std::size_t largestSlot;  // with its 16 guard bytes, the largest block the group takes
    std::size_t share;        // of the shard's budget, in sixteenths
};
constexpr SizeGroup kGroups[] = {
    {512, 4}, {1024, 1}, {2048, 1}, {4096, 1}, {8192, 1}, {~std::size_t{0}, 8},
};
constexpr std::uint32_t kGroupCount = sizeof(kGroups) / sizeof(kGroups[0]);
constexpr std::uint32_t kLargeGroup = kGroupCount - 1;
static_assert([] {
    std::size_t shares = 0;
    for (const SizeGroup& group : kGroups)
        shares += group.share;
    return shares == 16;
}());
// Entries in a group's ring; past them the oldest leaves whatever the bytes.
constexpr std::uint32_t kRingEntries = 1u << 12;

constexpr std::uint32_t GroupOf(std::size_t size) {
    std::uint32_t group = 0;
    while (size + 16 > kGroups[group].largestSlot)
        ++group;
    return group;
}
static_assert(GroupOf(0) == 0 && GroupOf(496) == 0 && GroupOf(497) == 1);
static_assert(GroupOf(8176) == kLargeGroup - 1 && GroupOf(8177) == kLargeGroup);

// Turns spent spinning on a shard another thread holds (for a few entries' copy) before
// giving up the processor between looks, in case that thread lost its own.
constexpr std::uint32_t kSpinTurns = 256;

struct Ring {
    HeldBlock* entries = nullptr;
    std::uint32_t first = 0;  // the oldest entry
    std::uint32_t count = 0;
    std::size_t heldBytes = 0;
};

struct alignas(64) Shard {
    // One exchange to take, one plain store to give back: a system mutex costs two locked
    // instructions and two calls on every release.
    std::atomic<bool> busy{false};
    Ring rings[kGroupCount];
};

Shard shards[kShards];
std::size_t groupBudgets[kGroupCount];  // in each shard
std::atomic<std::uint32_t> nextShard{0};
constexpr std::uint32_t kNoShard = 0xFFFFFFFFu;
__attribute__((tls_model("initial-exec"))) __thread std::uint32_t threadShard = kNoShard;

Shard& OwnShard() {
    if (threadShard == kNoShard)
        threadShard = nextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shards[threadShard];
}

void Lock(Shard& shard) {
    std::uint32_t turn = 0;
    while (shard.busy.exchange(true, std::memory_order_acquire)) {
        while (shard.busy.load(std::memory_order_relaxed)) {
            if (++turn < kSpinTurns)
                __builtin_ia32_pause();
            else
                sched_yield();
        }
    }
}

void Unlock(Shard& shard) {
    shard.busy.store(false, std::memory_order_release);
}

std::size_t BudgetFromEnvironment() {
    const char* value = std::getenv(settings::kQuarantine.environment);
    if (value == nullptr || value[0] == '\0')
        return kDefaultBudgetMegabytes << 20;
    char* end = nullptr;
    const unsigned long megabytes = std::strtoul(value, &end, 10);
    if (*end != '\0' || megabytes > (1ul << 20))
        return kDefaultBudgetMegabytes << 20;
    return static_cast<std::size_t>(megabytes) << 20;
}

// Takes the ring's oldest entries out while `keep` says so, into `leaving`. Its shard's lock
// is held.
template <typename Keep>
std::uint32_t TakeOldest(Ring& ring, HeldBlock* leaving, std::uint32_t room, Keep keep) {
    std::uint32_t taken = 0;
    while (ring.count > 0 && taken < room && !keep()) {
        const HeldBlock& oldest = ring.entries[ring.first];
        ring.heldBytes -= oldest.size;
        leaving[taken++] = oldest;
        ring.first = (ring.first + 1) % kRingEntries;
        --ring.count;
    }
    // The next to leave has long gone cold: the lines of its header (just before it) and of
    // its first bytes, where its check starts, are asked for now, so that their misses overlap
    // the program's work until this thread's next release instead of stalling that release.
    if (taken > 0 && ring.count > 0) {
        const auto* next = static_cast<const unsigned char*>(ring.entries[ring.first].pointer);
        __builtin_prefetch(next - 1, 1);
        __builtin_prefetch(next, 0);
    }
    return taken;
}

}  // namespace

void PrepareQuarantine(bool poolsInUse) {
    const std::size_t budget = BudgetFromEnvironment();
    if (!poolsInUse || budget == 0)
        return;
    void* memory = mmap(nullptr, sizeof(HeldBlock) * kRingEntries * kGroupCount * kShards,
                        PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED)
        return;
    for (std::uint32_t group = 0; group < kGroupCount; ++group)
        groupBudgets[group] = budget / kShards / 16 * kGroups[group].share;
    HeldBlock* entries = static_cast<HeldBlock*>(memory);
    for (Shard& shard : shards) {
        for (Ring& ring : shard.rings) {
            ring.entries = entries;
            entries += kRingEntries;
        }
    }
}

bool QuarantineOn() {
    return shards[0].rings[0].entries != nullptr;
}

bool Quarantines(std::size_t size) {
    return QuarantineOn() && size <= groupBudgets[kLargeGroup] / 2;
}

std::uint32_t Hold(const HeldBlock& block, HeldBlock* leaving, std::uint32_t room) {
    std::memset(block.pointer, kReleasedPattern, PatternedBytes(block.size));
    Shard& shard = OwnShard();
    const std::uint32_t group = GroupOf(block.size);
    const std::size_t budget = groupBudgets[group];
    Ring& ring = shard.rings[group];
    Lock(shard);
    // Room in the ring first, then in the budget.
    std::uint32_t taken =
        TakeOldest(ring, leaving, room, [&] { return ring.count < kRingEntries; });
    ring.entries[(ring.first + ring.count) % kRingEntries] = block;
    ++ring.count;
    ring.heldBytes += block.size;
    taken +=
        TakeOldest(ring, leaving + taken, room - taken, [&] { return ring.heldBytes <= budget; });
    Unlock(shard);
    return taken;
}

std::uint32_t TakeAll(HeldBlock* leaving, std::uint32_t room) {
    if (!QuarantineOn())
        return 0;
    std::uint32_t taken = 0;
    for (Shard& shard : shards) {
        Lock(shard);
        for (Ring& ring : shard.rings)
            taken += TakeOldest(ring, leaving + taken, room - taken, [] { return false; });
        Unlock(shard);
    }
    return taken;
}

std::size_t FirstChangedByte(const void* pointer, std::size_t blockSize) {
    const auto* bytes = static_cast<const unsigned char*>(pointer);
    const std::size_t size = PatternedBytes(blockSize);
    constexpr std::uint64_t kWord = 0x0101010101010101u * kReleasedPattern;
    auto wordAt = [bytes](std::size_t at) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + at, sizeof word);
        return word;
    };
    // Four words at once, with one branch for them (the compiler makes it a vector compare),
    // then a word at a time up to the chunk with the change or the last whole word.
    std::size_t at = 0;
    for (; at + 32 <= size; at += 32) {
        const std::uint64_t changed = (wordAt(at) ^ kWord) | (wordAt(at + 8) ^ kWord) |
                                      (wordAt(at + 16) ^ kWord) | (wordAt(at + 24) ^ kWord);
        if (changed != 0)
            break;
    }
    for (; at + 8 <= size; at += 8) {
        if (wordAt(at) != kWord)
            break;
    }
    // An intact tail shorter than a word is read as the block's last word, which overlaps
    // the words already read.
    if (at < size && size >= 8 && at + 8 > size && wordAt(size - 8) == kWord)
        return blockSize;
    for (; at < size; ++at) {
        if (bytes[at] != kReleasedPattern)
            return at;
    }
    return blockSize;
}

}  // namespace zindle::preload
