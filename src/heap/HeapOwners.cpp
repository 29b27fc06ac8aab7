// The private heap's owners: how a thread comes by one, what its end hands on, how releases
// from other threads come home, and how a fork finds every owner idle.
#include <cstddef>
#include <cstdint>
#include <new>

#include "heap/HeapState.h"
#include "heap/PrivateHeapTesting.h"
#include "platform/Check.h"
#include "platform/native.h"

namespace zindle::platform {

using heap::BlockHeader;
using heap::HeapOwner;
using heap::Span;

PrivateHeap::PrivateHeap() : generation(NextThreadSlotGeneration()) {}

bool PrivateHeap::Start() {
    for (std::uint32_t index = 0; index < kSharedOwnerCount; ++index) {
        HeapOwner* shared = new (&SharedOwner(index)) HeapOwner;
        shared->heap = this;
        shared->shared = true;
        // Always claimed, so that no thread borrows it past its lock.
        shared->claim.store(HeapOwner::kClaimed, std::memory_order_relaxed);
    }
    const std::uint32_t bound = ProcessorCount() * kOwnersPerProcessor;
    dedicatedBound = bound < kOwnerLimit ? bound : kOwnerLimit;
    if constexpr (kHasThreadSlot)
        hasThreadKey = CreateThreadKey(&PrivateHeap::OwnerThreadEnded, &threadKey);
    gate.Prepare();
    chunkMarks = static_cast<std::uint8_t*>(CommitTableRegion(kChunkMarkBytes));
    return chunkMarks != nullptr;
}

// Every region goes, whatever is still live in it; no other call may be under way.
void PrivateHeap::Finish() ZINDLE_NO_THREAD_SAFETY_ANALYSIS {
    if (hasThreadKey)
        DeleteThreadKey(threadKey);
    hasThreadKey = false;
    while (heap::ChunkHeader* chunk = chunks) {
        chunks = chunk->nextChunk;
        ReleaseRegion(chunk, heap::kChunkSize);
    }
    for (std::size_t i = 0; i < regionCount; ++i)
        ReleaseRegion(reinterpret_cast<void*>(regions[i].base), regions[i].size);
    if (regions != nullptr)
        ReleaseRegion(regions, regionCapacity * sizeof(heap::Region));
    regions = nullptr;
    regionCount = 0;
    if (chunkMarks != nullptr)
        ReleaseRegion(chunkMarks, kChunkMarkBytes);
    chunkMarks = nullptr;
    const std::uint32_t count = dedicatedCount.load(std::memory_order_acquire);
    for (std::uint32_t index = 0; index < count; ++index)
        Dedicated(index).~HeapOwner();
    for (std::uint32_t index = 0; index < kSharedOwnerCount; ++index)
        SharedOwner(index).~HeapOwner();
}

HeapOwner& PrivateHeap::ClaimOwner() {
    if (!hasThreadKey)
        return SharedOwner(0);
    // The slot is a cache: a thread that turned to another heap and back finds the owner it
    // holds here under the key.
    auto* owner = static_cast<HeapOwner*>(ThreadValue(threadKey));
    if (owner == nullptr)
        owner = ClaimDedicatedOwner();
    ThreadSlot* slot = CurrentThreadSlot(ThreadSlotUser::kHeapOwner);
    slot->generation = generation;
    slot->value = owner;
    return *owner;
}

HeapOwner* PrivateHeap::ClaimDedicatedOwner() {
    // Owners whose threads have ended come first: their spans serve again.
    std::uint32_t count = dedicatedCount.load(std::memory_order_acquire);
    for (std::uint32_t index = 0; index < count; ++index) {
        std::uint32_t expected = HeapOwner::kFree;
        if (Dedicated(index).claim.compare_exchange_strong(expected, HeapOwner::kClaimed,
                                                           std::memory_order_acquire)) {
            SetThreadValue(threadKey, &Dedicated(index));
            return &Dedicated(index);
        }
    }
    ScopedLock guard(ownersLock);
    count = dedicatedCount.load(std::memory_order_relaxed);
    if (count < dedicatedBound) {
        HeapOwner* owner = new (&Dedicated(count)) HeapOwner;
        owner->heap = this;
        owner->claim.store(HeapOwner::kClaimed, std::memory_order_relaxed);
        dedicatedCount.store(count + 1, std::memory_order_release);
        SetThreadValue(threadKey, owner);
        return owner;
    }
    // Past the bound, threads take turns on the shared owners, each always on the same one.
    HeapOwner* shared = &SharedOwner(nextShared++ % kSharedOwnerCount);
    SetThreadValue(threadKey, shared);
    return shared;
}

// A thread that ends takes in what other threads released into its spans and frees its
// owner; the spans stay, their blocks valid, for whichever thread claims the owner next.
// Whatever the thread still asks for after this is served by a shared owner.
void PrivateHeap::OwnerThreadEnded(void* value) {
    auto* owner = static_cast<HeapOwner*>(value);
    if (!owner->shared)
        owner->heap->EndOwnerThread(*owner);
}

void PrivateHeap::EndOwnerThread(HeapOwner& owner) {
    if (threadEndEnter != nullptr)
        threadEndEnter();
    Enter(owner);
    Leave(owner);
    HeapOwner& successor = SharedOwner(0);
    ThreadSlot* slot = CurrentThreadSlot(ThreadSlotUser::kHeapOwner);
    slot->generation = generation;
    slot->value = &successor;
    owner.claim.store(HeapOwner::kFree, std::memory_order_seq_cst);
    // A release pushed after the last take-in saw the owner claimed and left it there.
    if (!owner.remote.Empty()) {
        Enter(successor);
        BorrowToTakeIn(owner);
        Leave(successor);
    }
    if (threadEndLeave != nullptr)
        threadEndLeave();
}

// Takes a free owner's remote releases in on its behalf, for as long as it stays free.
void PrivateHeap::BorrowToTakeIn(HeapOwner& owner) {
    while (!owner.remote.Empty()) {
        std::uint32_t expected = HeapOwner::kFree;
        if (!owner.claim.compare_exchange_strong(expected, HeapOwner::kBorrowed,
                                                 std::memory_order_seq_cst)) {
            return;  // claimed again, or borrowed by another: the holder takes them in
        }
        TakeInRemote(owner);
        owner.claim.store(HeapOwner::kFree, std::memory_order_seq_cst);
    }
}

void PrivateHeap::TakeInRemote(HeapOwner& owner) {
    void* block = owner.remote.TakeAll();
    while (block != nullptr) {
        void* next = RemoteReleases::Next(block);
        const auto address = reinterpret_cast<std::uintptr_t>(block);
        Span& span = heap::ChunkOf(address)->spans[heap::SpanIndexOf(address)];
        ZINDLE_DCHECK(span.owner.load(std::memory_order_relaxed) == &owner, "private heap",
                      "a block taken back from the remote list lies in another owner's span");
        auto* header = static_cast<BlockHeader*>(block);
        StoreRelaxed(header->mark, std::uint32_t{0});
        GiveBack(owner, span, header);
        block = next;
    }
}

// ---------------------------------------------------------------------------------------------
// Fork: no thread the child does not have may be inside a request or hold a lock.

void PrivateHeap::LockAll() {
    ownersLock.Enter();
    ownersQuiet = gate.Close() && hasThreadKey;
    if (ownersQuiet) {
        const std::uint32_t count = dedicatedCount.load(std::memory_order_acquire);
        for (std::uint32_t index = 0; index < count; ++index)
            PassGate::WaitUntilOutside(Dedicated(index).requests);
    }
    for (std::uint32_t index = 0; index < kSharedOwnerCount; ++index)
        SharedOwner(index).lock.Enter();
    structureLock.Enter();
}

void PrivateHeap::UnlockAll() {
    structureLock.Leave();
    for (std::uint32_t index = kSharedOwnerCount; index > 0; --index)
        SharedOwner(index - 1).lock.Leave();
    gate.Open();
    ownersLock.Leave();
}

// The child's one thread keeps its owner; the others' owners, with their spans and live
// blocks, go to its next threads.
void PrivateHeap::AdoptOwnersInChild() {
    if (!hasThreadKey)
        return;
    gate.Prepare();
    const ThreadSlot* slot = CurrentThreadSlot(ThreadSlotUser::kHeapOwner);
    const void* own = slot->generation == generation ? slot->value : nullptr;
    const std::uint32_t count = dedicatedCount.load(std::memory_order_acquire);
    for (std::uint32_t index = 0; index < count; ++index) {
        HeapOwner& owner = Dedicated(index);
        if (&owner == own)
            continue;
        owner.requests.store(0, std::memory_order_relaxed);  // no request runs in the child
        owner.claim.store(HeapOwner::kFree, std::memory_order_release);
    }
}

// ---------------------------------------------------------------------------------------------
// The seam's operations.

void PrivateHeapLockAll(PrivateHeap* heap) {
    heap->LockAll();
}

void PrivateHeapUnlockAll(PrivateHeap* heap) {
    heap->UnlockAll();
}

void PrivateHeapUnlockAllInChild(PrivateHeap* heap) {
    const bool quiet = heap->ownersQuiet;
    heap->UnlockAll();
    // Owners caught inside a request are left as they are, and their spans unused.
    if (quiet)
        heap->AdoptOwnersInChild();
}

void PrivateHeapAdoptThreadsInChild(PrivateHeap* heap) {
    heap->AdoptOwnersInChild();
}

void PrivateHeapSetThreadEndScope(PrivateHeap* heap, void (*enter)(), void (*leave)()) {
    heap->threadEndEnter = enter;
    heap->threadEndLeave = leave;
}

PrivateHeapFigures PrivateHeapFiguresForTesting(PrivateHeap* heap) {
    ScopedLock guard(heap->structureLock);
    PrivateHeapFigures figures;
    figures.dedicatedOwners = heap->dedicatedCount.load(std::memory_order_acquire);
    figures.dedicatedBound = heap->dedicatedBound;
    figures.chunks = heap->chunkCount;
    figures.residentFreeSpans = heap->residentFreeCount;
    figures.discardedFreeSpans = heap->discardedFreeCount;
    return figures;
}

}  // namespace zindle::platform
