#include "methods/HeapCounters.h"

#include <new>

namespace zindle {

template <platform::ThreadSlotUser kSlotUser>
ThreadCounters<kSlotUser>::~ThreadCounters() {
    if (hasThreadKey)
        platform::DeleteThreadKey(threadKey);
    const std::uint32_t count = dedicatedCount.load(std::memory_order_acquire);
    for (std::uint32_t index = 0; index < count; ++index)
        ReleaseBlock(dedicated[index]);
    if (sharedBlock != nullptr)
        ReleaseBlock(sharedBlock);
}

template <platform::ThreadSlotUser kSlotUser>
bool ThreadCounters<kSlotUser>::Make(std::uint32_t contextCount) {
    if (contextCount == 0)
        return true;
    generation = platform::NextThreadSlotGeneration();
    sharedGeneration = platform::NextThreadSlotGeneration();
    contexts = contextCount;
    sharedBlock = MakeBlock(true);
    if (sharedBlock == nullptr) {
        contexts = 0;
        return false;
    }
    const std::uint32_t wanted = platform::ProcessorCount() * kBlocksPerProcessor;
    bound = wanted < kBlockLimit ? wanted : kBlockLimit;
    if constexpr (platform::kHasThreadSlot)
        hasThreadKey = platform::CreateThreadKey(&ThreadCounters::ThreadEnded, &threadKey);
    return true;
}

// The regions come zero-filled, and so do the counters. They stay until the counters go: a
// block outlives its threads, and the sums read it at any time.
template <platform::ThreadSlotUser kSlotUser>
typename ThreadCounters<kSlotUser>::Block* ThreadCounters<kSlotUser>::MakeBlock(bool shared) {
    void* region =
        platform::CommitTableRegion(sizeof(Block) + std::size_t{contexts} * sizeof(UsageCounters));
    if (region == nullptr)
        return nullptr;
    auto* block = new (region) Block();
    block->home = this;
    block->shared = shared;
    return block;
}

template <platform::ThreadSlotUser kSlotUser>
void ThreadCounters<kSlotUser>::ReleaseBlock(Block* block) const {
    block->~Block();
    platform::ReleaseRegion(block, sizeof(Block) + std::size_t{contexts} * sizeof(UsageCounters));
}

// Atomic additions suit either block here: the shared one needs them, and a thread's own block
// comes this way once, at its first count.
template <platform::ThreadSlotUser kSlotUser>
void ThreadCounters<kSlotUser>::CountApart(std::uint32_t context, std::uint64_t size, Count count) {
    UsageCounters& counters = ClaimBlock().Counters()[context];
    switch (count) {
        case kAllocation:
            CountSharedAllocation(counters, size);
            break;
        case kRelease:
            CountSharedRelease(counters, size);
            break;
        case kUnsizedRelease:
            CountSharedUnsizedRelease(counters);
            break;
    }
}

template <platform::ThreadSlotUser kSlotUser>
typename ThreadCounters<kSlotUser>::Block& ThreadCounters<kSlotUser>::ClaimBlock() {
    if (!hasThreadKey)
        return *sharedBlock;
    // A thread given the shared block (past the bound, or after its end) keeps it.
    if (platform::CurrentThreadSlot(kSlotUser)->generation == sharedGeneration)
        return *sharedBlock;
    // The slot is a cache: a thread that counted for other counters in between finds its
    // block here under the key.
    auto* block = static_cast<Block*>(platform::ThreadValue(threadKey));
    if (block == nullptr)
        block = ClaimDedicatedBlock();
    RememberBlock(block);
    return *block;
}

template <platform::ThreadSlotUser kSlotUser>
void ThreadCounters<kSlotUser>::RememberBlock(Block* block) const {
    platform::ThreadSlot* slot = platform::CurrentThreadSlot(kSlotUser);
    slot->generation = block->shared ? sharedGeneration : generation;
    slot->value = block;
}

template <platform::ThreadSlotUser kSlotUser>
typename ThreadCounters<kSlotUser>::Block* ThreadCounters<kSlotUser>::ClaimDedicatedBlock() {
    // Blocks whose threads have ended come first.
    std::uint32_t count = dedicatedCount.load(std::memory_order_acquire);
    for (std::uint32_t index = 0; index < count; ++index) {
        bool expected = false;
        if (dedicated[index]->claimed.compare_exchange_strong(expected, true,
                                                              std::memory_order_acquire)) {
            platform::SetThreadValue(threadKey, dedicated[index]);
            return dedicated[index];
        }
    }
    platform::ScopedLock guard(makeLock);
    count = dedicatedCount.load(std::memory_order_relaxed);
    if (count < bound) {
        if (Block* block = MakeBlock(false)) {
            block->claimed.store(true, std::memory_order_relaxed);
            dedicated[count] = block;
            dedicatedCount.store(count + 1, std::memory_order_release);
            platform::SetThreadValue(threadKey, block);
            return block;
        }
    }
    return sharedBlock;
}

// What the thread still counts after this (another key's handler may release memory) goes
// to the shared block; its own block's counts are handed on with the block.
template <platform::ThreadSlotUser kSlotUser>
void ThreadCounters<kSlotUser>::ThreadEnded(void* value) {
    auto* block = static_cast<Block*>(value);
    const ThreadCounters& home = *block->home;
    home.RememberBlock(home.sharedBlock);
    block->claimed.store(false, std::memory_order_release);
}

template <platform::ThreadSlotUser kSlotUser>
void ThreadCounters<kSlotUser>::Sum(UsageCounters* out) const {
    for (std::uint32_t context = 0; context < contexts; ++context)
        out[context] = UsageCounters{};
    if (contexts == 0)
        return;
    AddCounters(out, sharedBlock->Counters(), contexts);
    const std::uint32_t count = dedicatedCount.load(std::memory_order_acquire);
    for (std::uint32_t index = 0; index < count; ++index)
        AddCounters(out, dedicated[index]->Counters(), contexts);
}

template <platform::ThreadSlotUser kSlotUser>
void ThreadCounters<kSlotUser>::LockAll() {
    makeLock.Enter();
}

template <platform::ThreadSlotUser kSlotUser>
void ThreadCounters<kSlotUser>::UnlockAll() {
    makeLock.Leave();
}

template <platform::ThreadSlotUser kSlotUser>
void ThreadCounters<kSlotUser>::UnlockAllInChild() {
    UnlockAll();
    AdoptThreadsInChild();
}

template <platform::ThreadSlotUser kSlotUser>
void ThreadCounters<kSlotUser>::AdoptThreadsInChild() {
    if (!hasThreadKey)
        return;
    const platform::ThreadSlot* slot = platform::CurrentThreadSlot(kSlotUser);
    const void* own = slot->generation == generation ? slot->value : nullptr;
    const std::uint32_t count = dedicatedCount.load(std::memory_order_acquire);
    for (std::uint32_t index = 0; index < count; ++index) {
        if (dedicated[index] != own)
            dedicated[index]->claimed.store(false, std::memory_order_release);
    }
}

template class ThreadCounters<platform::ThreadSlotUser::kCounters>;
template class ThreadCounters<platform::ThreadSlotUser::kClientCounters>;

}  // namespace zindle
