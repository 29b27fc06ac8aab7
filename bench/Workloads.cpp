// Each workload drives CurrentAllocator() only, so one binary measures every allocator, and
// a preloaded allocator takes the place of malloc/free in the "system" runs.
#include "Workloads.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "BenchAllocator.h"
#include "SizeMix.h"

namespace zindle::bench {
namespace {

constexpr std::uint32_t kPairSizes[] = {16,   48,   112,   240,   496,   1008,   2032,   4080,
                                        5104, 6000, 16384, 40000, 50000, 100000, 300000, 1048576};
constexpr std::int64_t kLiveSets[] = {1000, 10000, 100000, 1000000};
constexpr std::uint32_t kThreadCounts[] = {1, 2, 4};
constexpr std::uint32_t kMaxThreads = 4;

// The caller writes its first byte, as a client initialising its object would.
void* AllocateTouched(std::uint32_t size) {
    void* block = CurrentAllocator().allocate(size);
    if (block != nullptr)
        *static_cast<volatile unsigned char*>(block) = 1;
    return block;
}

void Release(void* block) {
    CurrentAllocator().release(block);
}

// One block of the size stays live throughout, so that with the pools a pair neither
// creates nor destroys a pool.
void Pairs(benchmark::State& state, std::uint32_t size) {
    void* keeper = AllocateTouched(size);
    for (auto _ : state) {
        void* block = AllocateTouched(size);
        benchmark::DoNotOptimize(block);
        Release(block);
    }
    Release(keeper);
    state.SetItemsProcessed(state.iterations());
}

void Pair(benchmark::State& state) {
    Pairs(state, static_cast<std::uint32_t>(state.range(0)));
}

// Pairs where each thread asks for a size of its own fixed-size class, as threads that each
// work with objects of their own type: with a lock per class they need not take turns.
constexpr std::uint32_t kOwnClassSizes[] = {16, 48, 112, 240};

void PairOwnClass(benchmark::State& state) {
    const auto thread = static_cast<std::size_t>(state.thread_index());
    Pairs(state, kOwnClassSizes[thread % std::size(kOwnClassSizes)]);
}

std::vector<std::size_t> ShuffledOrder(std::size_t count, std::uint32_t seed) {
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(seed));
    return order;
}

// Fills a live set untimed, then times releasing it in random order. `idleBlocks` are held
// the whole time and never touched again: with the pools, one block in each of many pools.
void TimedRandomRelease(benchmark::State& state, std::size_t count, std::uint32_t onlySize = 0) {
    const std::vector<std::uint32_t> sizes =
        onlySize != 0 ? std::vector<std::uint32_t>(count, onlySize) : DesktopSizes(count, false);
    const std::vector<std::size_t> order = ShuffledOrder(count, 7);
    std::vector<void*> blocks(count);
    for (auto _ : state) {
        state.PauseTiming();
        for (std::size_t i = 0; i < count; ++i)
            blocks[i] = AllocateTouched(sizes[i]);
        state.ResumeTiming();
        for (std::size_t i : order)
            Release(blocks[i]);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
    state.counters["live"] = static_cast<double>(count);
}

void RandomRelease(benchmark::State& state) {
    TimedRandomRelease(state, static_cast<std::size_t>(state.range(0)));
}

// The same with every block of one small size: with the pools, one class and many pools.
void RandomReleaseSmall(benchmark::State& state) {
    TimedRandomRelease(state, static_cast<std::size_t>(state.range(0)), 16);
}

// One block in a size class where nothing else is live: with the pools, each pair makes a
// pool and destroys it.
void PairInEmptyClass(benchmark::State& state) {
    const auto size = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        void* block = AllocateTouched(size);
        benchmark::DoNotOptimize(block);
        Release(block);
    }
    state.SetItemsProcessed(state.iterations());
}

// The system calls such a pair cannot do without: a mapping of the smallest class's region
// (2048 slots of 32 bytes), its first page touched, and its unmapping.
void MapTouchUnmap(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        void* region =
            mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region == MAP_FAILED) {
            state.SkipWithError("mmap failed");
            break;
        }
        *static_cast<volatile unsigned char*>(region) = 1;
        munmap(region, size);
    }
    state.SetItemsProcessed(state.iterations());
}

// The pools' slot count for the smallest class: filling this many 8-byte blocks fills one pool.
constexpr std::size_t kSmallestClassSlots = 2048;

// 1,000 live blocks released in random order beside `range(0)` idle pools: many pools and a
// small working set, to set apart the cost of the pool count from that of the working set.
void RandomReleaseBesideIdlePools(benchmark::State& state) {
    const auto idlePools = static_cast<std::size_t>(state.range(0));
    std::vector<void*> filler(idlePools * kSmallestClassSlots);
    for (void*& block : filler)
        block = AllocateTouched(8);
    std::vector<void*> idle;
    for (std::size_t i = 0; i < filler.size(); ++i) {
        if (i % kSmallestClassSlots == kSmallestClassSlots - 1)
            idle.push_back(filler[i]);
        else
            Release(filler[i]);
    }
    filler.clear();
    TimedRandomRelease(state, 1000);
    for (void* block : idle)
        Release(block);
    state.counters["idle_blocks"] = static_cast<double>(idle.size());
}

// A steady state: each step replaces the block in a random slot of the live set with one of
// a size from the desktop mix. Per thread its own live set and its own stretch of steps.
struct MixedStep {
    std::uint32_t slot;
    std::uint32_t size;
};

const std::vector<MixedStep>& MixedSteps() {
    static const std::vector<MixedStep> steps = [] {
        constexpr std::size_t kSteps = 1 << 16;
        const std::vector<std::uint32_t> sizes = DesktopSizes(kSteps, true, 1234);
        std::mt19937 random(99);
        std::vector<MixedStep> made(kSteps);
        for (std::size_t i = 0; i < kSteps; ++i)
            made[i] = {static_cast<std::uint32_t>(random()), sizes[i]};
        return made;
    }();
    return steps;
}

void Mixed(benchmark::State& state) {
    const auto liveSlots = static_cast<std::size_t>(state.range(0));
    const std::vector<MixedStep>& steps = MixedSteps();
    std::vector<void*> live(liveSlots, nullptr);
    std::size_t next = static_cast<std::size_t>(state.thread_index()) * 7919;
    for (auto _ : state) {
        const MixedStep& step = steps[next++ & (steps.size() - 1)];
        void*& slot = live[step.slot % liveSlots];
        if (slot != nullptr)
            Release(slot);
        slot = AllocateTouched(step.size);
    }
    for (void* block : live) {
        if (block != nullptr)
            Release(block);
    }
    state.SetItemsProcessed(state.iterations());
}

// Blocks made on one thread and released on the next: thread t hands every block it makes to
// thread t + 1 (round the ring) and, for each block it makes, releases one that thread t - 1
// handed it, kBatch at a time, leaving kInFlight of them waiting, so a few hundred blocks are
// always live, as in a pipeline. A maker whose queue is full waits for its neighbour; it
// releases a block itself only once the neighbour is in its last iteration. So every block
// but a last few is released by another thread than its maker's, for every allocator alike,
// however the threads keep pace (a consumer that fell behind would otherwise leave its maker
// releasing its own blocks, and one that released whatever waited would leave its neighbour
// its work). Each side of a queue reads the other's index only when what it saw last is not
// enough, and a batch is taken with one store, so that the queue itself hands a cache line
// between the threads once per batch rather than once per block: what the threads share is
// the allocator's.
constexpr std::size_t kInFlight = 256;
constexpr std::size_t kBatch = 32;

class HandOver {
  public:
    static constexpr std::size_t kCapacity = 4096;

    // For the consumer: how many blocks wait, at least `wanted` if that many do.
    std::size_t Waiting(std::size_t wanted) {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        if (seenTail_ - head < wanted)
            seenTail_ = tail_.load(std::memory_order_acquire);
        return seenTail_ - head;
    }
    // For the producer.
    bool Push(void* block) {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - seenHead_ == kCapacity) {
            seenHead_ = head_.load(std::memory_order_acquire);
            if (tail - seenHead_ == kCapacity)
                return false;
        }
        slots_[tail % kCapacity] = block;
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }
    // For the consumer, after Waiting told that `count` (at most kBatch) wait: takes them
    // into `blocks`, with one store of its index for them all.
    void Take(void** blocks, std::size_t count) {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        for (std::size_t i = 0; i < count; ++i)
            blocks[i] = slots_[(head + i) % kCapacity];
        head_.store(head + count, std::memory_order_release);
    }

  private:
    // The consumer's line, the producer's line, then the slots.
    alignas(64) std::atomic<std::size_t> head_{0};
    std::size_t seenTail_ = 0;
    alignas(64) std::atomic<std::size_t> tail_{0};
    std::size_t seenHead_ = 0;
    alignas(64) void* slots_[kCapacity];
};

HandOver gHandOvers[kMaxThreads];
// Set by a thread as it starts its last iteration, so that its maker stops waiting for it.
std::atomic<bool> gLastLap[kMaxThreads];

// Releases a batch of what waits in `incoming` when `*owed` is a batch or more and a batch
// waits past the first kInFlight.
void ReleaseOwed(HandOver& incoming, std::size_t* owed) {
    if (*owed < kBatch || incoming.Waiting(kInFlight + kBatch) < kInFlight + kBatch)
        return;
    void* blocks[kBatch];
    incoming.Take(blocks, kBatch);
    for (void* block : blocks)
        Release(block);
    *owed -= kBatch;
}

// A wait of some hundreds of cycles that leaves the neighbour the lines of the queue while it
// catches up, rather than taking them back with every look.
void PauseBriefly() {
    for (int i = 0; i < 8; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
    }
}

void ProducerConsumer(benchmark::State& state) {
    const auto threads = static_cast<std::size_t>(state.threads());
    const auto self = static_cast<std::size_t>(state.thread_index());
    const std::size_t neighbour = (self + 1) % threads;
    HandOver& incoming = gHandOvers[self];
    HandOver& outgoing = gHandOvers[neighbour];
    // Before the loop's starting barrier, so that the neighbours see it.
    gLastLap[self].store(false, std::memory_order_relaxed);
    const std::vector<MixedStep>& steps = MixedSteps();
    std::size_t next = self * 7919;
    std::int64_t handedOver = 0;
    std::int64_t lap = 0;
    // Blocks made and not yet matched by a release of one handed in.
    std::size_t owed = 0;
    for (auto _ : state) {
        if (++lap == static_cast<std::int64_t>(state.max_iterations))
            gLastLap[self].store(true, std::memory_order_release);
        std::uint32_t size = steps[next++ & (steps.size() - 1)].size;
        size = size > 5104 ? size % 5104 + 1 : size;  // pooled sizes only: the queue is the point
        void* block = AllocateTouched(size);
        ++owed;
        bool handed = outgoing.Push(block);
        while (!handed && !gLastLap[neighbour].load(std::memory_order_acquire)) {
            ReleaseOwed(incoming, &owed);
            PauseBriefly();
            handed = outgoing.Push(block);
        }
        if (handed)
            ++handedOver;
        else
            Release(block);
        ReleaseOwed(incoming, &owed);
    }
    // Every thread has left its loop (the loop ends at a barrier): nobody pushes any more.
    while (incoming.Waiting(1) > 0) {
        void* last = nullptr;
        incoming.Take(&last, 1);
        Release(last);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["handed_over"] = benchmark::Counter(
        static_cast<double>(handedOver) / static_cast<double>(state.iterations()),
        benchmark::Counter::kAvgThreads);
}

}  // namespace

void RegisterWorkloads(const WorkloadLimits& limits) {
    for (std::uint32_t size : kPairSizes) {
        if (size <= limits.maxPairSize)
            benchmark::RegisterBenchmark("Pair", Pair)->Arg(size);
    }
    for (std::int64_t live : kLiveSets) {
        if (static_cast<std::size_t>(live) <= limits.maxLiveBlocks) {
            benchmark::RegisterBenchmark("RandomRelease", RandomRelease)
                ->Arg(live)
                ->Unit(benchmark::kMicrosecond);
        }
    }
    if (limits.maxLiveBlocks >= 1000000) {
        benchmark::RegisterBenchmark("RandomReleaseSmall", RandomReleaseSmall)
            ->Arg(1000000)
            ->Unit(benchmark::kMicrosecond);
    }
    constexpr std::int64_t kSmallestClassRegion = 65536;
    benchmark::RegisterBenchmark("PairInEmptyClass", PairInEmptyClass)
        ->Arg(16)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("MapTouchUnmap", MapTouchUnmap)
        ->Arg(kSmallestClassRegion)
        ->Unit(benchmark::kMicrosecond);
    constexpr std::int64_t kIdlePools = 1000;
    // The set-up holds a pool's worth of blocks per idle pool at its peak.
    if (static_cast<std::size_t>(kIdlePools) * kSmallestClassSlots <= 4 * limits.maxLiveBlocks) {
        benchmark::RegisterBenchmark("RandomReleaseIdlePools", RandomReleaseBesideIdlePools)
            ->Arg(kIdlePools)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("Mixed", Mixed)->Arg(4096);
    for (std::uint32_t threads : kThreadCounts) {
        benchmark::RegisterBenchmark("PairThreads", Pair)
            ->Arg(64)
            ->Threads(static_cast<int>(threads))
            ->UseRealTime();
        benchmark::RegisterBenchmark("PairOwnClassThreads", PairOwnClass)
            ->Threads(static_cast<int>(threads))
            ->UseRealTime();
        benchmark::RegisterBenchmark("MixedThreads", Mixed)
            ->Arg(1024)
            ->Threads(static_cast<int>(threads))
            ->UseRealTime();
        benchmark::RegisterBenchmark("ProducerConsumer", ProducerConsumer)
            ->Threads(static_cast<int>(threads))
            ->UseRealTime();
    }
}

}  // namespace zindle::bench
