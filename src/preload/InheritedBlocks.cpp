#include "preload/InheritedBlocks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "frontend/MemoryManager.h"
#include "log/BlockLines.h"
#include "log/MemoryLog.h"
#include "preload/AllocationSites.h"
#include "preload/BlockHeader.h"
#include "preload/Blocks.h"
#include "preload/GuardedBlocks.h"
#include "preload/ModuleContexts.h"
#include "preload/Runtime.h"
#include "support/Text.h"

namespace zindle::preload {
namespace {

struct Listing {
    Runtime* runtime;
    // The pool code of the lines (null for the heap methods, whose lines have no pool field),
    // whether blocks the program released and the core still holds are listed (the custom
    // method's quarantine), and the step between two places a block's start may be.
    const char* poolCode = nullptr;
    bool listsHeld = false;
    std::uintptr_t step = kPoolAlignment;
    std::uint64_t blocks = 0;
};

// A block's header at `user` - kHeaderSize inside the region from `start`, both ends intact,
// whose block the core still holds: live, or (where the listing asks) released by the program
// and held in the quarantine, whose RELEASE line is still to come. A header's hashes cover its
// address, so stale bytes elsewhere match only by chance (1 in 2^64 for both).
bool HeldHeaderAt(const Listing& listing, std::uintptr_t user, std::uintptr_t start) {
    Runtime& runtime = *listing.runtime;
    const void* pointer = reinterpret_cast<const void*>(user);
    const BlockHeader& header = *reinterpret_cast<const BlockHeader*>(user - kHeaderSize);
    if (!FarIntact(pointer, runtime.key, header) || !NearIntact(pointer, runtime.key, header) ||
        header.far.offset < kHeaderSize || user - header.far.offset < start) {
        return false;
    }
    return header.far.state == kLive ||
           (listing.listsHeld && header.far.state == kReleased &&
            runtime.manager->OwnsLiveBlock(
                reinterpret_cast<const void*>(user - header.far.offset)));
}

void WriteBlock(Listing& listing, std::uintptr_t user, const BlockHeader& header) {
    std::uint32_t count = 0;
    const SiteTable* sites = AllocationSites();
    const void* const* frames = sites != nullptr ? sites->Frames(header.site, &count) : nullptr;
    const void* caller = count > 0 ? frames[0] : nullptr;
    const CallerModule module = DescribeInContext(header.far.context, caller);
    WriteAllocateLine(*listing.runtime->log, header.far.context,
                      reinterpret_cast<const void*>(user), header.size, listing.poolCode,
                      module.path, static_cast<std::int32_t>(module.offset));
    ++listing.blocks;
}

std::uintptr_t RoundUp(std::uintptr_t value, std::uintptr_t step) {
    return (value + step - 1) & ~(step - 1);
}

void ListSpan(Listing& listing, std::uintptr_t first, std::uintptr_t end) {
    std::uintptr_t user = RoundUp(first + kHeaderSize, listing.step);
    while (user <= end && end - user >= kPoolAlignment) {
        if (HeldHeaderAt(listing, user, first)) {
            const BlockHeader& header = *reinterpret_cast<const BlockHeader*>(user - kHeaderSize);
            WriteBlock(listing, user, header);
            // The next block's caller's bytes start past this one's room and its header.
            user = RoundUp(user + header.capacity + kHeaderSize, listing.step);
            continue;
        }
        user += listing.step;
    }
}

void ListRegion(const void* start, std::size_t bytes, PoolKind kind, void* argument) {
    Listing& listing = *static_cast<Listing*>(argument);
    listing.poolCode = PoolKindCode(kind);
    const auto first = reinterpret_cast<std::uintptr_t>(start);
    ListSpan(listing, first, first + bytes);
}

// Reads the process's map a piece at a time, without allocating, and hands `visit` each
// readable and writable mapping of no file (the system heap's own included).
template <typename Visit>
void ForEachAnonymousWritableMapping(Visit&& visit) {
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char text[8192];
    std::size_t held = 0;
    for (;;) {
        const ssize_t count = read(fd, text + held, sizeof text - 1 - held);
        if (count <= 0)
            break;
        held += static_cast<std::size_t>(count);
        text[held] = '\0';
        char* line = text;
        while (char* lineEnd = std::strchr(line, '\n')) {
            *lineEnd = '\0';
            unsigned long start = 0;
            unsigned long end = 0;
            char permissions[8] = {};
            int pathAt = 0;
            if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &start, &end, permissions,
                            &pathAt) >= 3 &&
                permissions[0] == 'r' && permissions[1] == 'w') {
                const char* path = line + pathAt;
                if (path[0] == '\0' || std::strcmp(path, "[heap]") == 0)
                    visit(static_cast<std::uintptr_t>(start), static_cast<std::uintptr_t>(end));
            }
            line = lineEnd + 1;
        }
        // A line cut at the end of this piece comes again at the start of the next.
        held = static_cast<std::size_t>(text + held - line);
        std::memmove(text, line, held);
        if (held == sizeof text - 1)
            held = 0;  // no line is that long; drop it rather than stall
    }
    close(fd);
}

// The heap methods' blocks: wherever the core handed any out, in memory the heaps may hold.
void ListMappedBlocks(Listing& listing) {
    std::uintptr_t lowest = 0;
    std::uintptr_t handedEnd = 0;
    HandedOutBounds(&lowest, &handedEnd);
    if (lowest >= handedEnd)
        return;
    listing.step = kMinAlignment;
    ForEachAnonymousWritableMapping([&](std::uintptr_t start, std::uintptr_t end) {
        // Guarded blocks are listed from their slots' records.
        if (InGuardedRegion(reinterpret_cast<const void*>(start)))
            return;
        const std::uintptr_t first = start > lowest ? start : lowest;
        const std::uintptr_t last = end < handedEnd ? end : handedEnd;
        if (first < last)
            ListSpan(listing, first, last);
    });
}

// A live guarded block, in no pool's region; its line has no pool field, as when it was made.
void ListGuardedBlock(std::uintptr_t user, void* argument) {
    Listing& listing = *static_cast<Listing*>(argument);
    const BlockHeader& header = *HeaderOf(reinterpret_cast<void*>(user));
    if (FarIntact(reinterpret_cast<const void*>(user), listing.runtime->key, header) &&
        NearIntact(reinterpret_cast<const void*>(user), listing.runtime->key, header)) {
        WriteBlock(listing, user, header);
    }
}

}  // namespace

void ListInheritedBlocks(Runtime& runtime, int parent) {
    Listing listing{&runtime};
    listing.listsHeld = true;
    if (!runtime.manager->ForEachBlockRegion(&ListRegion, &listing)) {
        listing.listsHeld = false;
        listing.poolCode = nullptr;
        ListMappedBlocks(listing);
    }
    listing.poolCode = nullptr;
    ForEachLiveGuardedBlock(&ListGuardedBlock, &listing);
    runtime.log->WriteInfoLine(Format("forked from process %d: the %" PRIu64
                                      " blocks above were live in it at the fork, and are this "
                                      "process's too",
                                      parent, listing.blocks)
                                   .c_str());
}

}  // namespace zindle::preload
