// How the private heap lays out its memory: block headers, size classes, chunks and spans.
//
// Small blocks come from chunks, mappings aligned to their size and cut into spans; a span
// serves one size class for one owner at a time, and goes back to the heap, for any class,
// when its last block comes back. A span keeps its blocks' headers in a table of their own,
// so that a block costs no more than its class's size beside its 8-byte header. Larger blocks get a
// mapping each. The first span of a chunk holds only the chunk's span table, so a block's span is
// found from its address alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "support/RelaxedWord.h"

namespace zindle::platform::heap {

constexpr std::size_t kBlockAlignment = alignof(std::max_align_t);
constexpr std::uint32_t kLiveMark = 0x4C495645u;

constexpr unsigned kSpanShift = 18;
constexpr std::size_t kSpanSize = std::size_t{1} << kSpanShift;
constexpr unsigned kChunkShift = 23;
constexpr std::size_t kChunkSize = std::size_t{1} << kChunkShift;
constexpr std::size_t kSpansPerChunk = kChunkSize / kSpanSize;
constexpr std::uint8_t kNoClass = 0xFF;

// Each small block has a header of 8 bytes, in a table at the start of its span: header i
// describes block i, and the blocks follow the table, each a whole number of 16-byte steps,
// so every block handed out is aligned like the largest scalar and costs its class's size
// plus its header, nothing more. Other threads read `mark` (a release or query of any
// address), so it is only ever read and written whole (support/RelaxedWord.h). A free block
// is linked to the next free block of its span by that block's header's offset in the span,
// in its own header: nothing of the caller's bytes is written while a block is free (a host's
// record of the block in them tells a second release from damage).
struct BlockHeader {
    union {
        std::uint32_t size;      // while live: the size asked for
        std::uint32_t nextFree;  // while free: the next free header's offset in the span, or 0
    };
    std::uint32_t mark;  // kLiveMark while live
};
constexpr std::size_t kHeaderSize = sizeof(BlockHeader);
// The table starts one header into the span, so that no header lies at offset 0, which ends
// a free list.
constexpr std::size_t kHeaderTableOffset = kHeaderSize;
static_assert(kHeaderSize == 8, "a header is two words");

// A large block's mapping starts with a header of its own, as large as the alignment.
struct alignas(kBlockAlignment) LargeHeader {
    std::size_t size;
    std::uint32_t mark;
};
constexpr std::size_t kLargeHeaderSize = sizeof(LargeHeader);

template <typename Header>
bool IsLive(const Header* header) {
    return LoadRelaxed(header->mark) == kLiveMark;
}

template <typename Header>
void MarkLive(Header* header, std::size_t size) {
    header->size = static_cast<decltype(header->size)>(size);
    StoreRelaxed(header->mark, kLiveMark);
}

inline std::uintptr_t SpanBase(std::uintptr_t address) {
    return address & ~(kSpanSize - 1);
}

inline BlockHeader* NextFree(const BlockHeader* header) {
    const auto address = reinterpret_cast<std::uintptr_t>(header);
    return header->nextFree == 0
               ? nullptr
               : reinterpret_cast<BlockHeader*>(SpanBase(address) + header->nextFree);
}
inline void SetNextFree(BlockHeader* header, const BlockHeader* next) {
    header->nextFree =
        static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(next) & (kSpanSize - 1));
}

// Block sizes: steps of 16 up to 256, then four steps per doubling. A size from 4 KB up that
// divides the span is 16 bytes short of it instead, so that its span still holds a whole
// number of them beside their headers (smaller ones lose less than 2 % of the span).
constexpr std::size_t kSmallStep = 16;
constexpr std::size_t kSmallLimit = 256;
constexpr std::size_t kLastDoubling = 65536;
constexpr std::size_t kShortenedFrom = 4096;
constexpr std::size_t ClassBlockSize(std::size_t size) {
    return size >= kShortenedFrom && kSpanSize % size == 0 ? size - kSmallStep : size;
}
constexpr std::size_t kLargestClassBlock = ClassBlockSize(kLastDoubling);
constexpr std::size_t kClassCount = [] {
    std::size_t count = 0;
    for (std::size_t size = kSmallStep; size <= kSmallLimit; size += kSmallStep)
        ++count;
    for (std::size_t base = kSmallLimit; base < kLastDoubling; base *= 2)
        count += 4;
    return count;
}();
// Offsets within a span are divided by a class's block size as a multiply and a shift:
// (offset * reciprocal) >> kReciprocalShift is offset / blockSize exactly for every offset
// below 2^kReciprocalShift / blockSize, which covers a span for every class.
constexpr unsigned kReciprocalShift = 40;

// Where a span of a class puts its first block: past the headers of as many blocks as fit
// beside them, at the block alignment.
constexpr std::size_t FirstBlockAfter(std::size_t count) {
    return (kHeaderTableOffset + count * kHeaderSize + kBlockAlignment - 1) &
           ~(kBlockAlignment - 1);
}

struct ClassTable {
    std::uint32_t blockSize[kClassCount];
    std::uint32_t firstBlock[kClassCount];  // offset of block 0 in its span
    std::uint32_t blockCount[kClassCount];  // blocks per span
    std::uint64_t reciprocal[kClassCount];  // 2^kReciprocalShift / blockSize, rounded up
    // The class of a request of b bytes is entry (b + 15) / 16.
    std::uint8_t classBySteps[kLargestClassBlock / kSmallStep + 1];
};
constexpr ClassTable kClasses = [] {
    ClassTable table{};
    std::size_t index = 0;
    for (std::size_t size = kSmallStep; size <= kSmallLimit; size += kSmallStep)
        table.blockSize[index++] = static_cast<std::uint32_t>(size);
    for (std::size_t base = kSmallLimit; base < kLastDoubling; base *= 2) {
        for (std::size_t quarter = 1; quarter <= 4; ++quarter) {
            table.blockSize[index++] =
                static_cast<std::uint32_t>(ClassBlockSize(base + base / 4 * quarter));
        }
    }
    for (std::size_t i = 0; i < kClassCount; ++i) {
        const std::uint64_t size = table.blockSize[i];
        table.reciprocal[i] = ((std::uint64_t{1} << kReciprocalShift) + size - 1) / size;
        std::size_t count = kSpanSize / (size + kHeaderSize);
        while (FirstBlockAfter(count) + count * size > kSpanSize)
            --count;
        table.blockCount[i] = static_cast<std::uint32_t>(count);
        table.firstBlock[i] = static_cast<std::uint32_t>(FirstBlockAfter(count));
    }
    std::size_t cls = 0;
    for (std::size_t step = 0; step <= kLargestClassBlock / kSmallStep; ++step) {
        while (table.blockSize[cls] < step * kSmallStep)
            ++cls;
        table.classBySteps[step] = static_cast<std::uint8_t>(cls);
    }
    return table;
}();
static_assert(kClassCount < 0xFF, "class indexes fit a byte");
static_assert(kClasses.blockSize[kClassCount - 1] == kLargestClassBlock, "classes end at 64 KB");
static_assert(kClasses.blockCount[kClassCount - 1] == kSpanSize / kLastDoubling,
              "the largest class fills its span");

inline std::size_t ClassOfSize(std::size_t size) {
    return kClasses.classBySteps[(size + kSmallStep - 1) / kSmallStep];
}

// How far past its span's first block of class `cls` an address lies, taken around the
// span: the header table before the first block comes out as the span's last bytes, past
// where its last block of the class ends.
inline std::size_t OffsetInSpan(std::size_t cls, std::uintptr_t address) {
    return (address - kClasses.firstBlock[cls]) & (kSpanSize - 1);
}

// Which block of class `cls` an offset from a span's first block falls in.
inline std::size_t BlockIndex(std::size_t cls, std::size_t offset) {
    return static_cast<std::size_t>((offset * kClasses.reciprocal[cls]) >> kReciprocalShift);
}
static_assert((std::uint64_t{1} << kReciprocalShift) / kLargestClassBlock >= kSpanSize,
              "the reciprocals divide every offset within a span exactly");

// Block `index` of a span at `base` serving class `cls`, and its header.
inline std::uintptr_t BlockAt(std::uintptr_t base, std::size_t cls, std::size_t index) {
    return base + kClasses.firstBlock[cls] + index * kClasses.blockSize[cls];
}
inline BlockHeader* HeaderAt(std::uintptr_t base, std::size_t index) {
    return reinterpret_cast<BlockHeader*>(base + kHeaderTableOffset + index * kHeaderSize);
}
struct HeapOwner;

// One span's record in its chunk's table. `owner`, `cls` and `fresh` are read by any thread
// that asks about an address in the span; the rest is its owner's alone. A line each, so that
// a record is found with a shift and one owner's writes stay off its neighbours' records.
struct alignas(64) Span {
    std::atomic<HeapOwner*> owner{nullptr};  // null while the span is free
    std::atomic<std::uint8_t> cls{kNoClass};
    bool listed = false;  // on its class's list of spans with room
    std::uint32_t live = 0;
    BlockHeader* freeList = nullptr;
    // The headers below `fresh` are of blocks handed out in the span's present class;
    // `freshLeft` more blocks follow them.
    std::uintptr_t fresh = 0;
    // A header's block is at header * headerScale + blockOfHeader (in address arithmetic,
    // which wraps): blocks are headerScale times as far apart as their headers.
    std::uintptr_t blockOfHeader = 0;
    std::uint32_t freshLeft = 0;
    std::uint32_t headerScale = 0;
    // Its class's list of spans with room, or the heap's list of free spans.
    Span* prev = nullptr;
    Span* next = nullptr;
};
static_assert(sizeof(Span) == 64, "a span's record is one line");

// Where a span at `base` puts the block of each header when it serves class `cls`.
inline void LayOutSpan(Span& span, std::uintptr_t base, std::size_t cls) {
    const std::uintptr_t scale = kClasses.blockSize[cls] / kHeaderSize;
    span.headerScale = static_cast<std::uint32_t>(scale);
    span.blockOfHeader = base + kClasses.firstBlock[cls] - (base + kHeaderTableOffset) * scale;
    span.freshLeft = kClasses.blockCount[cls];
}
inline std::uintptr_t BlockOfHeader(const Span& span, const BlockHeader* header) {
    return reinterpret_cast<std::uintptr_t>(header) * span.headerScale + span.blockOfHeader;
}

struct ChunkHeader {
    Span spans[kSpansPerChunk];  // the first stands for the header's own span, never served
    ChunkHeader* nextChunk = nullptr;
};
static_assert(sizeof(ChunkHeader) <= kSpanSize, "the span table fits the first span");

inline ChunkHeader* ChunkOf(std::uintptr_t address) {
    return reinterpret_cast<ChunkHeader*>(address & ~(kChunkSize - 1));
}
inline std::size_t SpanIndexOf(std::uintptr_t address) {
    return (address & (kChunkSize - 1)) >> kSpanShift;
}
inline std::uintptr_t SpanStart(const Span& span) {
    const auto address = reinterpret_cast<std::uintptr_t>(&span);
    const ChunkHeader* chunk = ChunkOf(address);
    return reinterpret_cast<std::uintptr_t>(chunk) +
           static_cast<std::size_t>(&span - chunk->spans) * kSpanSize;
}

}  // namespace zindle::platform::heap
