#include "methods/HeapCounters.h"

#include <new>

namespace zindle {

HeapCounters::~HeapCounters() {
    if (hasThreadKey)
        platform::DeleteThreadKey(threadKey);
    const std::uint32_t count = dedicatedCount.load(std::memory_order_acquire);
    for (std::uint32_t index = 0; index < count; ++index)
        ReleaseBlock(dedicated[index]);
    if (sharedBlock != nullptr)
        ReleaseBlock(sharedBlock);
}

bool HeapCounters::Make(std::uint32_t contextCount) {
    if (contextCount == 0)
        return true;
    generation = platform::NextThreadSlotGeneration();
    contexts = contextCount;
    sharedBlock = MakeBlock(true);
    if (sharedBlock == nullptr) {
        contexts = 0;
        return false;
    }
    const std::uint32_t wanted = platform::ProcessorCount() * kBlocksPerProcessor;
    bound = wanted < kBlockLimit ? wanted : kBlockLimit;
    if constexpr (platform::kHasThreadSlot)
        hasThreadKey = platform::CreateThreadKey(&HeapCounters::ThreadEnded, &threadKey);
    return true;
}

// The regions come zero-filled, and so do the counters. They stay until the counters go: a
// block outlives its threads, and the sums read it at any time.
HeapCounters::Block* HeapCounters::MakeBlock(bool shared) {
    void* region =
        platform::CommitTableRegion(sizeof(Block) + std::size_t{contexts} * sizeof(UsageCounters));
    if (region == nullptr)
        return nullptr;
    auto* block = new (region) Block();
    block->home = this;
    block->shared = shared;
    return block;
}

void HeapCounters::ReleaseBlock(Block* block) const {
    block->~Block();
    platform::ReleaseRegion(block, sizeof(Block) + std::size_t{contexts} * sizeof(UsageCounters));
}

HeapCounters::Block& HeapCounters::ClaimBlock() {
    if (!hasThreadKey)
        return *sharedBlock;
    // The slot is a cache: a thread that counted for other counters in between finds its
    // block here under the key.
    auto* block = static_cast<Block*>(platform::ThreadValue(threadKey));
    if (block == nullptr)
        block = ClaimDedicatedBlock();
    platform::ThreadSlot* slot = platform::CurrentThreadSlot(slotUser);
    slot->generation = generation;
    slot->value = block;
    return *block;
}

HeapCounters::Block* HeapCounters::ClaimDedicatedBlock() {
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
void HeapCounters::ThreadEnded(void* value) {
    auto* block = static_cast<Block*>(value);
    const HeapCounters& home = *block->home;
    platform::ThreadSlot* slot = platform::CurrentThreadSlot(home.slotUser);
    slot->generation = home.generation;
    slot->value = home.sharedBlock;
    block->claimed.store(false, std::memory_order_release);
}

void HeapCounters::Sum(UsageCounters* out) const {
    for (std::uint32_t context = 0; context < contexts; ++context)
        out[context] = UsageCounters{};
    if (contexts == 0)
        return;
    AddCounters(out, sharedBlock->Counters(), contexts);
    const std::uint32_t count = dedicatedCount.load(std::memory_order_acquire);
    for (std::uint32_t index = 0; index < count; ++index)
        AddCounters(out, dedicated[index]->Counters(), contexts);
}

void HeapCounters::LockAll() {
    makeLock.Enter();
}

void HeapCounters::UnlockAll() {
    makeLock.Leave();
}

void HeapCounters::UnlockAllInChild() {
    UnlockAll();
    AdoptThreadsInChild();
}

void HeapCounters::AdoptThreadsInChild() {
    if (!hasThreadKey)
        return;
    const platform::ThreadSlot* slot = platform::CurrentThreadSlot(slotUser);
    const void* own = slot->generation == generation ? slot->value : nullptr;
    const std::uint32_t count = dedicatedCount.load(std::memory_order_acquire);
    for (std::uint32_t index = 0; index < count; ++index) {
        if (dedicated[index] != own)
            dedicated[index]->claimed.store(false, std::memory_order_release);
    }
}

}  // namespace zindle
