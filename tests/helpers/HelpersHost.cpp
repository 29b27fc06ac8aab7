// zindle-helpers-host SCENARIO: runs one scenario through the helpers of zindle/zindle.h and
// zindle/zindle.hpp in the method the settings choose; see HelpersHost.h.
#include "helpers/HelpersHost.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "zindle/zindle.hpp"

namespace zindle::helpers {
namespace {

// Runs one scenario, picked by the second command-line argument, through the allocation helpers
// and turns the outcome into an exit status. The scenarios hand each condition to Expect, which
// prints a failure and raises this shared counter instead of stopping, so one run can list several
// failures. Block contents are judged by writing a pattern and reading it back. In the damage
// scenario some refusals show only in the library's log, which HelpersTest reads along with the
// printed lines, so positions, names and numbers of calls here must stay in step with that test.
int failures = 0;

constexpr std::int32_t kCasesContext = 62;

bool IsAligned(const void* block, std::size_t alignment) {
    return reinterpret_cast<std::uintptr_t>(block) % alignment == 0;
}

// The size the library tells for a block, or -1.
long long SizeOf(void* block) {
    std::uint32_t size = 0;
    // No 32-bit size widens to -1, so a failed query cannot pass for a real size in the callers'
    // comparisons.
    return ZindleQuery(block, &size) ? static_cast<long long>(size) : -1;
}

unsigned char PatternByte(std::size_t at) {
    // Depends on the offset alone, so a moved block can be checked without its old copy: offsets
    // 0, 1 and 9 give 7, 38 and 30 (286 cut to a byte). The pattern repeats after 256 bytes.
    return static_cast<unsigned char>(at * 31 + 7);
}

void Fill(void* block, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(block);
    for (std::size_t at = 0; at < size; ++at)
        bytes[at] = PatternByte(at);
}

bool Holds(const void* block, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    for (std::size_t at = 0; at < size; ++at) {
        if (bytes[at] != PatternByte(at))
            return false;
    }
    return true;
}

bool IsZero(const void* block, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    for (std::size_t at = 0; at < size; ++at) {
        if (bytes[at] != 0)
            return false;
    }
    return true;
}

void* Malloc(std::size_t size) {
    // The position passed is this line, not the caller's, for every block made through this
    // wrapper.
    return zindle_malloc(size, kCasesContext, __FILE__, __LINE__);
}
bool Free(void* block) {
    return zindle_free(block, kCasesContext, __FILE__, __LINE__);
}

// Sizes at the edges of every fixed-size class, of the variable-size pools and of each
// extra-large band.
constexpr std::uint32_t kSizes[] = {
    0,      1,      16,     17,     48,     49,     112,     113,    240,    241,
    496,    497,    1008,   1009,   2032,   2033,   4080,    4081,   5104,   5105,
    6000,   49151,  49152,  65535,  65536,  65537,  106495,  106496, 131072, 131073,
    163839, 163840, 196608, 196609, 262143, 262144, 1000000,
};

void PlainAndZeroedCases() {
    for (const std::uint32_t size : kSizes) {
        // A request for zero bytes counts as a block of one byte, which is then filled and checked
        // like the others.
        const std::size_t held = size == 0 ? 1 : size;
        void* block = Malloc(size);
        Expect(block != nullptr, "malloc", size);
        if (block == nullptr)
            continue;
        Expect(IsAligned(block, ZINDLE_BLOCK_ALIGNMENT), "malloc alignment", size);
        Expect(SizeOf(block) == static_cast<long long>(held), "malloc size", size);
        Fill(block, held);
        Expect(Holds(block, held), "malloc bytes", size);
        Expect(Free(block), "free", size);

        // A dirtied block of the class is taken back first, so zeroing must be the helper's.
        void* keeper = Malloc(size);
        // The keeper is released last, so this size still has a live block while the dirty one is
        // freed and calloc runs.
        void* dirty = Malloc(size);
        std::memset(dirty, 0xAB, held);
        Free(dirty);
        void* zeroed = zindle_calloc(1, size, kCasesContext, __FILE__, __LINE__);
        Expect(zeroed != nullptr && IsZero(zeroed, held), "calloc zeroes", size);
        // A null result was already counted by the check above and is not reported twice.
        Expect(zeroed == nullptr || IsAligned(zeroed, ZINDLE_BLOCK_ALIGNMENT), "calloc alignment",
               size);
        Free(zeroed);
        Free(keeper);
    }

    void* first = Malloc(0);
    void* second = Malloc(0);
    void* noCount = zindle_calloc(0, 8, kCasesContext, __FILE__, __LINE__);
    void* noSize = zindle_calloc(8, 0, kCasesContext, __FILE__, __LINE__);
    Expect(first && second && noCount && noSize, "size zero gives a block");
    // Both blocks are still live, so equal addresses would mean one block with two owners.
    Expect(first != second, "size zero blocks are distinct");
    Expect(Free(first) && Free(second) && Free(noCount) && Free(noSize), "size zero frees");

    const std::size_t most = static_cast<std::size_t>(-1);
    // With a 64-bit size_t this is 2^63 times 2, which wraps to 0; an unchecked product would look
    // like a valid request for size zero.
    Expect(zindle_calloc(most / 2 + 1, 2, kCasesContext, nullptr, 0) == nullptr,
           "calloc overflow of size_t");
    // This product wraps to 1, so without an overflow check it would pass as a one-byte request.
    Expect(zindle_calloc(most, most, kCasesContext, nullptr, 0) == nullptr,
           "calloc overflow of size_t, both large");
    // The product is 2^32, one more than a 32-bit size can hold; cut to 32 bits it would be 0.
    Expect(zindle_calloc(65536, 65536, kCasesContext, nullptr, 0) == nullptr,
           "calloc beyond 32 bits");
    if (sizeof(std::size_t) > 4) {
        // Two shifts by 16 because this branch is compiled for a 32-bit size_t too, where a single
        // shift by 32 would be undefined.
        Expect(Malloc(std::size_t{1} << 16 << 16) == nullptr, "malloc beyond 32 bits");
    }
}

void ReallocationCases() {
    // Growing through every kind, then shrinking back; the contents stay up to the smaller size.
    const std::size_t steps[] = {1,      100,   5104, 5105, 49152, 70000, 300000,
                                 200000, 60000, 5104, 100,  10,    0};
    // Starting from null makes the first step a plain allocation, with no earlier contents to
    // compare.
    void* block = nullptr;
    std::size_t held = 0;
    for (const std::size_t size : steps) {
        void* moved = zindle_realloc(block, size, kCasesContext, __FILE__, __LINE__);
        Expect(moved != nullptr, "realloc", static_cast<long long>(size));
        // The old block is still in `block`, so the release after the loop gets it.
        if (moved == nullptr)
            break;
        const std::size_t now = size == 0 ? 1 : size;
        Expect(IsAligned(moved, ZINDLE_BLOCK_ALIGNMENT), "realloc alignment",
               static_cast<long long>(size));
        Expect(SizeOf(moved) == static_cast<long long>(now), "realloc size",
               static_cast<long long>(size));
        // Compares the smaller of the two sizes: going from 1 to 100 checks one byte, from 300000
        // to 200000 checks 200000.
        Expect(Holds(moved, held < size ? held : size), "realloc keeps the contents",
               static_cast<long long>(size));
        // Refills the whole block, including the part just gained, so the next step knows every
        // byte it compares.
        Fill(moved, now);
        block = moved;
        held = now;
    }
    Expect(Free(block), "free after realloc");

    void* fresh = zindle_realloc(nullptr, 0, kCasesContext, __FILE__, __LINE__);
    Expect(fresh != nullptr, "realloc of null to size zero");
    // The block made for size zero holds one byte and zero asks for one byte again, so nothing has
    // to move.
    void* same = zindle_realloc(fresh, 0, kCasesContext, __FILE__, __LINE__);
    Expect(same == fresh, "realloc to the same size keeps the block");
    Free(same);

    // Failure leaves the old block as it was, still live.
    void* kept = Malloc(64);
    Fill(kept, 64);
    if (sizeof(std::size_t) > 4) {
        Expect(
            zindle_realloc(kept, std::size_t{1} << 16 << 16, kCasesContext, nullptr, 0) == nullptr,
            "realloc beyond 32 bits fails");
    }
    if (LoadedMethod() != ZINDLE_METHOD_CRT_HEAP) {
        // The run-time heap cannot tell a foreign pointer; the others refuse it.
        long long local = 0;
        // In the pool method this call leaves an ERROR line in the log, and HelpersTest expects
        // exactly one there; another refused pointer in these cases would break that count.
        Expect(zindle_realloc(&local, 10, kCasesContext, nullptr, 0) == nullptr,
               "realloc of a foreign pointer fails");
    }
    Expect(SizeOf(kept) == 64 && Holds(kept, 64), "failed realloc leaves the block");
    Expect(Free(kept), "free after failed realloc");
}

void AlignedCases() {
    const std::size_t sizes[] = {0, 1, 24, 5104, 70000, 300000};
    for (std::size_t alignment = 1; alignment <= 4096; alignment *= 2) {
        for (const std::size_t size : sizes) {
            void* block = zindle_aligned_alloc(alignment, size, kCasesContext, __FILE__, __LINE__);
            Expect(block != nullptr, "aligned alloc", static_cast<long long>(alignment));
            if (block == nullptr)
                continue;
            Expect(IsAligned(block, alignment), "aligned alloc alignment",
                   static_cast<long long>(alignment));
            // Alignments below the block alignment, such as 1, must not weaken it.
            Expect(IsAligned(block, ZINDLE_BLOCK_ALIGNMENT), "aligned alloc block alignment",
                   static_cast<long long>(alignment));
            // Uses the size as requested, so for size zero nothing is written, unlike in the plain
            // cases.
            Fill(block, size);
            Expect(Holds(block, size), "aligned bytes", static_cast<long long>(size));
            Expect(zindle_aligned_free(block, kCasesContext, __FILE__, __LINE__), "aligned free",
                   static_cast<long long>(alignment));
        }
    }
    // 24 and 48 are multiples of 8 and 16 but not powers of two, so a test for divisibility alone
    // would let them through.
    for (const std::size_t alignment : {0u, 3u, 24u, 48u}) {
        Expect(zindle_aligned_alloc(alignment, 8, kCasesContext, nullptr, 0) == nullptr,
               "no block for an alignment that is no power of two",
               static_cast<long long>(alignment));
    }
    // The size is 8 below the largest size_t; adding the alignment of 16 would wrap it to 7.
    Expect(zindle_aligned_alloc(16, static_cast<std::size_t>(-1) - 8, kCasesContext, nullptr, 0) ==
               nullptr,
           "aligned alloc overflow");
    Expect(zindle_aligned_free(nullptr, kCasesContext, nullptr, 0), "aligned free of null");
}

struct HerePosition : zindle::object<61> {
    int value = 5;
};

}  // namespace

// `detail` carries the size, alignment, offset or context under test, so a failure inside a loop
// tells which round it was.
void Expect(bool ok, const char* what, long long detail) {
    if (!ok) {
        ++failures;
        std::printf("FAIL %s (%lld)\n", what, detail);
    }
}

std::int32_t LoadedMethod() {
    const std::int32_t mode = ZindleGetInterface()->AllocationMode;
    // Any other mode is folded into the custom method, so callers compare against one value.
    return mode == ZINDLE_METHOD_CRT_HEAP || mode == ZINDLE_METHOD_PRIVATE_HEAP
               ? mode
               : ZINDLE_METHOD_CUSTOM;
}

void RunHelperCases() {
    PlainAndZeroedCases();
    ReallocationCases();
    AlignedCases();
    const int failedCheck = ZindleCHelperRoundTrip();
    // The number of the failed check becomes the detail, so it appears in brackets on the FAIL
    // line.
    Expect(failedCheck == 0, "the C helpers", failedCheck);
    // C++17: the macro names the position.
    const int line = __LINE__ + 1;
    HerePosition* here = new (ZINDLE_HERE) HerePosition;
    Expect(here->value == 5, "placement position constructed");
    delete here;
    std::printf("here-position %d\n", line);
    RunNewPosition();
}

void RunDamagedBlocks() {
    // Only the pools frame the library's own blocks with guards.
    const bool guarded = LoadedMethod() == ZINDLE_METHOD_CUSTOM;
    if (guarded) {
        // For a 24-byte block, 24 is the first byte behind it and -1 the last byte in front.
        for (const long offset : {24L, -1L}) {
            auto* bytes = static_cast<unsigned char*>(zindle_malloc(24, 63, __FILE__, __LINE__));
            bytes[offset] = 0;
            Expect(!zindle_free(bytes, 63, __FILE__, __LINE__), "damaged plain block refused",
                   offset);

            zindle::allocator<int, 64> ints;
            int* array = ints.allocate(6);
            reinterpret_cast<unsigned char*>(array)[offset == -1 ? -1L : long{6 * sizeof(int)}] = 0;
            // Returns no result, so the refusal shows only in the log. Three kinds of block,
            // damaged on two sides, make the six corruption lines HelpersTest counts.
            ints.deallocate(array, 6);

            struct Record : zindle::object<65> {
                std::uint64_t words[3] = {};
            };
            Record* record = new Record;
            reinterpret_cast<unsigned char*>(record)[offset == -1 ? -1L : long{sizeof(Record)}] = 0;
            delete record;
        }
    }
    // Aligned blocks carry guards of their own in every method.
    for (const long offset : {40L, -1L}) {
        auto* bytes =
            static_cast<unsigned char*>(zindle_aligned_alloc(64, 40, 66, __FILE__, __LINE__));
        bytes[offset] = 0;
        Expect(!zindle_aligned_free(bytes, 66, __FILE__, __LINE__), "damaged aligned block refused",
               offset);

        // The alignment pads sizeof(Tile) to 64, so the byte behind it is at 64, while the plain
        // aligned block above is damaged at 40, right after its requested size.
        struct alignas(64) Tile : zindle::object<67> {
            unsigned char bytes[40] = {};
        };
        Tile* tile = new Tile;
        reinterpret_cast<unsigned char*>(tile)[offset == -1 ? -1L : long{sizeof(Tile)}] = 0;
        delete tile;
    }
    std::printf("damaged guarded=%d\n", guarded ? 1 : 0);
}

void RunContextNames() {
    Expect(zindle_name_context(70, "Typeface"), "a name taken");
    Expect(zindle_name_context(72, "GlyphCache"), "a second name taken");
    // The later name replaces the earlier one; HelpersTest looks for this one in the log.
    Expect(zindle_name_context(72, "Glyphs"), "a context renamed");
    Expect(zindle_name_context(0, "Scratch"), "the first context named");
    // Refused, and nothing changed: the library's own contexts, IDs out of range, names that
    // are empty, too long or hold a control character.
    Expect(!zindle_name_context(128, "Lost"), "the unknown context kept");
    Expect(!zindle_name_context(-1, "Negative"), "a negative ID refused");
    Expect(!zindle_name_context(130, "TooHigh"), "an ID past the table refused");
    Expect(!zindle_name_context(70, ""), "an empty name refused");
    Expect(!zindle_name_context(70, nullptr), "a null name refused");
    Expect(!zindle_name_context(70, "ANameOfMoreThan23Characters"), "a long name refused");
    Expect(!zindle_name_context(70, "Two\nLines"), "a control character refused");
    // Exactly at the limit, which is inclusive; the refused name above has 27 characters.
    Expect(zindle_name_context(70, "ExactlyTwentyThreeChars"), "a name of 23 taken");
    Expect(zindle_name_context(70, "Typeface"), "renamed back");
    // Context 71 gets its name from the settings HelpersTest writes. One allocation and one
    // release each give the two log lines per name that it counts.
    for (const std::int32_t context : {0, 70, 71, 72}) {
        void* block = zindle_malloc(100, context, __FILE__, __LINE__);
        Expect(block != nullptr, "malloc", context);
        Expect(zindle_free(block, context, __FILE__, __LINE__), "free", context);
    }
    ZindleReport();
}

}  // namespace zindle::helpers

int main(int argc, char** argv) {
    using namespace zindle::helpers;
    const std::string scenario = argc > 2 ? argv[2] : "";
    if (scenario == "cases") {
        RunHelperCases();
    } else if (scenario == "damaged") {
        RunDamagedBlocks();
    } else if (scenario == "containers") {
        RunContainerWorkload();
    } else if (scenario == "names") {
        RunContextNames();
    } else {
        std::fprintf(stderr, "usage: zindle-helpers-host LIBRARY cases|damaged|containers|names\n");
        return 2;
    }
    std::fflush(stdout);
    // Reduced to 0 or 1, since a raw count of 256 would read as success where an exit status keeps
    // eight bits.
    return failures == 0 ? 0 : 1;
}
