// The stack walk with cached frame rules against the C++ run-time's own unwinder, through
// frames that find their frame address from rsp and from rbp (alloca), and recursion.
#include "preload/CallStack.h"

#include <alloca.h>
#include <gtest/gtest.h>
#include <unwind.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "preload/FrameRules.h"

namespace zindle::preload {
namespace {

struct Stacks {
    std::vector<const void*> walked;
    std::vector<const void*> unwound;
};

_Unwind_Reason_Code Collect(_Unwind_Context* context, void* argument) {
    auto& frames = *static_cast<std::vector<const void*>*>(argument);
    frames.push_back(reinterpret_cast<const void*>(_Unwind_GetIP(context)));
    return frames.size() < kMaxStackDepth ? _URC_NO_REASON : _URC_NORMAL_STOP;
}

__attribute__((noinline)) void Bottom(Stacks& stacks) {
    const void* frames[kMaxStackDepth];
    const std::uint32_t count = WalkStack(frames, kMaxStackDepth);
    stacks.walked.assign(frames, frames + count);
    _Unwind_Backtrace(&Collect, &stacks.unwound);
    __asm__ volatile("" ::: "memory");  // no tail call: this frame stays
}

// A frame of run-time size: its frame address is found from rbp.
__attribute__((noinline)) void WithAlloca(Stacks& stacks, std::size_t size) {
    char* scratch = static_cast<char*>(alloca(size));
    std::memset(scratch, 1, size);
    Bottom(stacks);
    __asm__ volatile("" : : "r"(scratch) : "memory");
}

__attribute__((noinline)) void Recurse(Stacks& stacks, int levels) {
    if (levels == 0)
        WithAlloca(stacks, 100);
    else
        Recurse(stacks, levels - 1);
    __asm__ volatile("" ::: "memory");
}

TEST(CallStackTest, WalkFindsTheFramesTheRuntimeUnwinderFinds) {
    PrepareCallStacks();
    for (int pass = 0; pass < 2; ++pass) {  // the second with every rule cached
        Stacks stacks;
        Recurse(stacks, 5);
        // The walk starts at its caller's return address (in Bottom), the run-time's
        // unwinder at its own call in Bottom: the frames above Bottom are the same.
        ASSERT_GE(stacks.walked.size(), 9u);
        ASSERT_GE(stacks.unwound.size(), stacks.walked.size());
        const std::vector<const void*> walked(stacks.walked.begin() + 1, stacks.walked.end());
        const std::vector<const void*> unwound(stacks.unwound.begin() + 1,
                                               stacks.unwound.begin() + stacks.walked.size());
        EXPECT_EQ(walked, unwound) << "pass " << pass;
    }
}

TEST(CallStackTest, TheCallerComesFirstAndOneFrameIsTheCallerAlone) {
    PrepareCallStacks();
    const void* caller = reinterpret_cast<const void*>(0x5000);
    const void* frames[kMaxStackDepth];
    EXPECT_EQ(CaptureStack(caller, frames, 1), 1u);
    EXPECT_EQ(frames[0], caller);
    // This test's code is the capture's own here, so nothing past it is of the caller's.
    const std::uint32_t count = CaptureStack(caller, frames, kMaxStackDepth);
    EXPECT_GE(count, 1u);
    EXPECT_EQ(frames[0], caller);
}

// What an interposed function does: it notes its frame and captures its caller's stack.
struct EntryCapture {
    const void* const* frame = nullptr;
    const void* caller = nullptr;
    const void* returnAddress = nullptr;
    bool entered = false;
    std::uint64_t token = 0;
    std::vector<const void*> fromEntry;
    std::vector<const void*> throughOwnFrames;
    const EntryFrame* innermostAfter = nullptr;
};
EntryCapture* entryCapture = nullptr;

__attribute__((noinline)) int CaptureAtEntry(const void*, const void*) {
    EntryCapture& capture = *entryCapture;
    {
        EntryFrame entry(__builtin_frame_address(0));
        capture.frame = entry.Frame();
        capture.caller = entry.Caller();
        capture.returnAddress = __builtin_return_address(0);
        capture.entered = EntryFrameFor(capture.caller) != nullptr;
        // At the default depth, whose walks are remembered.
        const void* frames[kMaxStackDepth];
        std::uint32_t count =
            CaptureStack(capture.caller, frames, kDefaultStackDepth, &capture.token);
        capture.fromEntry.assign(frames, frames + count);
        count = CaptureStackThroughOwnFrames(capture.caller, frames, kDefaultStackDepth);
        capture.throughOwnFrames.assign(frames, frames + count);
        // Another caller's capture inside it (a nested call, as from a signal handler) is not
        // taken from this entry.
        EXPECT_EQ(EntryFrameFor(reinterpret_cast<const void*>(&CaptureAtEntry)), nullptr);
    }
    capture.innermostAfter = EntryFrame::Innermost();
    return 0;
}

// Sorts through the C library, whose qsort calls CaptureAtEntry: its caller is code outside
// this program, as an interposed function's is. Above it, a frame found from rbp.
__attribute__((noinline)) void SortWithAlloca(std::size_t size) {
    int* items = static_cast<int*>(alloca(size * sizeof(int)));
    for (std::size_t i = 0; i < size; ++i)
        items[i] = static_cast<int>(size - i);
    std::qsort(items, 2, sizeof items[0], &CaptureAtEntry);
    __asm__ volatile("" : : "r"(items) : "memory");
}

TEST(CallStackTest, AWalkFromAnEntryFrameFindsTheFramesOfTheWalkThroughOwnFrames) {
    PrepareCallStacks();
    for (int pass = 0; pass < 2; ++pass) {  // the second with every rule cached
        EntryCapture capture;
        entryCapture = &capture;
        const EntryFrame* before = EntryFrame::Innermost();
        SortWithAlloca(2);
        EXPECT_EQ(capture.caller, capture.returnAddress);
        EXPECT_TRUE(capture.entered);
        ASSERT_GE(capture.fromEntry.size(), 3u);
        EXPECT_EQ(capture.fromEntry, capture.throughOwnFrames) << "pass " << pass;
        EXPECT_EQ(capture.innermostAfter, before);
    }
    // Outside the entry's call there is none to start from.
    EXPECT_EQ(EntryFrame::Innermost(), nullptr);
}

// Two places that sort from the same depth of the stack: the entry frames lie at the same
// address, and only the words above them tell the stacks apart.
__attribute__((noinline)) void SortFromFirstPlace() {
    SortWithAlloca(2);
    __asm__ volatile("" ::: "memory");
}
__attribute__((noinline)) void SortFromSecondPlace() {
    SortWithAlloca(2);
    __asm__ volatile("" ::: "memory");
}

TEST(CallStackTest, AWalkFromTheSameEntryUnderOtherCallersFindsTheirFrames) {
    PrepareCallStacks();
    // First, second, first, second, then the second again, all from one call here.
    void (*const places[])() = {&SortFromFirstPlace, &SortFromSecondPlace, &SortFromFirstPlace,
                                &SortFromSecondPlace, &SortFromSecondPlace};
    std::vector<EntryCapture> captures(std::size(places));
    for (std::size_t i = 0; i < captures.size(); ++i) {
        entryCapture = &captures[i];
        places[i]();
    }
    ASSERT_EQ(captures[0].frame, captures[1].frame);
    ASSERT_EQ(captures[0].caller, captures[1].caller);
    for (const EntryCapture& capture : captures) {
        EXPECT_TRUE(capture.entered);
        EXPECT_EQ(capture.fromEntry, capture.throughOwnFrames);
    }
    EXPECT_NE(captures[0].fromEntry, captures[1].fromEntry);
    EXPECT_EQ(captures[0].fromEntry, captures[2].fromEntry);
    EXPECT_EQ(captures[1].fromEntry, captures[3].fromEntry);
    EXPECT_EQ(captures[3].fromEntry, captures[4].fromEntry);
    // A kept walk's token names its frames: another walk kept in its place has another, the
    // same walk taken again the same.
    EXPECT_NE(captures[0].token, 0u);
    EXPECT_NE(captures[0].token, captures[1].token);
    EXPECT_NE(captures[1].token, captures[2].token);
    EXPECT_EQ(captures[3].token, captures[4].token);
}

TEST(CallStackTest, CodeWithoutUnwindTablesHasNoRule) {
    EXPECT_EQ(ReadRule(0x1000).kind, FrameRule::kNone);
    EXPECT_EQ(RuleAt(0).kind, FrameRule::kNone);
    // A function's own rule is found, and the cache gives it back unchanged.
    const auto here = reinterpret_cast<std::uintptr_t>(&PrepareCallStacks);
    const FrameRule read = ReadRule(here);
    EXPECT_EQ(read.kind, FrameRule::kFromRsp);
    EXPECT_EQ(read.cfaOffset, 8);  // at its first instruction only the return address
    const FrameRule cached = RuleAt(here);
    EXPECT_EQ(cached.kind, read.kind);
    EXPECT_EQ(cached.cfaOffset, read.cfaOffset);
    EXPECT_EQ(RuleAt(here).cfaOffset, read.cfaOffset);
}

}  // namespace
}  // namespace zindle::preload
