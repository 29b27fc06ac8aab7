// The pool manager against the system allocator (malloc/free) in the same run:
// - an allocate/release pair per size class, with one pool of the class kept alive so the
//   pair does not create and destroy a pool each time;
// - releases in random order with 1,000 to 1,000,000 live blocks, so the cost of one
//   release can be compared as the number of pools grows;
// - the machine's own price of handing a cache line from one processor to another, the
//   cost that bounds every lock and every pool shared between threads;
// - threads allocating and releasing extra-large blocks at once, with released regions kept.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "pools/pool.h"

namespace {

using zindle::PoolKind;
using zindle::PoolManager;

constexpr std::uint32_t kPairSizes[] = {16,   48,   112,  240,   496,   1008,  2032,
                                        4080, 5104, 6000, 40000, 50000, 300000};

void BM_PoolPair(benchmark::State& state) {
    const std::uint32_t size = kPairSizes[state.range(0)];
    PoolManager* manager = PoolManager::Create(nullptr);
    PoolKind kind = 0;
    void* keeper = manager->Allocate(size, &kind);
    for (auto _ : state) {
        void* block = manager->Allocate(size, &kind);
        benchmark::DoNotOptimize(block);
        std::uint32_t released = 0;
        manager->Release(block, &released);
    }
    std::uint32_t released = 0;
    manager->Release(keeper, &released);
    manager->Destroy();
    state.SetLabel(std::to_string(size) + " bytes");
}

void BM_MallocPair(benchmark::State& state) {
    const std::uint32_t size = kPairSizes[state.range(0)];
    void* keeper = std::malloc(size);
    for (auto _ : state) {
        void* block = std::malloc(size);
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
    std::free(keeper);
    state.SetLabel(std::to_string(size) + " bytes");
}

// Sizes across the fixed classes and the variable bands, in the proportions a client
// might ask for: mostly small blocks, a few mid-size ones.
std::vector<std::uint32_t> MixedSizes(std::size_t count) {
    std::mt19937 random(42);
    std::vector<std::uint32_t> sizes(count);
    for (std::uint32_t& size : sizes) {
        const std::uint32_t pick = random() % 100;
        size = pick < 90   ? random() % 1009
               : pick < 98 ? 1009 + random() % 4096
                           : 5105 + random() % 20000;
    }
    return sizes;
}

std::vector<std::size_t> ShuffledOrder(std::size_t count) {
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    return order;
}

// Time only the releases: fill, then release every block in random order.
void BM_PoolRandomRelease(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::vector<std::uint32_t> sizes = MixedSizes(count);
    const std::vector<std::size_t> order = ShuffledOrder(count);
    std::vector<void*> blocks(count);
    std::size_t pools = 0;
    for (auto _ : state) {
        state.PauseTiming();
        PoolManager* manager = PoolManager::Create(nullptr);
        PoolKind kind = 0;
        for (std::size_t i = 0; i < count; ++i)
            blocks[i] = manager->Allocate(sizes[i], &kind);
        pools = manager->FixedPoolsForTesting().size() + manager->VariablePoolsForTesting().size();
        state.ResumeTiming();
        for (std::size_t i : order) {
            std::uint32_t released = 0;
            manager->Release(blocks[i], &released);
        }
        state.PauseTiming();
        manager->Destroy();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    state.counters["pools"] = static_cast<double>(pools);
}

void BM_MallocRandomRelease(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::vector<std::uint32_t> sizes = MixedSizes(count);
    const std::vector<std::size_t> order = ShuffledOrder(count);
    std::vector<void*> blocks(count);
    for (auto _ : state) {
        state.PauseTiming();
        for (std::size_t i = 0; i < count; ++i)
            blocks[i] = std::malloc(sizes[i] + 1);
        state.ResumeTiming();
        for (std::size_t i : order)
            std::free(blocks[i]);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

// A 300 KB block allocated, its first and last bytes written, and released, by each of the
// threads at once, on one manager that keeps released regions (as under the preload): what
// threads pay when every block of theirs is extra-large and each release's region serves the
// next request.
PoolManager* KeepingManager() {
    static PoolManager* const manager = [] {
        PoolManager* made = PoolManager::Create(nullptr);
        made->SetKeepsReleasedRegions(true);
        return made;
    }();
    return manager;
}

void BM_PoolExtraLargeThreads(benchmark::State& state) {
    constexpr std::uint32_t kSize = 300000;
    PoolManager* manager = KeepingManager();
    PoolKind kind = 0;
    for (auto _ : state) {
        auto* block = static_cast<unsigned char*>(manager->Allocate(kSize, &kind));
        block[0] = 1;
        block[kSize - 1] = 1;
        benchmark::DoNotOptimize(block);
        std::uint32_t released = 0;
        manager->Release(block, &released);
    }
    state.SetItemsProcessed(state.iterations());
}

// Two threads take turns writing one word, each waiting to see the other's write: one
// iteration is two hand-overs of the word's cache line, and the time is given per hand-over.
// Pools shared between threads pay this for every line that changes processor.
alignas(64) std::atomic<std::uint64_t> gTurn{0};

void BM_LineHandOver(benchmark::State& state) {
    const std::uint64_t mine = static_cast<std::uint64_t>(state.thread_index());
    if (mine == 0)
        gTurn.store(0, std::memory_order_relaxed);
    std::uint64_t turn = mine;
    for (auto _ : state) {
        while (gTurn.load(std::memory_order_acquire) != turn) {
        }
        gTurn.store(turn + 1, std::memory_order_release);
        turn += 2;
    }
    // The partner's last turn may still wait on this thread's final write: there is none
    // missing, as both threads run the same number of iterations.
    state.SetItemsProcessed(state.iterations() * 2);
}

constexpr int kPairCount = sizeof(kPairSizes) / sizeof(kPairSizes[0]);

}  // namespace

BENCHMARK(BM_PoolPair)->DenseRange(0, kPairCount - 1);
BENCHMARK(BM_MallocPair)->DenseRange(0, kPairCount - 1);
BENCHMARK(BM_PoolRandomRelease)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MallocRandomRelease)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_LineHandOver)->Threads(2)->UseRealTime();
BENCHMARK(BM_PoolExtraLargeThreads)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

BENCHMARK_MAIN();
