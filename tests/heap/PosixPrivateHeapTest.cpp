// The private heap in mappings of its own: sizes and alignment of every kind of block, reuse
// of released blocks, foreign and stale pointers refused without a change, which addresses it
// owns, requests it cannot serve, and a heap that grows over several chunks and is destroyed
// with blocks still live.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "heap/HeapLayout.h"
#include "heap/HeapPtr.h"
#include "platform/native.h"

namespace zindle::platform {
namespace {

// The reciprocal stands in for a division on every release: it must agree with one for every
// class and every offset within a span.
TEST(PosixPrivateHeapTest, BlockIndexesAgreeWithDivisionAcrossEverySpan) {
    for (std::size_t cls = 0; cls < heap::kClassCount; ++cls) {
        const std::size_t blockSize = heap::kClasses.blockSize[cls];
        for (std::size_t offset = 0; offset < heap::kSpanSize; ++offset) {
            if (heap::BlockIndex(cls, offset) != offset / blockSize)
                FAIL() << "class of " << blockSize << " bytes, offset " << offset;
        }
    }
}

TEST(PosixPrivateHeapTest, EveryKindOfBlockKeepsItsSizeAndAlignment) {
    HeapPtr heap = MakeHeap();
    // Zero bytes, the class steps and their edges, the largest class and the first size
    // past it, mapped blocks.
    const std::size_t sizes[] = {0,     1,     16,    17,     240,    241,    1000,   65512,
                                 65513, 65520, 65521, 100000, 300000, 262144, 2000000};
    std::vector<void*> blocks;
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        void* block = PrivateHeapAllocate(heap.get(), size);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u);
        EXPECT_EQ(PrivateHeapSize(heap.get(), block), size);
        std::memset(block, 0x5A, size);
        blocks.push_back(block);
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(PrivateHeapSize(heap.get(), blocks[i]), sizes[i]) << "a neighbour overran";
        EXPECT_TRUE(PrivateHeapFree(heap.get(), blocks[i]));
        EXPECT_EQ(PrivateHeapSize(heap.get(), blocks[i]), kInvalidSize);
    }
}

TEST(PosixPrivateHeapTest, ForeignInteriorAndReleasedPointersAreRefused) {
    HeapPtr heap = MakeHeap();
    HeapPtr other = MakeHeap();
    auto* small = static_cast<unsigned char*>(PrivateHeapAllocate(heap.get(), 100));
    auto* large = static_cast<unsigned char*>(PrivateHeapAllocate(heap.get(), 200000));
    ASSERT_NE(small, nullptr);
    ASSERT_NE(large, nullptr);
    void* malloced = std::malloc(100);
    int onStack = 0;
    void* strangers[] = {malloced,
                         &onStack,
                         small + 16,
                         small + 1,
                         large + 16,
                         large - 16,
                         PrivateHeapAllocate(other.get(), 100)};
    for (void* stranger : strangers) {
        EXPECT_EQ(PrivateHeapSize(heap.get(), stranger), kInvalidSize) << stranger;
        EXPECT_FALSE(PrivateHeapFree(heap.get(), stranger)) << stranger;
    }
    EXPECT_EQ(PrivateHeapSize(heap.get(), small), 100u) << "refusals change nothing";
    EXPECT_TRUE(PrivateHeapFree(heap.get(), small));
    EXPECT_FALSE(PrivateHeapFree(heap.get(), small)) << "a second release";
    EXPECT_TRUE(PrivateHeapFree(heap.get(), large));
    EXPECT_FALSE(PrivateHeapFree(heap.get(), large)) << "a second release of a mapped block";
    std::free(malloced);
}

// The preload asks this of any address a program frees: every byte of a live block, a large
// block's header included, and nothing else.
TEST(PosixPrivateHeapTest, ContainsEveryByteOfALiveBlockAndNothingElse) {
    HeapPtr heap = MakeHeap();
    auto* small = static_cast<unsigned char*>(PrivateHeapAllocate(heap.get(), 100));
    auto* large = static_cast<unsigned char*>(PrivateHeapAllocate(heap.get(), 200000));
    ASSERT_NE(small, nullptr);
    ASSERT_NE(large, nullptr);
    void* malloced = std::malloc(100);
    int onStack = 0;
    // The heap's first small block: the bytes before it are its span's table of headers.
    const struct {
        const void* address;
        bool owned;
    } cases[] = {{small, true},          {small + 99, true},
                 {small - 1, false},     {small - heap::kHeaderSize, false},
                 {large, true},          {large - heap::kLargeHeaderSize, true},
                 {large + 199999, true}, {malloced, false},
                 {&onStack, false}};
    for (const auto& c : cases)
        EXPECT_EQ(PrivateHeapContains(heap.get(), c.address), c.owned) << c.address;
    EXPECT_TRUE(PrivateHeapFree(heap.get(), small));
    EXPECT_TRUE(PrivateHeapFree(heap.get(), large));
    EXPECT_FALSE(PrivateHeapContains(heap.get(), small)) << "a released small block";
    EXPECT_FALSE(PrivateHeapContains(heap.get(), large)) << "a released block kept for reuse";
    std::free(malloced);
}

// A small block costs its class's size beside its header, which lies apart from it: blocks
// of a class follow each other at exactly that size, and a request of a whole class size
// takes that class. Below 256 bytes the classes are every 16 bytes.
TEST(PosixPrivateHeapTest, BlocksOfAClassLieTheirSizeApart) {
    HeapPtr heap = MakeHeap();
    for (std::size_t size : {std::size_t{16}, std::size_t{96}, std::size_t{240}, std::size_t{1280},
                             std::size_t{4080}, heap::kLargestClassBlock}) {
        SCOPED_TRACE(size);
        auto* first = static_cast<unsigned char*>(PrivateHeapAllocate(heap.get(), size));
        auto* second = static_cast<unsigned char*>(PrivateHeapAllocate(heap.get(), size));
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(second - first, static_cast<std::ptrdiff_t>(size));
        std::memset(first, 0xA5, size);
        EXPECT_EQ(PrivateHeapSize(heap.get(), second), size) << "the first overran its header";
        EXPECT_TRUE(PrivateHeapFree(heap.get(), first));
        EXPECT_TRUE(PrivateHeapFree(heap.get(), second));
    }
}

// Every class fills its span: no more than a block and the alignment of the table are lost
// beside the blocks and their headers.
TEST(PosixPrivateHeapTest, EveryClassFillsItsSpan) {
    for (std::size_t cls = 0; cls < heap::kClassCount; ++cls) {
        const std::size_t size = heap::kClasses.blockSize[cls];
        const std::size_t count = heap::kClasses.blockCount[cls];
        const std::size_t first = heap::kClasses.firstBlock[cls];
        SCOPED_TRACE(size);
        EXPECT_EQ(first % alignof(std::max_align_t), 0u);
        EXPECT_GE(first, heap::kHeaderTableOffset + count * heap::kHeaderSize);
        EXPECT_LE(first + count * size, heap::kSpanSize);
        EXPECT_GT(first + count * size + size + heap::kHeaderSize + alignof(std::max_align_t),
                  heap::kSpanSize);
    }
}

TEST(PosixPrivateHeapTest, RequestsTheSystemCannotServeFailAndLeaveTheHeapWhole) {
    HeapPtr heap = MakeHeap();
    void* before = PrivateHeapAllocate(heap.get(), 64);
    ASSERT_NE(before, nullptr);
    // Sizes whose header would wrap around, and one larger than the address space.
    for (std::size_t size :
         {kInvalidSize, kInvalidSize - 8, kInvalidSize / 2 + 1, std::size_t{1} << 47}) {
        EXPECT_EQ(PrivateHeapAllocate(heap.get(), size), nullptr) << size;
    }
    EXPECT_EQ(PrivateHeapSize(heap.get(), before), 64u);
    void* after = PrivateHeapAllocate(heap.get(), 300000);
    ASSERT_NE(after, nullptr);
    EXPECT_TRUE(PrivateHeapFree(heap.get(), after));
    EXPECT_TRUE(PrivateHeapFree(heap.get(), before));
}

TEST(PosixPrivateHeapTest, ReleasedBlocksAreServedAgain) {
    HeapPtr heap = MakeHeap();
    void* first = PrivateHeapAllocate(heap.get(), 64);
    ASSERT_TRUE(PrivateHeapFree(heap.get(), first));
    EXPECT_EQ(PrivateHeapAllocate(heap.get(), 60), first) << "same class, last released";
    void* large = PrivateHeapAllocate(heap.get(), 500000);
    ASSERT_TRUE(PrivateHeapFree(heap.get(), large));
    void* again = PrivateHeapAllocate(heap.get(), 400000);
    EXPECT_EQ(again, large) << "a kept mapping serves a request of at least half its size";
    EXPECT_EQ(PrivateHeapSize(heap.get(), again), 400000u);
}

TEST(PosixPrivateHeapTest, GrowsOverManyChunksAndIsDestroyedWithBlocksLive) {
    HeapPtr heap = MakeHeap();
    // Some 40 MB of small blocks: several chunks, every span of several classes.
    std::vector<void*> blocks;
    for (int i = 0; i < 200000; ++i) {
        const std::size_t size = 16 + static_cast<std::size_t>(i % 13) * 24;
        void* block = PrivateHeapAllocate(heap.get(), size);
        ASSERT_NE(block, nullptr);
        *static_cast<unsigned char*>(block) = 1;
        blocks.push_back(block);
    }
    for (std::size_t i = 0; i < blocks.size(); i += 2)
        EXPECT_TRUE(PrivateHeapFree(heap.get(), blocks[i]));
    for (std::size_t i = 1; i < blocks.size(); i += 998)
        EXPECT_EQ(PrivateHeapSize(heap.get(), blocks[i]), 16 + (i % 13) * 24);
    for (int i = 0; i < 100; ++i)
        ASSERT_NE(PrivateHeapAllocate(heap.get(), 100000), nullptr);
    // The heap goes with every block still live in it; the sanitizers and the reload test
    // watch that nothing stays behind.
}

}  // namespace
}  // namespace zindle::platform
