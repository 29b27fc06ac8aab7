// The private heap under threads: blocks released by another thread come back to their owner,
// a thread's end hands its spans on, thousands of short threads do not grow the heap, a span
// emptied in one class serves another, free spans past the bound go back to the system, and a
// fork's child keeps working with what every thread of its parent held.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "heap/HeapPtr.h"
#include "heap/PrivateHeapTesting.h"
#include "platform/native.h"

namespace zindle::platform {
namespace {

// Sizes over the small classes, each block filled with a byte of its own.
std::vector<void*> Fill(PrivateHeap* heap, std::size_t count, std::size_t size,
                        unsigned char fill) {
    // A failed allocation ends the loop and no null is stored, so the vector may come back short.
    // A caller that needs every block has to compare its size with count.
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < count; ++i) {
        void* block = PrivateHeapAllocate(heap, size);
        if (block == nullptr)
            break;
        std::memset(block, fill, size);
        blocks.push_back(block);
    }
    return blocks;
}

// The main thread allocates, a second thread releases, and the main thread then allocates again.
// The join between these steps orders them, so the plain vector needs no lock.
TEST(PosixPrivateHeapThreadsTest, ReleasesFromAnotherThreadComeBackToTheOwner) {
    HeapPtr heap = MakeHeap();
    const std::size_t sizes[] = {1, 64, 1000, 30000};
    std::vector<void*> blocks;
    for (std::size_t size : sizes) {
        std::vector<void*> some = Fill(heap.get(), 50, size, 0x6B);
        ASSERT_EQ(some.size(), 50u);
        blocks.insert(blocks.end(), some.begin(), some.end());
    }
    std::thread other([&] {
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            // Blocks were appended in runs of 50 per size, so i / 50 finds the size again: block
            // 120 lies in the third run, 120 / 50 is 2, and sizes[2] is 1000.
            EXPECT_EQ(PrivateHeapSize(heap.get(), blocks[i]), sizes[i / 50]);
            EXPECT_TRUE(PrivateHeapContains(heap.get(), blocks[i]));
            EXPECT_TRUE(PrivateHeapFree(heap.get(), blocks[i]));
        }
        // A pass of its own, begun once every block is released and before anything is allocated
        // again. No address can have been handed out anew, so each second release must be refused.
        for (void* block : blocks) {
            EXPECT_FALSE(PrivateHeapFree(heap.get(), block)) << "a second release, remotely";
            EXPECT_EQ(PrivateHeapSize(heap.get(), block), kInvalidSize);
        }
    });
    other.join();
    for (void* block : blocks)
        EXPECT_FALSE(PrivateHeapFree(heap.get(), block)) << "a second release, by the owner";
    // The owner took them in: its next blocks of each class are the ones that came back.
    const std::set<void*> released(blocks.begin(), blocks.end());
    // Only membership in the released set is checked, which leaves open the order in which the
    // blocks come back.
    for (std::size_t size : sizes) {
        void* again = PrivateHeapAllocate(heap.get(), size);
        EXPECT_EQ(released.count(again), 1u) << size;
        EXPECT_TRUE(PrivateHeapFree(heap.get(), again));
    }
}

TEST(PosixPrivateHeapThreadsTest, AnEndedThreadsBlocksStayValidAndItsOwnerServesAgain) {
    HeapPtr heap = MakeHeap();
    void* mainBlock = PrivateHeapAllocate(heap.get(), 48);  // the main thread's owner first
    std::vector<void*> left;
    std::thread first([&] { left = Fill(heap.get(), 1000, 48, 0x21); });
    first.join();
    ASSERT_EQ(left.size(), 1000u);
    // Read after the first thread has ended and compared again after the second has run. An equal
    // count means the second thread took over an existing owner instead of adding one.
    const std::uint32_t owners = PrivateHeapFiguresForTesting(heap.get()).dedicatedOwners;
    // Released into an owner no thread has: the releasing thread takes them in.
    for (std::size_t i = 0; i < left.size(); i += 2) {
        // Index 47 is the last of the 48 bytes. It is read before the release, to show that the
        // contents outlived the thread that wrote them.
        ASSERT_EQ(static_cast<unsigned char*>(left[i])[47], 0x21);
        EXPECT_TRUE(PrivateHeapFree(heap.get(), left[i]));
    }
    std::vector<void*> reused;
    std::thread second([&] {
        // The allocations come before this thread's own releases. The odd-numbered blocks are
        // still live at this point, so the 500 blocks expected from the old set can only be the
        // 500 even-numbered ones the main thread released.
        for (int i = 0; i < 500; ++i)
            reused.push_back(PrivateHeapAllocate(heap.get(), 48));
        for (std::size_t i = 1; i < left.size(); i += 2)
            EXPECT_TRUE(PrivateHeapFree(heap.get(), left[i]));
    });
    second.join();
    const std::set<void*> released(left.begin(), left.end());
    EXPECT_EQ(std::count_if(reused.begin(), reused.end(),
                            [&](void* block) { return released.count(block) == 1; }),
              500)
        << "the next thread claims the ended thread's owner and its free blocks";
    EXPECT_EQ(PrivateHeapFiguresForTesting(heap.get()).dedicatedOwners, owners);
    for (void* block : reused)
        EXPECT_TRUE(PrivateHeapFree(heap.get(), block));
    EXPECT_TRUE(PrivateHeapFree(heap.get(), mainBlock));
}

TEST(PosixPrivateHeapThreadsTest, TenThousandShortThreadsDoNotGrowTheHeap) {
    HeapPtr heap = MakeHeap();
    std::vector<void*> kept;
    // Each worker is joined before the next one starts, so no more than two threads, the main one
    // included, use the heap at a time. Block sizes run from 16 to 215 bytes as round % 200 goes
    // round.
    for (int round = 0; round < 10000; ++round) {
        void* keep = nullptr;
        std::thread worker([&] {
            std::vector<void*> blocks = Fill(heap.get(), 20, 16 + round % 200, 0x33);
            // Starts at 1: the first block stays live past the thread's end, so the thread leaves
            // behind memory that is still in use.
            for (std::size_t i = 1; i < blocks.size(); ++i)
                PrivateHeapFree(heap.get(), blocks[i]);
            keep = blocks.empty() ? nullptr : blocks[0];
        });
        worker.join();
        ASSERT_NE(keep, nullptr);
        kept.push_back(keep);
        if (kept.size() == 64) {  // released here, by a thread that never owned them
            for (void* block : kept)
                EXPECT_TRUE(PrivateHeapFree(heap.get(), block));
            kept.clear();
        }
    }
    // Taken while the last kept blocks are live: 10,000 rounds are 156 batches of 64 and 16 over.
    // An owner or a span left behind by each thread would push these figures far past the limits
    // below.
    const PrivateHeapFigures figures = PrivateHeapFiguresForTesting(heap.get());
    EXPECT_LE(figures.dedicatedOwners, 3u);
    EXPECT_LE(figures.chunks, 2u);
    for (void* block : kept)
        EXPECT_TRUE(PrivateHeapFree(heap.get(), block));
}

TEST(PosixPrivateHeapThreadsTest, ThreadsPastTheBoundShareOwnersAndKeepTheirBlocks) {
    HeapPtr heap = MakeHeap();
    // The bound is asked of the heap, so the test follows whatever value it reports, and starts
    // eight threads more than can have an owner to themselves.
    const std::uint32_t bound = PrivateHeapFiguresForTesting(heap.get()).dedicatedBound;
    const std::uint32_t count = bound + 8;
    std::atomic<std::uint32_t> started{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < count; ++t) {
        threads.emplace_back([&, t] {
            std::vector<void*> mine =
                Fill(heap.get(), 100, 40 + t % 7, static_cast<unsigned char>(t));
            ++started;
            // Without this wait an early thread could end and hand its owner to a later one, and
            // the threads might never need more owners than the bound allows.
            while (started.load() != count)  // every thread alive at once
                std::this_thread::yield();
            for (void* block : mine) {
                // Sizes run from 40 to 46 bytes, so index 39 lies inside every block. Both the
                // fill and this comparison cut t to one byte, so they agree for t above 255 too.
                if (static_cast<unsigned char*>(block)[39] != static_cast<unsigned char>(t) ||
                    !PrivateHeapFree(heap.get(), block)) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(PrivateHeapFiguresForTesting(heap.get()).dedicatedOwners, bound);
}

TEST(PosixPrivateHeapThreadsTest, EmptiedSpansServeAnyClassAndPastTheBoundGoBack) {
    HeapPtr heap = MakeHeap();
    // 24 MB of 64-byte blocks, all released, then 24 MB of 1,000-byte blocks.
    std::vector<void*> small = Fill(heap.get(), 24 << 20 >> 6, 64, 0x11);
    // Taken while every small block is live, so its chunk count is what the first class needed at
    // its fullest.
    const PrivateHeapFigures filled = PrivateHeapFiguresForTesting(heap.get());
    for (void* block : small)
        ASSERT_TRUE(PrivateHeapFree(heap.get(), block));
    const PrivateHeapFigures emptied = PrivateHeapFiguresForTesting(heap.get());
    // 8 MB in 32 spans makes 256 KB a span. 24 MB of blocks need at least 96 such spans, so some
    // 64 lie past the bound, well over the 50 asked for below.
    EXPECT_EQ(emptied.residentFreeSpans, 32u) << "8 MB of free spans keep their pages";
    EXPECT_GT(emptied.discardedFreeSpans, 50u) << "the rest go back to the system";
    // The shifts apply from left to right: 24 << 20 is 25,165,824, and >> 10 leaves 24,576 blocks,
    // one for each 1,024 bytes although each asks for 1,000.
    std::vector<void*> large = Fill(heap.get(), 24 << 20 >> 10, 1000, 0x22);
    const PrivateHeapFigures refilled = PrivateHeapFiguresForTesting(heap.get());
    EXPECT_LE(refilled.chunks, filled.chunks) << "the second class reuses the first's spans";
    for (void* block : large)
        ASSERT_EQ(static_cast<unsigned char*>(block)[999], 0x22);
    // A discarded span's memory is the system's again, and reads zero until it serves.
    for (void* block : large)
        ASSERT_TRUE(PrivateHeapFree(heap.get(), block));
    EXPECT_EQ(PrivateHeapSize(heap.get(), large.back()), kInvalidSize);
    EXPECT_FALSE(PrivateHeapContains(heap.get(), small.front()));
}

// Threads that pass blocks round a ring, each releasing what the one before it allocated.
TEST(PosixPrivateHeapThreadsTest, ThreadsReleasingEachOthersBlocksKeepEveryBlockWhole) {
    HeapPtr heap = MakeHeap();
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    // One slot that holds at most one block. Every access while the threads run is an exchange, so
    // a block leaves the slot with exactly one thread, which then has to release it or pass it on.
    struct Mailbox {
        std::atomic<void*> block{nullptr};
    };
    // Sized once and never grown, since an atomic can be neither copied nor moved.
    std::vector<Mailbox> boxes(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<void*> own;
            for (int round = 0; round < kRounds; ++round) {
                // Sizes run from 8 to 607 bytes and differ between threads in the same round:
                // thread 3 in round 100 asks for 8 + 703 % 600, which is 111.
                const std::size_t size = 8 + static_cast<std::size_t>((round * 7 + t) % 600);
                auto* block = static_cast<unsigned char*>(PrivateHeapAllocate(heap.get(), size));
                if (block == nullptr) {
                    ++failures;
                    continue;
                }
                std::memset(block, t, size);
                own.push_back(block);
                // Each thread holds back its 16 newest blocks and gives away the oldest, so blocks
                // of many sizes are live at once.
                if (own.size() > 16) {
                    void* given = own.front();
                    own.erase(own.begin());
                    // Only this thread fills the next thread's box, so a block that comes back is
                    // one of its own that the neighbour has not collected. It must be released
                    // here, as nothing else points to it any more.
                    void* previous = boxes[(t + 1) % kThreads].block.exchange(given);
                    if (previous != nullptr && !PrivateHeapFree(heap.get(), previous))
                        ++failures;
                }
                if (void* taken = boxes[t].block.exchange(nullptr)) {
                    const std::size_t known = PrivateHeapSize(heap.get(), taken);
                    const auto* bytes = static_cast<const unsigned char*>(taken);
                    // The giver is the thread before this one. Adding kThreads keeps the left side
                    // from going negative: for thread 0 it gives 7.
                    const int from = (t + kThreads - 1) % kThreads;
                    // The size is tested first because known - 1 is used as an index, and
                    // kInvalidSize would reach far outside the block.
                    if (known == kInvalidSize || bytes[0] != from || bytes[known - 1] != from ||
                        !PrivateHeapFree(heap.get(), taken)) {
                        ++failures;
                    }
                }
            }
            for (void* block : own) {
                if (!PrivateHeapFree(heap.get(), block))
                    ++failures;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // A neighbour may give a block after this box's thread has made its last round, so each box
    // can still hold one.
    for (Mailbox& box : boxes) {
        if (void* block = box.block.load()) {
            EXPECT_TRUE(PrivateHeapFree(heap.get(), block));
        }
    }
    EXPECT_EQ(failures.load(), 0);
}

TEST(PosixPrivateHeapThreadsTest, AChildForkedFromBusyThreadsKeepsWorking) {
    HeapPtr heap = MakeHeap();
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    std::vector<void*> held[4];
    std::vector<std::thread> threads;
    for (auto& mine : held) {
        threads.emplace_back([&] {
            mine = Fill(heap.get(), 200, 100, 0x44);
            // The count goes up only after the vector is complete. Once the main thread sees 4, no
            // vector changes any more, and the fork copies them whole.
            ++ready;
            while (!stop.load()) {
                // Keeps the heap busy, so that the fork falls among running allocations and
                // releases.
                void* block = PrivateHeapAllocate(heap.get(), 200);
                PrivateHeapFree(heap.get(), block);
            }
        });
    }
    while (ready.load() != 4)
        std::this_thread::yield();
    // Only the forking thread exists in the child. A lock that another thread held at that moment
    // would never be released there, so this thread takes them all first, and each process then
    // unlocks its own copy.
    PrivateHeapLockAll(heap.get());
    const pid_t child = fork();
    if (child == 0) {
        PrivateHeapUnlockAllInChild(heap.get());
        bool fine = true;
        for (auto& theirs : held) {
            // The child works on its own copy of the memory. Its releases leave the parent's
            // blocks live, and the parent releases the same addresses at the end.
            for (void* block : theirs)
                fine = fine && PrivateHeapSize(heap.get(), block) == 100 &&
                       PrivateHeapFree(heap.get(), block);
        }
        std::vector<void*> fresh = Fill(heap.get(), 1000, 100, 0x55);
        fine = fine && fresh.size() == 1000;
        for (void* block : fresh)
            fine = fine && PrivateHeapFree(heap.get(), block);
        // Leaves without running destructors or the rest of the tests. The thread objects copied
        // into the child are still joinable, and destroying them would terminate it; the exit
        // status carries the result instead.
        _exit(fine ? 0 : 1);
    }
    // Has to come before the joins, as workers may be waiting for these locks.
    PrivateHeapUnlockAll(heap.get());
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    // Checked only after the joins, because a failed assertion returns from the test and would
    // destroy joinable threads.
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (auto& mine : held) {
        for (void* block : mine)
            EXPECT_TRUE(PrivateHeapFree(heap.get(), block));
    }
}

}  // namespace
}  // namespace zindle::platform
