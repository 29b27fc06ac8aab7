// The private heap on its own, without the exports and the counters, against the system
// allocator (malloc/free) in the same loop and the same run: an allocate/release pair per
// size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/native.h"

namespace {

using zindle::platform::PrivateHeap;

constexpr std::size_t kPairSizes[] = {16, 64, 100, 1000, 20000};

void BM_HeapPair(benchmark::State& state) {
    const std::size_t size = kPairSizes[state.range(0)];
    PrivateHeap* heap = zindle::platform::native::CreatePrivateHeap();
    for (auto _ : state) {
        void* block = zindle::platform::PrivateHeapAllocate(heap, size);
        benchmark::DoNotOptimize(block);
        zindle::platform::PrivateHeapFree(heap, block);
    }
    zindle::platform::DestroyPrivateHeap(heap);
    state.SetLabel(std::to_string(size) + " bytes");
}

void BM_MallocPair(benchmark::State& state) {
    const std::size_t size = kPairSizes[state.range(0)];
    for (auto _ : state) {
        void* block = std::malloc(size);
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
    state.SetLabel(std::to_string(size) + " bytes");
}

constexpr int kPairCount = sizeof(kPairSizes) / sizeof(kPairSizes[0]);

}  // namespace

BENCHMARK(BM_HeapPair)->DenseRange(0, kPairCount - 1);
BENCHMARK(BM_MallocPair)->DenseRange(0, kPairCount - 1);
BENCHMARK_MAIN();
