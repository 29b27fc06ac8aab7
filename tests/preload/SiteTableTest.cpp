// The table of call sites: one site per distinct stack, found again from any thread, counts
// that follow the blocks, and a full table that says so instead of failing.
#include "preload/SiteTable.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace zindle::preload {
namespace {

const void* Frame(std::uintptr_t value) {
    return reinterpret_cast<const void*>(value);
}

class Table {
  public:
    Table(std::uint32_t capacity, std::uint32_t depth)
        : storage_(SiteTable::StorageSize(capacity, depth) / sizeof(std::uint64_t) + 1),
          table_(storage_.data(), capacity, depth) {}
    SiteTable& operator*() { return table_; }
    SiteTable* operator->() { return &table_; }

  private:
    std::vector<std::uint64_t> storage_;
    SiteTable table_;
};

TEST(SiteTableTest, OneSitePerDistinctStack) {
    Table table(64, 4);
    const void* abc[] = {Frame(0x1000), Frame(0x2000), Frame(0x3000)};
    const void* abd[] = {Frame(0x1000), Frame(0x2000), Frame(0x4000)};
    const std::uint32_t first = table->Intern(abc, 3);
    ASSERT_NE(first, kNoSite);
    EXPECT_EQ(table->Intern(abc, 3), first);
    // A prefix and a stack with one frame changed are stacks of their own.
    const std::uint32_t prefix = table->Intern(abc, 2);
    const std::uint32_t changed = table->Intern(abd, 3);
    EXPECT_NE(prefix, first);
    EXPECT_NE(changed, first);
    EXPECT_NE(changed, prefix);
    // The same stack into another allocator family is a site of its own, which knows it.
    const std::uint32_t otherFamily = table->Intern(abc, 3, 2);
    EXPECT_NE(otherFamily, first);
    EXPECT_EQ(table->Intern(abc, 3, 2), otherFamily);
    EXPECT_EQ(table->FamilyOf(otherFamily), 2);
    EXPECT_EQ(table->FamilyOf(first), 0);

    std::uint32_t count = 0;
    const void* const* frames = table->Frames(first, &count);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(std::vector<const void*>(frames, frames + count),
              std::vector<const void*>(abc, abc + 3));
    EXPECT_EQ(table->Frames(kNoSite, &count), nullptr);
    EXPECT_EQ(count, 0u);

    std::set<std::uint32_t> made;
    for (std::uint32_t i = 0; i < table->SitesMade(); ++i)
        made.insert(table->SiteMadeAt(i));
    EXPECT_EQ(made, (std::set<std::uint32_t>{first, prefix, changed, otherFamily}));
}

TEST(SiteTableTest, FramesBeyondTheDepthAreCutOff) {
    Table table(16, 2);
    const void* deep[] = {Frame(0x10), Frame(0x20), Frame(0x30)};
    const std::uint32_t site = table->Intern(deep, 3);
    EXPECT_EQ(table->Intern(deep, 2), site);
    std::uint32_t count = 0;
    table->Frames(site, &count);
    EXPECT_EQ(count, 2u);
}

TEST(SiteTableTest, CountsFollowTheBlocks) {
    Table table(16, 1);
    const void* only[] = {Frame(0x1234)};
    const std::uint32_t site = table->Intern(only, 1);
    table->AddBlock(site, 100);
    table->AddBlock(site, 20);
    table->ResizeBlock(site, 20, 50);   // grown in place
    table->ResizeBlock(site, 100, 10);  // shrunk in place
    table->RemoveBlock(site, 50);
    EXPECT_EQ(table->Live(site).blocks, 1u);
    EXPECT_EQ(table->Live(site).bytes, 10u);
    // Blocks without a site are counted nowhere, and harm nothing.
    table->AddBlock(kNoSite, 7);
    table->RemoveBlock(kNoSite, 7);
    EXPECT_EQ(table->Live(kNoSite).blocks, 0u);
}

TEST(SiteTableTest, AFullTableGivesNoSiteAndCountsWhatItDropped) {
    Table table(4, 1);
    std::vector<std::uint32_t> sites;
    for (std::uintptr_t i = 1; i <= 4; ++i) {
        const void* frame[] = {Frame(i << 12)};
        sites.push_back(table->Intern(frame, 1));
        EXPECT_NE(sites.back(), kNoSite);
    }
    const void* extra[] = {Frame(0x99000)};
    EXPECT_EQ(table->Intern(extra, 1), kNoSite);
    EXPECT_EQ(table->Dropped(), 1u);
    // What is in the table is still found.
    const void* second[] = {Frame(2 << 12)};
    EXPECT_EQ(table->Intern(second, 1), sites[1]);
}

TEST(SiteTableTest, ThreadsInterningTheSameStacksAgreeOnTheirSites) {
    constexpr int kThreads = 8;
    constexpr std::uintptr_t kStacks = 2000;
    Table table(1 << 14, 3);
    std::vector<std::vector<std::uint32_t>> seen(kThreads, std::vector<std::uint32_t>(kStacks));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (std::uintptr_t i = 0; i < kStacks; ++i) {
                // Every thread in its own order, so that they race for the same slots.
                const std::uintptr_t stack =
                    (i * 7 + static_cast<std::uintptr_t>(t) * 13) % kStacks;
                const void* frames[] = {Frame(0x1000 + stack), Frame(0x7000), Frame(stack << 4)};
                seen[t][stack] = table->Intern(frames, 3);
                table->AddBlock(seen[t][stack], 1);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    std::set<std::uint32_t> distinct;
    for (std::uintptr_t stack = 0; stack < kStacks; ++stack) {
        for (int t = 1; t < kThreads; ++t)
            ASSERT_EQ(seen[t][stack], seen[0][stack]) << "stack " << stack;
        distinct.insert(seen[0][stack]);
        EXPECT_EQ(table->Live(seen[0][stack]).blocks, static_cast<std::uint64_t>(kThreads));
    }
    EXPECT_EQ(distinct.size(), kStacks);
    EXPECT_EQ(distinct.count(kNoSite), 0u);
    EXPECT_EQ(table->SitesMade(), kStacks);
}

TEST(SiteTableTest, CountsStayExactWithMoreThreadsThanStripesAndThreadsThatEnd) {
    // Twice as many threads at once as there are stripes, in rounds: the stripes owned by the
    // threads of one round are given to the next round's.
    constexpr std::uint32_t kThreads = 2 * SiteTable::kCountStripes;
    constexpr int kRounds = 3;
    constexpr std::uint64_t kBlocks = 20000;
    Table table(16, 1);
    const void* only[] = {Frame(0x4321)};
    const std::uint32_t site = table->Intern(only, 1);
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> threads;
        for (std::uint32_t t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (std::uint64_t i = 0; i < kBlocks; ++i)
                    table->AddBlock(site, 8);
                for (std::uint64_t i = 0; i < kBlocks / 2; ++i)
                    table->RemoveBlock(site, 8);
                table->ResizeBlock(site, 8, 24);
            });
        }
        for (std::thread& thread : threads)
            thread.join();
    }
    const std::uint64_t blocks = std::uint64_t{kRounds} * kThreads * kBlocks / 2;
    EXPECT_EQ(table->Live(site).blocks, blocks);
    EXPECT_EQ(table->Live(site).bytes, blocks * 8 + std::uint64_t{kRounds} * kThreads * 16);
}

}  // namespace
}  // namespace zindle::preload
