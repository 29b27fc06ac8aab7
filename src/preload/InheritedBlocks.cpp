#include "preload/InheritedBlocks.h"

#include <cinttypes>
#include <cstdint>

#include "frontend/MemoryManager.h"
#include "log/BlockLines.h"
#include "log/MemoryLog.h"
#include "preload/AllocationSites.h"
#include "preload/BlockHeader.h"
#include "preload/GuardedBlocks.h"
#include "preload/ModuleContexts.h"
#include "preload/Runtime.h"
#include "support/Text.h"

namespace zindle::preload {
namespace {

struct Listing {
    Runtime* runtime;
    std::uint64_t blocks = 0;
};

// A block's header at `user` - kHeaderSize inside the region from `start`, both ends intact,
// whose block the core still holds: live, or released by the program and held in the
// quarantine, whose RELEASE line is still to come. A header's hashes cover its address, so
// stale bytes elsewhere match only by chance (1 in 2^64 for both).
bool HeldHeaderAt(Runtime& runtime, std::uintptr_t user, std::uintptr_t start) {
    const void* pointer = reinterpret_cast<const void*>(user);
    const BlockHeader& header = *reinterpret_cast<const BlockHeader*>(user - kHeaderSize);
    if (!FarIntact(pointer, runtime.key, header) || !NearIntact(pointer, runtime.key, header) ||
        header.far.offset < kHeaderSize || user - header.far.offset < start) {
        return false;
    }
    return header.far.state == kLive ||
           (header.far.state == kReleased &&
            runtime.manager->OwnsLiveBlock(
                reinterpret_cast<const void*>(user - header.far.offset)));
}

void WriteBlock(Listing& listing, std::uintptr_t user, const BlockHeader& header,
                const char* poolCode) {
    std::uint32_t count = 0;
    const SiteTable* sites = AllocationSites();
    const void* const* frames = sites != nullptr ? sites->Frames(header.site, &count) : nullptr;
    const void* caller = count > 0 ? frames[0] : nullptr;
    const CallerModule module = DescribeInContext(header.far.context, caller);
    WriteAllocateLine(*listing.runtime->log, header.far.context,
                      reinterpret_cast<const void*>(user), header.size, poolCode, module.path,
                      static_cast<std::int32_t>(module.offset));
    ++listing.blocks;
}

void ListRegion(const void* start, std::size_t bytes, PoolKind kind, void* argument) {
    Listing& listing = *static_cast<Listing*>(argument);
    const auto first = reinterpret_cast<std::uintptr_t>(start);
    const std::uintptr_t end = first + bytes;
    std::uintptr_t user = first + kHeaderSize;
    while (user + kPoolAlignment <= end) {
        if (HeldHeaderAt(*listing.runtime, user, first)) {
            const BlockHeader& header = *reinterpret_cast<const BlockHeader*>(user - kHeaderSize);
            WriteBlock(listing, user, header, PoolKindCode(kind));
            // The next block starts past this one's room.
            user += (header.capacity + kPoolAlignment - 1) & ~std::uintptr_t{kPoolAlignment - 1};
            user += kHeaderSize;
            continue;
        }
        user += kPoolAlignment;
    }
}

// A live guarded block, in no pool's region; its line has no pool field, as when it was made.
void ListGuardedBlock(std::uintptr_t user, void* argument) {
    Listing& listing = *static_cast<Listing*>(argument);
    const BlockHeader& header = *HeaderOf(reinterpret_cast<void*>(user));
    if (FarIntact(reinterpret_cast<const void*>(user), listing.runtime->key, header) &&
        NearIntact(reinterpret_cast<const void*>(user), listing.runtime->key, header)) {
        WriteBlock(listing, user, header, nullptr);
    }
}

}  // namespace

void ListInheritedBlocks(Runtime& runtime, int parent) {
    Listing listing{&runtime};
    if (!runtime.manager->ForEachBlockRegion(&ListRegion, &listing)) {
        runtime.log->WriteInfoLine(
            Format("forked from process %d: the blocks it had live are not listed in this method",
                   parent)
                .c_str());
        return;
    }
    ForEachLiveGuardedBlock(&ListGuardedBlock, &listing);
    runtime.log->WriteInfoLine(Format("forked from process %d: the %" PRIu64
                                      " blocks above were live in it at the fork, and are this "
                                      "process's too",
                                      parent, listing.blocks)
                                   .c_str());
}

}  // namespace zindle::preload
