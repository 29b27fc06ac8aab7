// The same threaded program twice: its containers and objects on the standard allocator, then
// on Zindle, each kind of storage under a context of its own. Both runs must compute the same
// digest; afterwards the report (on standard error) shows every context balanced.
#include <emmintrin.h>

#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "helpers/HelpersHost.h"
#include "zindle/zindle.hpp"

namespace zindle::helpers {
namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 8;

enum : std::int32_t {
    kVectorContext = 40,
    kMapContext = 41,
    kHashContext = 42,
    kStringContext = 43,
    kDequeContext = 44,
    kObjectContext = 45,
    kTileContext = 46,
};

struct NoBase {};

// The standard allocator and plain classes.
struct StandardFamily {
    template <typename T, std::int32_t>
    using Allocator = std::allocator<T>;
    template <std::int32_t>
    using Base = NoBase;
};

// Offers the same two nested templates as StandardFamily, so the workload is written once. Here
// the context becomes part of the allocator's type and of the base class.
struct ZindleFamily {
    template <typename T, std::int32_t Context>
    using Allocator = zindle::allocator<T, Context>;
    template <std::int32_t Context>
    using Base = zindle::object<Context>;
};

// 16 bytes the compiler loads with aligned vector moves.
struct alignas(16) Lanes {
    __m128i value;
};

template <typename Family>
struct Particle : Family::template Base<kObjectContext> {
    Lanes position;
    Lanes speed;
    explicit Particle(int seed)
        : position{_mm_set_epi32(seed, seed + 1, seed + 2, seed + 3)},
          speed{_mm_set1_epi32(seed * 7)} {}
    // The intrinsic's last argument lands in lane 0. With seed 5 the lanes are 8, 7, 6, 5 and the
    // speed is 35, so one step gives 43, 42, 41, 40 and returns 43 ^ (40 << 20). Widening before
    // the shift keeps the high bits.
    std::uint64_t Step() {
        position.value = _mm_add_epi32(position.value, speed.value);
        alignas(16) std::uint32_t lanes[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), position.value);
        return std::uint64_t{lanes[0]} ^ (std::uint64_t{lanes[3]} << 20);
    }
};

// Wider than a plain operator new promises, so it takes the aligned forms.
template <typename Family>
struct alignas(64) Tile : Family::template Base<kTileContext> {
    // 80 bytes of cells under an alignment of 64 make a tile at least 128 bytes, so the second
    // tile of an array is aligned too.
    std::uint32_t cells[20] = {};
};

// The standard hash serves strings of the standard allocator only.
struct TextHash {
    // Hashes the characters alone, so equal text gives an equal hash whichever allocator the
    // string uses.
    template <typename Text>
    std::size_t operator()(const Text& text) const {
        return std::hash<std::string_view>{}(std::string_view(text.data(), text.size()));
    }
};

struct Digest {
    std::uint64_t value = 1469598103934665603ull;
    std::uint64_t misaligned = 0;
    // The multiplication makes the result depend on the order of the words, so both runs must add
    // them in the same order. Overflow wraps, as the type is unsigned.
    void Add(std::uint64_t word) { value = (value ^ word) * 1099511628211ull; }
    void Check(const void* block, std::size_t alignment) {
        if (reinterpret_cast<std::uintptr_t>(block) % alignment != 0)
            ++misaligned;
    }
};

template <typename Family>
void Round(int thread, int round, Digest& digest) {
    using String = std::basic_string<char, std::char_traits<char>,
                                     typename Family::template Allocator<char, kStringContext>>;
    using ParticleT = Particle<Family>;
    using TileT = Tile<Family>;
    // Rounds stay below 1000, so no two pairs of thread and round share a seed.
    const int seed = thread * 1000 + round;

    std::vector<Lanes, typename Family::template Allocator<Lanes, kVectorContext>> lanes;
    for (int i = 0; i < 40; ++i)
        lanes.push_back(Lanes{_mm_set1_epi32(seed + i)});
    digest.Check(lanes.data(), 16);

    std::map<int, String, std::less<int>,
             typename Family::template Allocator<std::pair<const int, String>, kMapContext>>
        names;
    // The 20 keys are distinct, as 97 is prime and i stays below it, so every emplace inserts.
    // Lengths from 24 to 43 exceed the usual short-string buffers and make the strings allocate.
    for (int i = 0; i < 20; ++i)
        names.emplace((seed * 13 + i * 7) % 97,
                      String(static_cast<std::size_t>(24 + i), static_cast<char>('a' + i)));

    std::unordered_map<
        String, int, TextHash, std::equal_to<String>,
        typename Family::template Allocator<std::pair<const String, int>, kHashContext>>
        counts;
    for (const auto& [key, name] : names)
        counts[name + String(20, 'k')] += key;

    std::deque<std::int64_t, typename Family::template Allocator<std::int64_t, kDequeContext>>
        queue;
    // The push comes first, so the pop never meets an empty queue. 300 pushes and 100 pops leave
    // 200 values, from seed + 100 to seed + 299.
    for (int i = 0; i < 300; ++i) {
        queue.push_back(seed + i);
        if (i % 3 == 0)
            queue.pop_front();
    }

    std::vector<ParticleT*> particles;
    for (int i = 0; i < 5; ++i) {
        particles.push_back(new ParticleT(seed + i));
        digest.Check(particles.back(), 16);
    }
    // Particle has no default constructor, so each element of the array is given its own.
    auto* group = new ParticleT[3]{ParticleT(seed), ParticleT(seed + 1), ParticleT(seed + 2)};
    digest.Check(group, 16);
    auto* tile = new TileT;
    digest.Check(tile, 64);
    auto* tiles = new TileT[2];
    digest.Check(tiles, 64);

    for (ParticleT* particle : particles)
        digest.Add(particle->Step());
    for (int i = 0; i < 3; ++i)
        digest.Add(group[i].Step());
    for (const Lanes& lane : lanes)
        digest.Add(static_cast<std::uint64_t>(_mm_cvtsi128_si32(lane.value)));
    for (const auto& [key, name] : names)
        digest.Add(static_cast<std::uint64_t>(key) * name.size());
    // A plain sum does not depend on the hash table's iteration order, which the digest would if
    // each entry were added by itself.
    std::uint64_t sum = 0;
    for (const auto& [name, count] : counts)
        sum += name.size() * 31 + static_cast<std::uint64_t>(count);
    digest.Add(sum);
    for (std::int64_t value : queue)
        digest.Add(static_cast<std::uint64_t>(value));
    tile->cells[3] = static_cast<std::uint32_t>(seed);
    tiles[1].cells[19] = tile->cells[3] * 3;
    digest.Add(tiles[1].cells[19]);

    for (ParticleT* particle : particles)
        delete particle;
    delete[] group;
    delete tile;
    delete[] tiles;
}

template <typename Family>
Digest Run() {
    // Each thread writes only its own element, so no lock is needed. The array outlives the
    // threads because they are joined before it is read.
    Digest digests[kThreads];
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([thread, &digests] {
            for (int round = 0; round < kRounds; ++round)
                Round<Family>(thread, round, digests[thread]);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    Digest total;
    // Combined by thread index and not by who finished first, so the total is the same on every
    // run.
    for (const Digest& digest : digests) {
        total.Add(digest.value);
        total.misaligned += digest.misaligned;
    }
    return total;
}

}  // namespace

// Each run has destroyed its containers and joined its threads before the report is made. The two
// digests are only printed here, and comparing them is left to whoever reads the output.
void RunContainerWorkload() {
    const Digest standard = Run<StandardFamily>();
    const Digest zindle = Run<ZindleFamily>();
    std::printf("digest standard %016llx zindle %016llx\n",
                static_cast<unsigned long long>(standard.value),
                static_cast<unsigned long long>(zindle.value));
    std::printf("misaligned objects %llu\n", static_cast<unsigned long long>(zindle.misaligned));
    ZindleReport();
}

}  // namespace zindle::helpers
