#include "preload/Blocks.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <string>

#include "frontend/MemoryManager.h"
#include "log/MemoryLog.h"
#include "platform/platform.h"
#include "preload/AllocationSites.h"
#include "preload/BlockHeader.h"
#include "preload/CallStack.h"
#include "preload/FaultRecord.h"
#include "preload/ModuleContexts.h"
#include "preload/Quarantine.h"
#include "preload/Runtime.h"
#include "preload/SystemAllocator.h"
#include "support/Text.h"

namespace zindle::preload {
namespace {

// The core takes 32-bit sizes; what does not fit with the header and the alignment is left
// to the system.
constexpr std::size_t kMaxCoreRequest = 0xFFFFFFFFu - kMaxAlignment - kHeaderSize;
// Blocks that leave the quarantine in one release, at most.
constexpr std::uint32_t kMaxLeaving = 16;
// A block shrunk below this share of its room moves to a smaller one.
constexpr std::uint32_t kShrinkDivisor = 4;
constexpr std::uint32_t kSmallRoom = 256;

struct LogPosition {
    const char* file = nullptr;
    std::int32_t line = 0;
};

LogPosition PositionFor(const Runtime& runtime, const void* caller) {
    if (!runtime.logging)
        return {};
    const CallerModule module = DescribeCaller(caller);
    return {module.path, static_cast<std::int32_t>(module.offset)};
}

// A fault: on standard error and in the log as it is found, and kept with the block's
// allocation site and the stack of the call that found it for the launcher.
void Report(const Runtime& runtime, const std::string& message, std::uint32_t allocationSite,
            const void* caller) {
    platform::DebugOutput((message + "\n").c_str());
    runtime.log->WriteErrorLine(message.c_str());
    RecordFault(message.c_str(), allocationSite, caller);
}

std::string Where(const void* caller) {
    const CallerModule module = DescribeCaller(caller);
    return Format("%s+0x%" PRIxPTR, module.path, module.offset);
}

const char* ContextModule(std::uint32_t context) {
    const char* name = ModuleNameOf(context);
    return name != nullptr ? name : "(unknown)";
}

const char* FamilyAllocator(Family family) {
    switch (family) {
        case Family::New:
            return "new";
        case Family::NewArray:
            return "new[]";
        default:
            return "malloc";
    }
}

// Where a block was allocated, as far as its site says: its first frame, else its module.
std::string AllocationPlace(const BlockHeader& header) {
    std::uint32_t count = 0;
    const SiteTable* sites = AllocationSites();
    const void* const* frames = sites != nullptr ? sites->Frames(header.site, &count) : nullptr;
    if (count == 0)
        return ContextModule(header.context);
    return Where(frames[0]);
}

// A block released by another family than the one it came from: reported, then released
// as asked, as the system allocator would.
void CheckFamily(Runtime& runtime, void* pointer, const BlockHeader& header, Family family,
                 const char* action, const void* caller) {
    // A block without a site (the table was full) has no family to check.
    const Family allocated = FamilyOfSite(header.site);
    if (allocated == family || allocated == Family::Unknown)
        return;
    Report(
        runtime,
        Format("Zindle preload: block 0x%08" PRIXPTR " of %u bytes allocated by %s at %s %s at %s",
               AddressValue(pointer), static_cast<unsigned>(header.size),
               FamilyAllocator(allocated), AllocationPlace(header).c_str(), action,
               Where(caller).c_str()),
        header.site, caller);
}

// Checks the bytes after the caller's end; reports an overrun once, naming the module that
// allocated the block and the one releasing or resizing it.
void CheckEnd(const Runtime& runtime, void* pointer, const BlockHeader& header, const void* caller,
              const char* action) {
    if (SlackPatternIntact(pointer, header))
        return;
    Report(runtime,
           Format("Zindle preload: Memory Corruption after the end of block 0x%08" PRIXPTR
                  " of %u bytes allocated by %s, found on %s at %s",
                  AddressValue(pointer), static_cast<unsigned>(header.size),
                  ContextModule(header.context), action, Where(caller).c_str()),
           header.site, caller);
}

// Whether the page holding `address` is mapped, asked of the system without touching it.
bool PageMapped(const void* address) {
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    unsigned char resident = 0;
    void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) & ~(page - 1));
    const int saved = errno;  // free and realloc leave errno as it was
    const bool mapped = mincore(start, 1, &resident) == 0 || errno != ENOMEM;
    errno = saved;
    return mapped;
}

// The block resized by the core where it lies to `size` and up to `room` bytes, its header
// moved with it when the region was remapped; null when the core cannot.
void* ResizeInCore(Runtime& runtime, void* pointer, std::size_t size, std::size_t room,
                   const void* caller) {
    const BlockHeader& header = *HeaderOf(pointer);
    CoreScope scope;
    // Reported before the core's guard moves over the damage.
    CheckEnd(runtime, pointer, header, caller, "resize");
    const std::uint32_t offset = header.offset;
    void* block = static_cast<unsigned char*>(pointer) - offset;
    const LogPosition position = PositionFor(runtime, caller);
    ResizeSizes sizes;
    sizes.least = static_cast<std::uint32_t>(offset + size);
    sizes.most = static_cast<std::uint32_t>(offset + room);
    ClientView view;
    view.prefix = offset;
    view.size = static_cast<std::uint32_t>(size);
    view.oldSize = header.size;
    void* resized = runtime.manager->Resize(block, sizes, static_cast<ContextId>(header.context),
                                            position.file, position.line, &view);
    if (resized == nullptr)
        return nullptr;
    void* moved = static_cast<unsigned char*>(resized) + offset;
    BlockHeader& now = *HeaderOf(moved);
    now.tag = TagFor(moved, runtime.key);
    if (SiteTable* sites = AllocationSites())
        sites->ResizeBlock(now.site, now.size, size);
    now.size = static_cast<std::uint32_t>(size);
    now.capacity = sizes.newSize - offset;
    WriteSlackPattern(moved, now);
    return moved;
}

}  // namespace

Owner OwnerOf(void* pointer) {
    Runtime* runtime = StartedRuntime();
    // From inside the core only the core's own blocks, all of them the system's, are freed.
    if (runtime == nullptr || ServingRuntime() == nullptr ||
        (reinterpret_cast<std::uintptr_t>(pointer) & (kMinAlignment - 1))) {
        return Owner::System;
    }
    const BlockHeader& header = *HeaderOf(pointer);
    // A pool's region is read without a lock: a live block keeps it mapped, and a header
    // there whose tag or state is wrong is no live block. Elsewhere the core is asked.
    bool ours = false;  // the header lies in memory the core manages
    if (runtime->manager->TellsItsBlocks()) {
        ours = runtime->manager->HoldsPooledAddress(&header);
        if (!ours) {
            CoreScope scope;
            ours = runtime->manager->OwnsLiveBlock(&header);
        }
        // Outside every live block the header may lie in memory given back to the system.
        if (!ours && !PageMapped(&header))
            return Owner::Lost;
    }
    if (header.tag != TagFor(pointer, runtime->key) || header.offset < kHeaderSize ||
        header.size > header.capacity) {
        // Inside the core's memory but at no block's start: never the system's to free.
        return ours ? Owner::Lost : Owner::System;
    }
    if (header.state == kLive)
        return Owner::Live;
    return header.state == kReleased ? Owner::Released : Owner::System;
}

void* AllocateBlock(std::size_t size, std::size_t alignment, Family family, const void* caller,
                    bool* tooLarge, std::size_t room) {
    const std::size_t kept = room > size ? room : size;
    *tooLarge = kept > kMaxCoreRequest;
    if (*tooLarge)
        return nullptr;
    Runtime& runtime = *ServingRuntime();
    const std::size_t request = kept + kHeaderSize + alignment - kPoolAlignment;
    CoreScope scope;
    const std::uint32_t site = SiteOfAllocation(caller, family);
    const std::uint32_t context = ModuleContextOf(caller);
    const LogPosition position = PositionFor(runtime, caller);
    // The log shows the caller's address and size, as the messages here do.
    ClientView view;
    view.prefix = kHeaderSize;
    view.alignment = static_cast<std::uint32_t>(alignment);
    view.size = static_cast<std::uint32_t>(size);
    auto* block = static_cast<unsigned char*>(runtime.manager->Allocate(
        static_cast<std::uint32_t>(request), static_cast<ContextId>(context), 0, position.file,
        position.line, &view));
    if (block == nullptr)
        return nullptr;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block) + kHeaderSize;
    const std::uintptr_t user = (start + alignment - 1) & ~(alignment - 1);
    auto* pointer = reinterpret_cast<void*>(user);
    BlockHeader& header = *HeaderOf(pointer);
    header.tag = TagFor(pointer, runtime.key);
    header.offset = static_cast<std::uint16_t>(user - reinterpret_cast<std::uintptr_t>(block));
    header.context = static_cast<std::uint8_t>(context);
    header.state = kLive;
    header.size = static_cast<std::uint32_t>(size);
    header.capacity = static_cast<std::uint32_t>(request - header.offset);
    header.site = site;
    if (SiteTable* sites = AllocationSites())
        sites->AddBlock(site, size);
    WriteSlackPattern(pointer, header);
    if (user & (kMinAlignment - 1))
        CountMisalignedBlock();
    return pointer;
}

namespace {

// The block back to the core, whose pools check its guards; `caller` released it.
void ReturnToCore(Runtime& runtime, void* pointer, const BlockHeader& header, const void* caller) {
    void* block = static_cast<unsigned char*>(pointer) - header.offset;
    const std::uint32_t context = header.context;
    const std::uint32_t site = header.site;
    const LogPosition position = PositionFor(runtime, caller);
    ClientView view;
    view.prefix = header.offset;
    view.size = header.size;
    // What the allocation counted: the block as the core was asked for it.
    view.counted = header.offset + header.capacity;
    if (!runtime.manager->Release(block, static_cast<ContextId>(context), 0, position.file,
                                  position.line, &view)) {
        // The pools refuse a block only when a guard beside it was overwritten.
        Report(runtime,
               Format("Zindle preload: Memory Corruption at block 0x%08" PRIXPTR
                      " allocated by %s (ContextID %u), a guard damaged, found on "
                      "release at %s",
                      AddressValue(pointer), ContextModule(context), static_cast<unsigned>(context),
                      Where(caller).c_str()),
               site, caller);
    }
}

// A block leaving the quarantine: reported when its pattern changed, then given back.
void ReleaseHeld(Runtime& runtime, const HeldBlock& held, const char* when) {
    const BlockHeader& header = *HeaderOf(held.pointer);
    const std::size_t changed = FirstChangedByte(held.pointer, held.size);
    if (changed < held.size) {
        const std::string message =
            Format("Zindle preload: block 0x%08" PRIXPTR
                   " of %u bytes allocated at %s written after "
                   "its release at %s (byte +0x%zx changed), found %s",
                   AddressValue(held.pointer), static_cast<unsigned>(held.size),
                   AllocationPlace(header).c_str(), Where(held.releaser).c_str(), changed, when);
        platform::DebugOutput((message + "\n").c_str());
        runtime.log->WriteErrorLine(message.c_str());
        RecordFaultAt(message.c_str(), header.site, kNoSite, held.releaseSite);
    }
    ReturnToCore(runtime, held.pointer, header, held.releaser);
}

}  // namespace

void ReleaseBlock(void* pointer, Family family, const void* caller) {
    Runtime& runtime = *StartedRuntime();
    BlockHeader& header = *HeaderOf(pointer);
    CoreScope scope;
    CheckEnd(runtime, pointer, header, caller, "release");
    CheckFamily(runtime, pointer, header, family,
                family == Family::New        ? "released by delete"
                : family == Family::NewArray ? "released by delete[]"
                                             : "released by free",
                caller);
    header.state = kReleased;
    SiteTable* sites = AllocationSites();
    if (sites != nullptr)
        sites->RemoveBlock(header.site, header.size);
    if (!Quarantines(header.size)) {
        ReturnToCore(runtime, pointer, header, caller);
        return;
    }
    HeldBlock held;
    held.pointer = pointer;
    held.size = header.size;
    held.releaser = caller;
    if (sites != nullptr) {
        const void* frames[kMaxStackDepth];
        held.releaseSite = sites->Intern(frames, CaptureStack(caller, frames, StackDepth()));
    }
    HeldBlock leaving[kMaxLeaving];
    const std::uint32_t count = Hold(held, leaving, kMaxLeaving);
    for (std::uint32_t i = 0; i < count; ++i)
        ReleaseHeld(runtime, leaving[i], "when it left the quarantine");
}

void ReleaseQuarantine() {
    Runtime* runtime = StartedRuntime();
    if (runtime == nullptr || !QuarantineOn())
        return;
    CoreScope scope;
    HeldBlock leaving[kMaxLeaving];
    while (const std::uint32_t count = TakeAll(leaving, kMaxLeaving)) {
        for (std::uint32_t i = 0; i < count; ++i)
            ReleaseHeld(*runtime, leaving[i], "at exit");
    }
}

void* ResizeBlock(void* pointer, std::size_t size, const void* caller) {
    Runtime& runtime = *ServingRuntime();
    BlockHeader& header = *HeaderOf(pointer);
    const Family family = FamilyOfSite(header.site);
    if (family != Family::Malloc && family != Family::Unknown) {
        CoreScope scope;
        CheckFamily(runtime, pointer, header, Family::Malloc, "resized by realloc", caller);
        // Reported once: from here on the block is realloc's, counted at the same stack.
        SiteTable* sites = AllocationSites();
        const std::uint32_t site = SiteWithFamily(header.site, Family::Malloc);
        sites->RemoveBlock(header.site, header.size);
        sites->AddBlock(site, header.size);
        header.site = site;
    }
    const bool fitsRoom = size <= header.capacity;
    const bool keepsRoom =
        size >= header.capacity / kShrinkDivisor || header.capacity <= kSmallRoom;
    if (fitsRoom && keepsRoom) {
        // The common case takes no lock: only a damaged end is reported through the core.
        if (!SlackPatternIntact(pointer, header)) {
            CoreScope scope;
            CheckEnd(runtime, pointer, header, caller, "resize");
        }
        if (SiteTable* sites = AllocationSites())
            sites->ResizeBlock(header.site, header.size, size);
        header.size = static_cast<std::uint32_t>(size);
        WriteSlackPattern(pointer, header);
        return pointer;
    }
    // Growing: half as much again as asked where there is room for it, so that a buffer grown
    // a little at a time comes back to the core, and is copied, a bounded number of times
    // per byte.
    std::size_t room = size;
    if (size > header.size && size <= kMaxCoreRequest / 3 * 2)
        room = size + size / 2;
    if (size <= kMaxCoreRequest) {
        if (void* resized = ResizeInCore(runtime, pointer, size, room, caller))
            return resized;
    }
    bool tooLarge = false;
    void* moved = AllocateBlock(size, kMinAlignment, Family::Malloc, caller, &tooLarge, room);
    if (tooLarge) {
        // Beyond the core's sizes the block carries on as the system's.
        void* system = __libc_malloc(size);
        if (system != nullptr) {
            std::memcpy(system, pointer, header.size);
            ReleaseBlock(pointer, Family::Malloc, caller);
        }
        return system;
    }
    if (moved == nullptr)
        return nullptr;
    std::memcpy(moved, pointer, size < header.size ? size : header.size);
    ReleaseBlock(pointer, Family::Malloc, caller);
    return moved;
}

std::size_t BlockSize(void* pointer) {
    return HeaderOf(pointer)->size;
}

void ReportDoubleRelease(void* pointer, const void* caller, Owner owner) {
    Runtime& runtime = *StartedRuntime();
    CoreScope scope;
    if (owner == Owner::Lost) {
        Report(runtime,
               Format("Zindle preload: block 0x%08" PRIXPTR
                      " released at %s is no live block: released before, its memory "
                      "since returned to the system, or never allocated; nothing freed",
                      AddressValue(pointer), Where(caller).c_str()),
               kNoSite, caller);
        return;
    }
    const BlockHeader& header = *HeaderOf(pointer);
    Report(runtime,
           Format("Zindle preload: block 0x%08" PRIXPTR
                  " allocated by %s released again at %s; nothing freed",
                  AddressValue(pointer), ContextModule(header.context), Where(caller).c_str()),
           header.site, caller);
}

}  // namespace zindle::preload
