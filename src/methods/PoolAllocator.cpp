/*
 * Serves the custom method by passing each request to one PoolManager, created in Make and
 * destroyed in Destroy. What is done here is adaptation: arguments are put in the manager's order,
 * a visitor function is wrapped, and a resized block's pool kind is worked out. Requests, locks
 * and settings use the manager without a null check, so Make must have returned true before them.
 */
#include "methods/PoolAllocator.h"

#include "pools/PoolManager.h"
#include "pools/PoolRouting.h"

namespace zindle {

bool PoolAllocator::Make(const AllocatorSettings& settings) {
    pools = PoolManager::Create(settings.poolLog, settings.contexts);
    return pools != nullptr;
}

// The null test covers a failed Make, and clearing the pointer makes a second Destroy do nothing.
void PoolAllocator::Destroy() {
    if (pools != nullptr)
        pools->Destroy();
    pools = nullptr;
}

void* PoolAllocator::Allocate(std::uint32_t size, std::uint32_t context, PoolKind* kind) {
    return pools->Allocate(size, kind, context);
}

bool PoolAllocator::Release(void* block, std::uint32_t context, std::uint32_t* length) {
    return pools->Release(block, length, context);
}

OwnedRelease PoolAllocator::ReleaseIfOwned(const void* address, const BlockApproval& approve,
                                           std::uint32_t* length) {
    return pools->ReleaseIfOwned(address, approve, length);
}

bool PoolAllocator::QuerySize(void* block, std::uint32_t* size) {
    return pools->QuerySize(block, size);
}

void* PoolAllocator::Resize(void* block, ResizeSizes& sizes, std::uint32_t context,
                            PoolKind* kind) {
    void* resized = pools->Resize(block, sizes, context);
    // The manager's Resize is given no `kind` to fill, so it is worked out from the new size; on a
    // null result `*kind` stays as the caller left it.
    if (resized != nullptr)
        *kind = RouteRequest(sizes.newSize).kind;
    return resized;
}

bool PoolAllocator::OwnsLiveBlock(const void* address) {
    return pools->OwnsLiveBlock(address);
}

bool PoolAllocator::HoldsPooledAddress(const void* address) const {
    return pools->HoldsPooledAddress(address);
}

void PoolAllocator::LockAll() {
    pools->LockAll();
}

void PoolAllocator::UnlockAll() {
    pools->UnlockAll();
}

void PoolAllocator::UnlockAllInChild() {
    pools->UnlockAllInChild();
}

void PoolAllocator::ForEachBlockRegion(BlockRegionVisit visit, void* argument) const {
    // Joins the visitor and its argument into the one callable the manager takes. Both are
    // captured by reference, so the callable is good only during this call.
    pools->ForEachBlockRegion([&](const unsigned char* start, std::size_t bytes, PoolKind kind) {
        visit(start, bytes, kind, argument);
    });
}

void PoolAllocator::AdoptThreadsAfterFork() {
    pools->AdoptOwnersInChild();
}

void PoolAllocator::SetThreadEndScope(void (*enter)(), void (*leave)()) {
    pools->SetThreadEndScope(enter, leave);
}

void PoolAllocator::SetKeepsEmptyPools(bool keep) {
    pools->SetKeepsEmptyPools(keep);
}

void PoolAllocator::SetKeepsReleasedRegions(bool keep) {
    pools->SetKeepsReleasedRegions(keep);
}

void PoolAllocator::TakeStatistics(UsageCounters* contexts, PoolStatistics& poolsOut) {
    pools->GetPoolStatistics(poolsOut, contexts);
}

}  // namespace zindle
