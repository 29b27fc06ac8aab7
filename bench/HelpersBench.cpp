// What the inline helpers of zindle/zindle.h cost against the plain exports and against the
// C library's malloc family: pairs, zeroing allocation and reallocation by doubling.
//
// Linked against the library, so the method is the one the settings choose when it loads:
// run it once per method through bench/helpers-bench.sh.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "zindle/zindle.h"

namespace {

constexpr std::int32_t kContext = 70;

// One live block in each class a benchmark uses, so that the pool method does not create and
// destroy a pool with every pair (which it does when a pool's last block goes).
class Keepers {
  public:
    explicit Keepers(std::initializer_list<std::size_t> sizes) {
        for (std::size_t size : sizes)
            blocks_.push_back(
                ZindleAllocate(static_cast<std::uint32_t>(size), kContext, 0, nullptr, 0));
    }
    Keepers(std::size_t first, std::size_t last) {
        for (std::size_t size = first; size <= last; size *= 2)
            blocks_.push_back(
                ZindleAllocate(static_cast<std::uint32_t>(size), kContext, 0, nullptr, 0));
    }
    ~Keepers() {
        for (void* block : blocks_)
            ZindleRelease(block, kContext, 0, nullptr, 0);
    }
    Keepers(const Keepers&) = delete;
    Keepers& operator=(const Keepers&) = delete;

  private:
    std::vector<void*> blocks_;
};

// Allocate-release pairs of the benchmark's size, through `allocate` and `release`, each
// block's first byte written as a client initialising its object would: the same loop for
// the library and for the C library, both called directly. The keeper is `keeperExtra`
// bytes larger, to sit in the class of the library's block.
template <typename Allocate, typename Release>
void Pairs(benchmark::State& state, Allocate allocate, Release release,
           std::size_t keeperExtra = 0) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const Keepers keepers{size + keeperExtra};
    for (auto _ : state) {
        void* block = allocate(size);
        benchmark::DoNotOptimize(block);
        *static_cast<volatile unsigned char*>(block) = 1;
        release(block);
    }
}

void ReleaseHelpers(void* block) {
    zindle_free(block, kContext, nullptr, 0);
}
void ReleaseExports(void* block) {
    ZindleRelease(block, kContext, 0, nullptr, 0);
}

void PairHelpers(benchmark::State& state) {
    Pairs(
        state, [](std::size_t size) { return zindle_malloc(size, kContext, nullptr, 0); },
        ReleaseHelpers);
}

void PairExports(benchmark::State& state) {
    Pairs(
        state,
        [](std::size_t size) {
            return ZindleAllocate(static_cast<std::uint32_t>(size), kContext, 0, nullptr, 0);
        },
        ReleaseExports);
}

void PairMalloc(benchmark::State& state) {
    Pairs(
        state, [](std::size_t size) { return std::malloc(size); },
        [](void* block) { std::free(block); });
}

void ZeroedHelpers(benchmark::State& state) {
    Pairs(
        state, [](std::size_t size) { return zindle_calloc(1, size, kContext, nullptr, 0); },
        ReleaseHelpers);
}

// What a client of the exports writes by hand.
void ZeroedExports(benchmark::State& state) {
    Pairs(
        state,
        [](std::size_t size) {
            void* block = ZindleAllocate(static_cast<std::uint32_t>(size), kContext, 0, nullptr, 0);
            std::memset(block, 0, size);
            return block;
        },
        ReleaseExports);
}

void ZeroedMalloc(benchmark::State& state) {
    Pairs(
        state, [](std::size_t size) { return std::calloc(1, size); },
        [](void* block) { std::free(block); });
}

// From 16 bytes to the argument by doubling, writing the first byte at each step.
constexpr std::size_t kFirstSize = 16;

void DoublingHelpers(benchmark::State& state) {
    const auto last = static_cast<std::size_t>(state.range(0));
    const Keepers keepers(kFirstSize, last);
    for (auto _ : state) {
        void* block = nullptr;
        for (std::size_t size = kFirstSize; size <= last; size *= 2) {
            block = zindle_realloc(block, size, kContext, nullptr, 0);
            static_cast<char*>(block)[size - 1] = 1;
        }
        zindle_free(block, kContext, nullptr, 0);
    }
}

void DoublingExports(benchmark::State& state) {
    const auto last = static_cast<std::uint32_t>(state.range(0));
    const Keepers keepers(kFirstSize, last);
    for (auto _ : state) {
        void* block = nullptr;
        std::uint32_t held = 0;
        for (std::uint32_t size = kFirstSize; size <= last; size *= 2) {
            void* moved = ZindleAllocate(size, kContext, 0, nullptr, 0);
            if (block != nullptr) {
                std::memcpy(moved, block, held);
                ZindleRelease(block, kContext, 0, nullptr, 0);
            }
            block = moved;
            held = size;
            static_cast<char*>(block)[size - 1] = 1;
        }
        ZindleRelease(block, kContext, 0, nullptr, 0);
    }
}

void DoublingMalloc(benchmark::State& state) {
    const auto last = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        void* block = nullptr;
        for (std::size_t size = kFirstSize; size <= last; size *= 2) {
            block = std::realloc(block, size);
            static_cast<char*>(block)[size - 1] = 1;
        }
        std::free(block);
    }
}

void AlignedHelpers(benchmark::State& state) {
    Pairs(
        state,
        [](std::size_t size) { return zindle_aligned_alloc(64, size, kContext, nullptr, 0); },
        [](void* block) { zindle_aligned_free(block, kContext, nullptr, 0); },
        sizeof(ZindleAlignedHeader) + 63 + ZINDLE_GUARD_SIZE);
}

void AlignedMalloc(benchmark::State& state) {
    Pairs(
        state, [](std::size_t size) { return std::aligned_alloc(64, (size + 63) / 64 * 64); },
        [](void* block) { std::free(block); });
}

void Sizes(benchmark::internal::Benchmark* bench) {
    bench->Arg(16)->Arg(64)->Arg(100)->Arg(1000)->Arg(5000)->Arg(20000);
}

}  // namespace

BENCHMARK(PairHelpers)->Apply(Sizes);
BENCHMARK(PairExports)->Apply(Sizes);
BENCHMARK(PairMalloc)->Apply(Sizes);
BENCHMARK(ZeroedHelpers)->Apply(Sizes);
BENCHMARK(ZeroedExports)->Apply(Sizes);
BENCHMARK(ZeroedMalloc)->Apply(Sizes);
BENCHMARK(DoublingHelpers)->Arg(4096)->Arg(1 << 20);
BENCHMARK(DoublingExports)->Arg(4096)->Arg(1 << 20);
BENCHMARK(DoublingMalloc)->Arg(4096)->Arg(1 << 20);
BENCHMARK(AlignedHelpers)->Arg(100)->Arg(5000);
BENCHMARK(AlignedMalloc)->Arg(100)->Arg(5000);

BENCHMARK_MAIN();
