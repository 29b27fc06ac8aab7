// The inline helpers and the C++ header on 32-bit Windows, linked against the import library:
// blocks of the exports are 8-aligned here, so 16-byte class objects and over-aligned storage
// go through the aligned helpers. Prints "helpers ok", or each failed check and exits 1.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "zindle/zindle.hpp"

namespace {

int failures = 0;

// A failed check is counted and the run goes on, so one run lists each failure; detail carries the
// loop value that led to it.
void Expect(bool ok, const char* what, long long detail = 0) {
    if (!ok) {
        ++failures;
        std::printf("FAIL %s (%lld)\n", what, detail);
    }
}

bool IsAligned(const void* block, std::size_t alignment) {
    return reinterpret_cast<std::uintptr_t>(block) % alignment == 0;
}

struct alignas(16) Lanes {
    float values[4];
};

// The alignment of 16 comes from the Lanes member alone, and already exceeds the 8 bytes that
// plain blocks guarantee.
struct Particle : zindle::object<45> {
    Lanes position{};
};

struct alignas(64) Tile : zindle::object<46> {
    unsigned char cells[40] = {};
};

}  // namespace

int main() {
    Expect(ZINDLE_BLOCK_ALIGNMENT == 8, "the block alignment of this target");
    for (const std::size_t size : {0u, 1u, 17u, 5104u, 5105u, 70000u, 300000u}) {
        auto* block = static_cast<unsigned char*>(ZINDLE_CALLOC(1, size, 62));
        Expect(block != nullptr && IsAligned(block, 8), "calloc", static_cast<long long>(size));
        // Size 0 has no last byte, so byte 0 is read instead; a block of size 0 must therefore
        // still have one readable byte.
        Expect(block != nullptr && block[size == 0 ? 0 : size - 1] == 0, "calloc zeroes",
               static_cast<long long>(size));
        block = static_cast<unsigned char*>(ZINDLE_REALLOC(block, size + 3000, 62));
        Expect(block != nullptr && block[0] == 0, "realloc keeps the contents",
               static_cast<long long>(size));
        Expect(ZINDLE_FREE(block, 62), "free", static_cast<long long>(size));
    }
    // The product is 2^32, which wraps to 0 in a 32-bit size_t; without an overflow check the call
    // could hand out a tiny block instead of null.
    Expect(ZINDLE_CALLOC(65536, 65536, 62) == nullptr, "calloc beyond 32 bits");
    for (std::size_t alignment = 1; alignment <= 4096; alignment *= 2) {
        void* block = ZINDLE_ALIGNED_ALLOC(alignment, 100, 62);
        Expect(block != nullptr && IsAligned(block, alignment), "aligned alloc",
               static_cast<long long>(alignment));
        // All 100 requested bytes are written before the block is freed, so the free succeeds only
        // if none of them overlaps the helper's own bookkeeping.
        std::memset(block, 1, 100);
        Expect(ZINDLE_ALIGNED_FREE(block, 62), "aligned free", static_cast<long long>(alignment));
    }
    auto* damaged = static_cast<unsigned char*>(ZINDLE_ALIGNED_ALLOC(32, 40, 62));
    // The block's bytes are 0 to 39, so index 40 is the first one past the request, and the free
    // must answer false.
    damaged[40] = 0;
    Expect(!ZINDLE_ALIGNED_FREE(damaged, 62), "an overrun of an aligned block is refused");

    std::vector<Lanes, zindle::allocator<Lanes, 40>> lanes(50);
    Expect(IsAligned(lanes.data(), 16), "allocator storage of a 16-byte type");
    std::vector<Particle*> particles;
    for (int i = 0; i < 20; ++i) {
        // An 8-aligned address is also 16-aligned about half the time by luck, so twenty particles
        // are kept alive together to have twenty different addresses checked.
        particles.push_back(new (ZINDLE_HERE) Particle);
        Expect(IsAligned(particles.back(), 16), "a class with a 16-byte member", i);
    }
    for (Particle* particle : particles)
        delete particle;
    auto* group = new Particle[3];
    Expect(IsAligned(group, 16), "an array of it");
    delete[] group;
    auto* tile = new Tile;
    Expect(IsAligned(tile, 64), "an over-aligned class");
    delete tile;

    if (failures == 0)
        std::printf("helpers ok\n");
    return failures == 0 ? 0 : 1;
}
