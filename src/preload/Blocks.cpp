#include "preload/Blocks.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frontend/MemoryManager.h"
#include "log/BlockLines.h"
#include "log/MemoryLog.h"
#include "platform/AlignedHeapTag.h"
#include "platform/Check.h"
#include "platform/platform.h"
#include "preload/AllocationSites.h"
#include "preload/BlockHeader.h"
#include "preload/CallStack.h"
#include "preload/FaultRecord.h"
#include "preload/GuardedBlocks.h"
#include "preload/ModuleContexts.h"
#include "preload/Quarantine.h"
#include "preload/ReleasedMappings.h"
#include "preload/RetiredRegions.h"
#include "preload/Runtime.h"
#include "preload/StackLines.h"
#include "preload/SystemAllocator.h"
#include "support/Text.h"

namespace zindle::preload {
namespace {

// The core takes 32-bit sizes; what does not fit with the header, its step, a method's spare
// bytes and the alignment is left to the system.
constexpr std::size_t kMaxCoreRequest =
    0xFFFFFFFFu - kMaxAlignment - kHeaderSize - 2 * kCoreAlignment;
static_assert(kCoreAlignment == platform::kBlockAlignment && kCoreAlignment == kMinAlignment,
              "the core's blocks come aligned as the caller's bytes must be");
// Blocks that leave the quarantine in one release, at most.
constexpr std::uint32_t kMaxLeaving = 16;
// A block shrunk below this share of its room moves to a smaller one.
constexpr std::uint32_t kShrinkDivisor = 4;
constexpr std::uint32_t kSmallRoom = 256;
// Blocks up to this size may end with the caller's last byte.
constexpr std::size_t kSmallBlock = 256;

// What the core is asked for a block of `kept` bytes at the core's alignment: the header,
// the caller's bytes and room past them, where the slack pattern catches an overrun. A
// method that cuts its blocks at steps gets whole steps, which cost it nothing more: a small
// block whose size is a whole number of them ends where the next block's header begins,
// which then takes an overrun, and a larger one keeps room for the pattern, which costs it
// little. Any other method gets the pattern's room.
constexpr std::size_t RoomFor(std::size_t kept, bool cutAtSteps) {
    if (!cutAtSteps)
        return kept + kHeaderSize + kSlackPatternLength;
    const std::size_t least = kept > kSmallBlock ? kSlackPatternLength : 0;
    return (kept + kHeaderSize + least + kCoreAlignment - 1) & ~(kCoreAlignment - 1);
}
static_assert(RoomFor(64, true) == 96 && RoomFor(100, true) == 144 && RoomFor(64, false) == 104,
              "a step-cut block of a whole number of steps costs its header alone");
// What glibc keeps before each of its blocks, mapped wherever the block is.
constexpr std::size_t kSystemHeaderSize = 16;

// The lowest and highest address of every block the core has handed out: a pointer outside
// them was never Zindle's, which free knows without a call into the core or the system.
struct alignas(64) HandedOutRange {
    std::atomic<std::uintptr_t> lowest{~std::uintptr_t{0}};
    std::atomic<std::uintptr_t> highest{0};
};
HandedOutRange handedOut;

void NoteHandedOut(const void* block, std::size_t size) {
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t end = start + size;
    std::uintptr_t seen = handedOut.lowest.load(std::memory_order_relaxed);
    while (start < seen &&
           !handedOut.lowest.compare_exchange_weak(seen, start, std::memory_order_relaxed)) {
    }
    seen = handedOut.highest.load(std::memory_order_relaxed);
    while (end > seen &&
           !handedOut.highest.compare_exchange_weak(seen, end, std::memory_order_relaxed)) {
    }
}

bool WithinHandedOut(const void* start, const void* end) {
    return reinterpret_cast<std::uintptr_t>(start) >=
               handedOut.lowest.load(std::memory_order_relaxed) &&
           reinterpret_cast<std::uintptr_t>(end) <=
               handedOut.highest.load(std::memory_order_relaxed);
}

// Where the system allocator's heap begins (its break area); 0 when unknown. Every address
// from there to the current break is mapped.
std::uintptr_t systemHeapStart = 0;

bool InSystemHeap(const void* start, const void* end) {
    const auto first = reinterpret_cast<std::uintptr_t>(start);
    return systemHeapStart != 0 && first >= systemHeapStart &&
           reinterpret_cast<std::uintptr_t>(end) <= reinterpret_cast<std::uintptr_t>(sbrk(0));
}

// The start of the break area, field 47 of /proc/self/stat; 0 when it cannot be read.
std::uintptr_t ReadSystemHeapStart() {
    char text[1024];
    const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0)
        return 0;
    text[length] = '\0';
    // The command's name, in parentheses, may hold spaces: fields are counted after its end.
    const char* at = std::strrchr(text, ')');
    constexpr int kFieldsAfterName = 47 - 2;
    for (int field = 0; at != nullptr && field < kFieldsAfterName; ++field)
        at = std::strchr(at + 1, ' ');
    return at != nullptr ? std::strtoull(at + 1, nullptr, 10) : 0;
}

struct LogPosition {
    const char* file = nullptr;
    std::int32_t line = 0;
};

// Callers are described before the core is entered: finding a module seen for the first time
// waits for the loader's lock, whose holder may itself be waiting to enter the core while a
// fork holds it closed.
LogPosition PositionFor(const Runtime& runtime, const CallerModule& caller) {
    if (!runtime.logging)
        return {};
    return {caller.path, static_cast<std::int32_t>(caller.offset)};
}

// A fault, inside the core, whose log takes the line: on standard error and in the log as
// it is found, and kept with the block's allocation site and the stack of the call that
// found it for the launcher.
void Report(const Runtime& runtime, const std::string& message, std::uint32_t allocationSite,
            const CallerModule& caller) {
    platform::DebugOutput((message + "\n").c_str());
    runtime.log->WriteErrorLine(message.c_str());
    RecordFault(message.c_str(), allocationSite, caller.address);
}

std::string Where(const CallerModule& caller) {
    return Format("%s+0x%" PRIxPTR, caller.path, caller.offset);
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
        return ContextModule(header.far.context);
    const CallerModule module = DescribeCaller(frames[0]);
    return Where(module);
}

// A block released by another family than the one it came from: reported, then released
// as asked, as the system allocator would.
void CheckFamily(Runtime& runtime, void* pointer, const BlockHeader& header, Family family,
                 const char* action, const CallerModule& caller) {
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
void CheckEnd(const Runtime& runtime, void* pointer, const BlockHeader& header,
              const CallerModule& caller, const char* action) {
    if (SlackPatternIntact(pointer, header))
        return;
    Report(runtime,
           Format("Zindle preload: Memory Corruption after the end of block 0x%08" PRIXPTR
                  " of %u bytes allocated by %s, found on %s at %s",
                  AddressValue(pointer), static_cast<unsigned>(header.size),
                  ContextModule(header.far.context), action, Where(caller).c_str()),
           header.site, caller);
}

// Whether the page holding `address` is mapped, asked of the system without touching it;
// a region the pools gave back and that is only kept for its faults counts as unmapped.
bool PageMapped(const void* address) {
    RetiredRegion kept;
    if (FindRetiredRegion(address, &kept))
        return false;
    const std::uintptr_t page = platform::PageSize();
    unsigned char resident = 0;
    void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) & ~(page - 1));
    const int saved = errno;  // free and realloc leave errno as it was
    const bool mapped = mincore(start, 1, &resident) == 0 || errno != ENOMEM;
    errno = saved;
    return mapped;
}

bool HeaderIntact(const void* pointer, const BlockHeader& header, std::uint64_t key) {
    return header.frontGuard == kFrontGuard && FarIntact(pointer, key, header) &&
           NearIntact(pointer, key, header);
}

// Checks the bytes before the caller's start of a block OwnerOf found live. Where they were
// overwritten the damage is reported once, with the module that allocated the block, and
// the header is rebuilt from the end of it that is still intact and from the core's own
// record of the block, so that nothing done with the block afterwards trusts a byte the
// caller wrote. False when the core has no live block where the header says it starts:
// nothing may then be done with the block, and the report says so.
bool CheckFront(Runtime& runtime, void* pointer, const CallerModule& caller, const char* action) {
    BlockHeader& header = *HeaderOf(pointer);
    if (HeaderIntact(pointer, header, runtime.key))
        return true;
    const bool farIntact = FarIntact(pointer, runtime.key, header);
    const bool nearIntact = NearIntact(pointer, runtime.key, header);
    // OwnerOf found at least one end intact.
    BlockIdentity identity = farIntact ? header.far : header.near;
    CoreScope scope;
    void* block = static_cast<unsigned char*>(pointer) - identity.offset;
    std::uint32_t coreSize = 0;
    if (!farIntact || !nearIntact) {
        // The core's size where it can tell it; else, with the sizes' end intact, its word
        // that the block is live (a pool releases a block whose guard was hit, the heaps do
        // not).
        const bool guarded = InGuardedRegion(pointer);
        bool live = (guarded ? GuardedBlockSize(block, &coreSize)
                             : runtime.manager->QuerySize(block, &coreSize)) &&
                    coreSize > identity.offset;
        if (!live && nearIntact && !guarded && runtime.manager->OwnsLiveBlock(block)) {
            coreSize = identity.offset + header.capacity;
            live = true;
        }
        if (!live) {
            Report(runtime,
                   Format("Zindle preload: Memory Corruption before the start of block "
                          "0x%08" PRIXPTR " allocated by %s, found on %s at %s: the "
                          "allocator holds no intact block where its header says "
                          "(released before, or its own record damaged too); block "
                          "kept, nothing done",
                          AddressValue(pointer), ContextModule(identity.context), action,
                          Where(caller).c_str()),
                   nearIntact ? header.site : kNoSite, caller);
            return false;
        }
    }
    // An underrun reaches the near end from its last byte: where the room it names is still
    // the allocator's, the caller's size before it was not reached, nor its site where the
    // near identity still matches the far one.
    const bool sizeKept = nearIntact || (header.capacity == coreSize - identity.offset &&
                                         header.size <= header.capacity);
    const bool siteKept = nearIntact || (sizeKept && header.near.offset == identity.offset &&
                                         header.near.context == identity.context);
    Report(runtime,
           Format("Zindle preload: Memory Corruption before the start of block 0x%08" PRIXPTR
                  " allocated by %s (an underrun of it, or an overrun of the memory before it), "
                  "found on %s at %s%s",
                  AddressValue(pointer), ContextModule(identity.context), action,
                  Where(caller).c_str(),
                  sizeKept ? "" : "; its size rebuilt from the allocator's own record"),
           siteKept ? header.site : kNoSite, caller);
    identity.state = kLive;
    header.far = identity;
    if (!sizeKept) {
        // The caller's size is lost: the whole room counts as the block's, which no later
        // copy or check can take past the block's end.
        header.capacity = coreSize - identity.offset;
        header.size = header.capacity;
        header.site = 0;
    } else if (!siteKept) {
        header.site = 0;
    } else if (!farIntact) {
        header.capacity = coreSize - identity.offset;
        if (header.size > header.capacity)
            header.size = header.capacity;
    }
    SealHeader(pointer, runtime.key, header);
    return true;
}

// Whether the header before `pointer` reaches into the page before the pointer's own.
bool StartsNearPage(const void* pointer) {
    const std::uintptr_t page = platform::PageSize();
    return (reinterpret_cast<std::uintptr_t>(pointer) & (page - 1)) < kHeaderSize;
}

// Whether `pointer` may be a block at the start of a mapping of its own, which the system
// unmaps when the block is released: the run-time heap's large blocks. The pointer then lies
// behind the system's chunk header, the method's tag and this header, or, aligned further,
// at its alignment within its first page.
bool MayOpenAMapping(const void* pointer) {
    constexpr std::uintptr_t kMappingLead =
        kSystemHeaderSize + sizeof(platform::aligned_tag::Header) + kHeaderSize;
    const std::uintptr_t inPage =
        reinterpret_cast<std::uintptr_t>(pointer) & (platform::PageSize() - 1);
    return inPage <= kMappingLead || (inPage & (inPage - 1)) == 0;
}

// From this room on a block of the run-time heap's method may have a mapping of its own: the
// system's threshold for one starts higher, and only rises.
constexpr std::uint32_t kOwnMappingFrom = 64 * 1024;

// Whether releasing the block at `pointer` of `room` bytes may take its pages with it: in the
// method that keeps no record of its blocks (see ReleasedMappings.h).
bool ReleaseMayUnmap(const Runtime& runtime, const void* pointer, std::uint32_t room) {
    return room >= kOwnMappingFrom && MayOpenAMapping(pointer) &&
           !runtime.manager->TellsItsBlocks();
}

// A block handed out at `pointer`: a release noted there before is no longer its.
void NoteHandedOutAt(const Runtime& runtime, const void* pointer) {
    if (MayOpenAMapping(pointer) && !runtime.manager->TellsItsBlocks())
        ForgetReleasedMapping(pointer);
}

// What a log line or an overrun's report needs of the caller, described before the core is
// entered; nothing when neither will be written.
CallerModule DescribedWhereNeeded(const Runtime& runtime, const void* pointer,
                                  const BlockHeader& header, const void* returnAddress) {
    if (runtime.logging || !SlackPatternIntact(pointer, header))
        return DescribeCaller(returnAddress);
    return {kNoModuleContext, "", 0, nullptr};
}

// The block resized by the core where it lies to `size` and up to `room` bytes, its header
// moved with it when the region was remapped; null when the core cannot.
void* ResizeInCore(Runtime& runtime, void* pointer, std::size_t size, std::size_t room,
                   const void* returnAddress) {
    const BlockHeader& header = *HeaderOf(pointer);
    const CallerModule caller = DescribedWhereNeeded(runtime, pointer, header, returnAddress);
    CoreScope scope;
    // Reported before the core's guard moves over the damage.
    CheckEnd(runtime, pointer, header, caller, "resize");
    const std::uint32_t offset = header.far.offset;
    void* block = static_cast<unsigned char*>(pointer) - offset;
    const LogPosition position = PositionFor(runtime, caller);
    ResizeSizes sizes;
    sizes.least = static_cast<std::uint32_t>(offset + size);
    sizes.most = static_cast<std::uint32_t>(offset + room);
    ClientView view;
    view.prefix = offset;
    view.size = static_cast<std::uint32_t>(size);
    view.oldSize = header.size;
    view.stack = header.site;
    // A block moved by the system leaves its pages behind, gone or another's.
    const bool mayUnmap = ReleaseMayUnmap(runtime, pointer, header.capacity);
    if (mayUnmap)
        NoteMappingReleased(pointer);
    void* resized =
        runtime.manager->Resize(block, sizes, static_cast<ContextId>(header.far.context),
                                position.file, position.line, &view);
    if (mayUnmap && resized == block)
        ForgetReleasedMapping(pointer);
    if (resized == nullptr) {
        if (mayUnmap)
            ForgetReleasedMapping(pointer);
        return nullptr;
    }
    NoteHandedOut(resized, sizes.newSize);
    void* moved = static_cast<unsigned char*>(resized) + offset;
    if (moved != pointer)
        NoteHandedOutAt(runtime, moved);
    BlockHeader& now = *HeaderOf(moved);
    if (SiteTable* sites = AllocationSites())
        sites->ResizeBlock(now.site, now.size, size);
    now.size = static_cast<std::uint32_t>(size);
    now.capacity = sizes.newSize - offset;
    SealHeader(moved, runtime.key, now);
    WriteSlackPattern(moved, now);
    return moved;
}

// Whose `pointer` is from its header, once the core's records said whether the memory before
// it is the core's (`ours`) and whether its header is known to be mapped.
Owner OwnerByHeader(const Runtime& runtime, void* pointer, bool ours, bool headerMapped) {
    const BlockHeader& header = *HeaderOf(pointer);
    headerMapped = headerMapped || InSystemHeap(&header, pointer);
    if (!headerMapped && StartsNearPage(pointer) && !PageMapped(&header)) {
        // A system block at the start of a mapping of its own (glibc's large blocks) has its
        // chunk header before it and nothing mapped further back.
        return ours ? Owner::Lost : Owner::System;
    }
    // Either end intact tells the block's identity; the other may have been overwritten. The
    // far end says whether the block is live; a near end alone leaves that to the core (see
    // CheckFront).
    if (FarIntact(pointer, runtime.key, header) && header.far.offset >= kHeaderSize) {
        if (header.far.state == kLive)
            return Owner::Live;
        return header.far.state == kReleased ? Owner::Released : Owner::System;
    }
    if (NearIntact(pointer, runtime.key, header) && header.near.offset >= kHeaderSize)
        return Owner::Live;
    // Inside the core's memory but at no block's start: never the system's to free.
    return ours ? Owner::Lost : Owner::System;
}

// Whose `pointer` is when a pool's region holds the bytes before it: its header is mapped
// unless it reaches into a page before the pointer's own that no pool holds.
Owner OwnerInPoolRegion(const Runtime& runtime, void* pointer) {
    const bool headerMapped =
        !StartsNearPage(pointer) || runtime.manager->HoldsPooledAddress(HeaderOf(pointer));
    return OwnerByHeader(runtime, pointer, true, headerMapped);
}

// Whose `pointer` is when no live block of the core holds the bytes before it: the pointer
// may then lie in memory given back to the system.
Owner OwnerOutsideCoreMemory(const Runtime& runtime, void* pointer) {
    const void* before = static_cast<unsigned char*>(pointer) - kSystemHeaderSize;
    if (!InSystemHeap(before, pointer) && !PageMapped(before))
        return Owner::Lost;
    return OwnerByHeader(runtime, pointer, false, false);
}

// Whose `pointer` is in a method that keeps no record of its blocks. A block that had a
// mapping of its own took its pages with it when it was released: its pointer was noted then,
// and its header is not read again. A header that starts its page belongs to no block of this
// method's (see platform/AlignedHeapTag.h), but to a pointer that may name no mapping at all:
// the system is asked, as it is for a header that reaches into the page before (see
// OwnerByHeader). A page not mapped holds nobody's block.
Owner OwnerWithoutRecords(const Runtime& runtime, void* pointer) {
    if (InSystemHeap(HeaderOf(pointer), pointer) || !MayOpenAMapping(pointer))
        return OwnerByHeader(runtime, pointer, false, false);
    if (MappingReleased(pointer))
        return Owner::Lost;
    const std::uintptr_t inPage =
        reinterpret_cast<std::uintptr_t>(pointer) & (platform::PageSize() - 1);
    if (inPage == kHeaderSize && !PageMapped(pointer))
        return Owner::Lost;
    return OwnerByHeader(runtime, pointer, false, false);
}

// Whether OwnerOf answers System without a look: before start-up, from inside the core (whose
// own blocks, all of them the system's, are all it frees), and for a misaligned pointer.
bool SystemWithoutALook(void* pointer) {
    return StartedRuntime() == nullptr || ServingRuntime() == nullptr ||
           (reinterpret_cast<std::uintptr_t>(pointer) & (kMinAlignment - 1)) != 0;
}

// Outside everything the core ever handed out: never a block of Zindle's. The system's heap
// is mapped up to its break; elsewhere the pointer may name no mapping at all.
Owner OwnerOutsideHandedOut(void* pointer) {
    const void* before = static_cast<unsigned char*>(pointer) - kSystemHeaderSize;
    return InSystemHeap(before, pointer) || PageMapped(before) ? Owner::System : Owner::Lost;
}

}  // namespace

Owner OwnerOf(void* pointer) {
    if (SystemWithoutALook(pointer))
        return Owner::System;
    // A guarded block's pages may be closed: its slot's record answers.
    if (InGuardedRegion(pointer))
        return GuardedOwnerOf(pointer);
    const Runtime& runtime = *StartedRuntime();
    const BlockHeader& header = *HeaderOf(pointer);
    if (!WithinHandedOut(&header, pointer))
        return OwnerOutsideHandedOut(pointer);
    if (!runtime.manager->TellsItsBlocks())
        return OwnerWithoutRecords(runtime, pointer);
    // The core is asked about the bytes right before the pointer, where a system block keeps
    // its chunk header (never the core's memory) and a block of the core its own header.
    // A pool's region is read without a lock: a live block keeps it mapped, and a header
    // there whose hashes are wrong is no live block. Elsewhere the core is asked.
    const void* before = static_cast<unsigned char*>(pointer) - kSystemHeaderSize;
    if (runtime.manager->HoldsPooledAddress(before))
        return OwnerInPoolRegion(runtime, pointer);
    bool live = false;
    {
        CoreScope scope;
        live = runtime.manager->OwnsLiveBlock(before);
    }
    return live ? OwnerByHeader(runtime, pointer, true, false)
                : OwnerOutsideCoreMemory(runtime, pointer);
}

void PrepareBlocks() {
    systemHeapStart = ReadSystemHeapStart();
}

void HandedOutBounds(std::uintptr_t* lowest, std::uintptr_t* end) {
    *lowest = handedOut.lowest.load(std::memory_order_relaxed);
    *end = handedOut.highest.load(std::memory_order_relaxed);
}

namespace {

// The block, from inside the core; `*madeSite` its site.
void* AllocateInCore(Runtime& runtime, std::size_t size, std::size_t request, std::size_t alignment,
                     Family family, const void* caller, const CallerModule& module,
                     std::uint32_t* madeSite, bool guard) {
    const std::uint32_t context = module.context;
    const LogPosition position = PositionFor(runtime, module);
    CoreScope scope;
    // Interned inside the core, so that a fork never finds a site half made.
    const std::uint32_t site = SiteOfAllocation(caller, family);
    *madeSite = site;
    const bool firstOfSite = PickFirstOfSite(size, alignment) && !guard;
    // The log shows the caller's address and size, as the messages here do, and its stack.
    ClientView view;
    view.prefix = kHeaderSize;
    view.alignment = static_cast<std::uint32_t>(alignment);
    view.size = static_cast<std::uint32_t>(size);
    view.stack = site;
    // A guarded block's pages are its own: the core neither counts nor logs it.
    auto* block = static_cast<unsigned char*>(
        guard || firstOfSite ? TakeGuardedBlock(size, alignment, context, guard, &request)
                             : nullptr);
    const bool guarded = block != nullptr;
    if (block != nullptr && runtime.logging) {
        WriteAllocateLine(*runtime.log, context, block + kHeaderSize, view.size, nullptr,
                          position.file, position.line, site);
    } else if (block == nullptr) {
        block = static_cast<unsigned char*>(runtime.manager->Allocate(
            static_cast<std::uint32_t>(request), static_cast<ContextId>(context), 0, position.file,
            position.line, &view));
        if (block == nullptr)
            return nullptr;
        NoteHandedOut(block, request);
    }
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block) + kHeaderSize;
    const std::uintptr_t user = (start + alignment - 1) & ~(alignment - 1);
    auto* pointer = reinterpret_cast<void*>(user);
    NoteHandedOutAt(runtime, pointer);
    BlockHeader& header = *HeaderOf(pointer);
    header.far.offset = static_cast<std::uint16_t>(user - reinterpret_cast<std::uintptr_t>(block));
    header.far.context = static_cast<std::uint8_t>(context);
    header.far.state = kLive;
    header.size = static_cast<std::uint32_t>(size);
    header.capacity = static_cast<std::uint32_t>(request - header.far.offset);
    header.site = site;
    ZINDLE_DCHECK(user - reinterpret_cast<std::uintptr_t>(block) == header.far.offset &&
                      header.far.offset >= kHeaderSize && header.size <= header.capacity,
                  "preload block", "the header does not describe its block");
    SealHeader(pointer, runtime.key, header);
    if (SiteTable* sites = AllocationSites())
        sites->AddBlock(site, size);
    WriteSlackPattern(pointer, header);
    if (guarded)
        FinishGuardedBlock(pointer);
    if (user & (kMinAlignment - 1))
        CountMisalignedBlock();
    return pointer;
}

}  // namespace

void* AllocateBlock(std::size_t size, std::size_t alignment, Family family, const void* caller,
                    bool* tooLarge, std::size_t room) {
    const std::size_t kept = room > size ? room : size;
    *tooLarge = kept > kMaxCoreRequest;
    if (*tooLarge)
        return nullptr;
    Runtime& runtime = *ServingRuntime();
    const std::size_t request = RoomFor(kept, kMethodTable[runtime.manager->Method()].cutAtSteps) +
                                alignment - kCoreAlignment;
    const CallerModule module = DescribeCaller(caller);
    std::uint32_t site = kNoSite;
    void* pointer = AllocateInCore(runtime, size, request, alignment, family, caller, module, &site,
                                   PickGuarded(size, alignment));
    if (pointer != nullptr)
        LogStackOnce(runtime, site);
    return pointer;
}

namespace {

// A guard beside a block the pools refused to release.
void ReportDamagedGuard(const Runtime& runtime, void* pointer, std::uint32_t context,
                        std::uint32_t site, const CallerModule& caller) {
    Report(runtime,
           Format("Zindle preload: Memory Corruption at block 0x%08" PRIXPTR
                  " allocated by %s (ContextID %u), a guard damaged, found on "
                  "release at %s",
                  AddressValue(pointer), ContextModule(context), static_cast<unsigned>(context),
                  Where(caller).c_str()),
           site, caller);
}

// How the log shows a block's release: as its caller knows it.
ClientView ReleaseView(const BlockHeader& header) {
    ClientView view;
    view.prefix = header.far.offset;
    view.size = header.size;
    // What the allocation counted: the block as the core was asked for it.
    view.counted = header.far.offset + header.capacity;
    return view;
}

// The block back to the core, whose pools check its guards (false when one was damaged: the
// pools then keep the block); `caller` released it. Inside the core.
bool ReturnToCore(Runtime& runtime, void* pointer, const BlockHeader& header,
                  const CallerModule& caller) {
    void* block = static_cast<unsigned char*>(pointer) - header.far.offset;
    const LogPosition position = PositionFor(runtime, caller);
    const ClientView view = ReleaseView(header);
    // Noted before the system may hand the address out again.
    if (ReleaseMayUnmap(runtime, pointer, header.capacity))
        NoteMappingReleased(pointer);
    return runtime.manager->Release(block, static_cast<ContextId>(header.far.context), 0,
                                    position.file, position.line, &view);
}

// A guarded block out of its slot, logged here as the core logs the release of its own.
void ReturnGuarded(Runtime& runtime, void* pointer, const BlockHeader& header,
                   const CallerModule& caller) {
    if (runtime.logging) {
        const LogPosition position = PositionFor(runtime, caller);
        WriteReleaseLine(*runtime.log, header.far.context, pointer, header.size, false,
                         position.file, position.line);
    }
    ReleaseGuardedBlock(pointer);
}

// A block leaving the quarantine: reported when its pattern or its header changed, then given
// back (kept when its header can no longer say where its block starts).
void ReleaseHeld(Runtime& runtime, const HeldBlock& held, const char* when) {
    BlockHeader& header = *HeaderOf(held.pointer);
    const bool headerIntact = HeaderIntact(held.pointer, header, runtime.key);
    const std::size_t changed = FirstChangedByte(held.pointer, held.size);
    if (changed < held.size || !headerIntact) {
        const std::string message =
            Format("Zindle preload: block 0x%08" PRIXPTR
                   " of %u bytes allocated at %s written after "
                   "its release at %s (%s), found %s",
                   AddressValue(held.pointer), static_cast<unsigned>(held.size),
                   headerIntact ? AllocationPlace(header).c_str() : "(its header overwritten)",
                   Where(held.releaser).c_str(),
                   headerIntact ? Format("byte +0x%zx changed", changed).c_str()
                                : "the bytes before its start changed; block kept",
                   when);
        platform::DebugOutput((message + "\n").c_str());
        runtime.log->WriteErrorLine(message.c_str());
        RecordFaultAt(message.c_str(), headerIntact ? header.site : kNoSite, kNoSite,
                      held.releaseSite);
    }
    if (headerIntact)
        MarkReleaseSite(header, held.releaseSite);
    if (headerIntact && !ReturnToCore(runtime, held.pointer, header, held.releaser))
        ReportDamagedGuard(runtime, held.pointer, header.far.context, header.site, held.releaser);
}

}  // namespace

void ReleaseBlock(void* pointer, Family family, const void* returnAddress) {
    Runtime& runtime = *StartedRuntime();
    BlockHeader& header = *HeaderOf(pointer);
    if (!HeaderIntact(pointer, header, runtime.key) &&
        !CheckFront(runtime, pointer, DescribeCaller(returnAddress), "release")) {
        return;
    }
    // The caller is described, before the core is entered, where a report may name it or a
    // block held in the quarantine will.
    const Family allocated = FamilyOfSite(header.site);
    // A guarded block is held by its closed pages instead.
    const bool guarded = InGuardedRegion(pointer);
    if (guarded)
        OpenGuardedHeader(pointer);
    const bool hold = !guarded && Quarantines(header.size);
    const bool wrongFamily = allocated != family && allocated != Family::Unknown;
    const CallerModule caller = hold || wrongFamily
                                    ? DescribeCaller(returnAddress)
                                    : DescribedWhereNeeded(runtime, pointer, header, returnAddress);
    const std::uint32_t context = header.far.context;
    const std::uint32_t site = header.site;
    bool released = true;
    {
        CoreScope scope;
        ZINDLE_DCHECK(header.far.state == kLive, "preload block",
                      "a block released that is not live");
        CheckEnd(runtime, pointer, header, caller, "release");
        CheckFamily(runtime, pointer, header, family,
                    family == Family::New        ? "released by delete"
                    : family == Family::NewArray ? "released by delete[]"
                                                 : "released by free",
                    caller);
        SealState(pointer, runtime.key, header, kReleased);
        SiteTable* sites = AllocationSites();
        if (sites != nullptr)
            sites->RemoveBlock(header.site, header.size);
        if (!hold) {
            if (sites != nullptr && (guarded || RetiredRegionsOn()))
                MarkReleaseSite(header, SiteOfCall(returnAddress));
            if (guarded)
                ReturnGuarded(runtime, pointer, header, caller);
            else
                released = ReturnToCore(runtime, pointer, header, caller);
        } else {
            HeldBlock held;
            held.pointer = pointer;
            held.size = header.size;
            held.releaser = caller;
            if (sites != nullptr)
                held.releaseSite = SiteOfCall(returnAddress);
            HeldBlock leaving[kMaxLeaving];
            const std::uint32_t count = Hold(held, leaving, kMaxLeaving);
            for (std::uint32_t i = 0; i < count; ++i)
                ReleaseHeld(runtime, leaving[i], "when it left the quarantine");
        }
    }
    if (!released) {
        // The pools refuse a block only when a guard beside it was overwritten.
        const CallerModule where = DescribeCaller(returnAddress);
        CoreScope scope;
        ReportDamagedGuard(runtime, pointer, context, site, where);
    }
}

namespace {

// free's look at the live block the core found before a pointer (see ReleaseIfOwned). An
// intact block of the family that releases it, neither overrun nor to be held in the
// quarantine, is released there and then, as ReleaseBlock would; anything else is declined,
// with whose the pointer is, for ReleaseBlock and the reports to deal with as they always do.
struct FreeCheck {
    Runtime& runtime;
    void* pointer;
    Family family;
    const void* returnAddress;
    CallerModule caller;  // described before the core was entered, where the log needs it
    Owner owner = Owner::Live;
    bool classified = false;  // false: the header was not read; OwnerOf is to tell
    std::uint32_t context = 0;
    std::uint32_t site = kNoSite;
    ClientView view{};

    static void* Approve(void* argument, void* found, MemoryManager::ReleaseTerms& terms);
};

void* FreeCheck::Approve(void* argument, void* found, MemoryManager::ReleaseTerms& terms) {
    FreeCheck& check = *static_cast<FreeCheck*>(argument);
    Runtime& runtime = check.runtime;
    void* pointer = check.pointer;
    BlockHeader& header = *HeaderOf(pointer);
    // The header is read where the live block found keeps it mapped: inside the block, or
    // (the pools do not say where their block starts) in the page of the bytes before the
    // pointer.
    const bool headerMapped =
        found != nullptr ? static_cast<void*>(&header) >= found : !StartsNearPage(pointer);
    if (!headerMapped)
        return nullptr;
    check.classified = true;
    check.owner = OwnerByHeader(runtime, pointer, true, true);
    if (check.owner != Owner::Live || !HeaderIntact(pointer, header, runtime.key))
        return nullptr;
    const Family allocated = FamilyOfSite(header.site);
    if ((allocated != check.family && allocated != Family::Unknown) || Quarantines(header.size) ||
        !SlackPatternIntact(pointer, header)) {
        return nullptr;
    }
    void* block = static_cast<unsigned char*>(pointer) - header.far.offset;
    if (found != nullptr && block != found)
        return nullptr;
    ZINDLE_DCHECK(header.far.state == kLive, "preload block", "a block released that is not live");
    SealState(pointer, runtime.key, header, kReleased);
    if (SiteTable* sites = AllocationSites()) {
        sites->RemoveBlock(header.site, header.size);
        if (RetiredRegionsOn())
            MarkReleaseSite(header, SiteOfCall(check.returnAddress));
    }
    check.context = header.far.context;
    check.site = header.site;
    check.view = ReleaseView(header);
    const LogPosition position = PositionFor(runtime, check.caller);
    terms = {static_cast<ContextId>(check.context), position.file, position.line, &check.view};
    return block;
}

}  // namespace

Owner ReleaseIfOwned(void* pointer, Family family, const void* returnAddress) {
    if (SystemWithoutALook(pointer))
        return Owner::System;
    Runtime& runtime = *StartedRuntime();
    // A guarded block is no block of the core's; the core keeps no records to look up in the
    // run-time heap's method.
    if (InGuardedRegion(pointer) || !runtime.manager->TellsItsBlocks()) {
        const Owner owner = OwnerOf(pointer);
        if (owner == Owner::Live)
            ReleaseBlock(pointer, family, returnAddress);
        return owner;
    }
    if (!WithinHandedOut(HeaderOf(pointer), pointer))
        return OwnerOutsideHandedOut(pointer);
    // A pool's region is found from the pool map without a lock or a request of the pools',
    // and a pooled block's release then takes the pools' quick way, which beats one lookup
    // inside a request: only the extra-large items and the private heap, found under a lock,
    // are released by the one call below.
    const void* before = static_cast<unsigned char*>(pointer) - kSystemHeaderSize;
    if (runtime.manager->HoldsPooledAddress(before)) {
        const Owner owner = OwnerInPoolRegion(runtime, pointer);
        if (owner == Owner::Live)
            ReleaseBlock(pointer, family, returnAddress);
        return owner;
    }
    FreeCheck check{runtime, pointer, family, returnAddress,
                    runtime.logging ? DescribeCaller(returnAddress)
                                    : CallerModule{kNoModuleContext, "", 0, nullptr}};
    // The core is asked about the bytes right before the pointer, where a system block keeps
    // its chunk header (never the core's memory) and a block of the core its own header.
    OwnedRelease answer = OwnedRelease::Foreign;
    {
        CoreScope scope;
        answer = runtime.manager->ReleaseIfOwned(before, &FreeCheck::Approve, &check);
    }
    Owner owner = Owner::Live;
    switch (answer) {
        case OwnedRelease::Released:
            return Owner::Live;
        case OwnedRelease::Refused: {
            // The pools refuse a block only when a guard beside it was overwritten.
            const CallerModule where = DescribeCaller(returnAddress);
            CoreScope scope;
            ReportDamagedGuard(runtime, pointer, check.context, check.site, where);
            return Owner::Live;
        }
        case OwnedRelease::Declined:
            owner = check.classified ? check.owner : OwnerOf(pointer);
            break;
        case OwnedRelease::NoLiveBlock:
            owner = OwnerInPoolRegion(runtime, pointer);
            break;
        case OwnedRelease::Foreign:
            owner = OwnerOutsideCoreMemory(runtime, pointer);
            break;
    }
    // A live block the core did not release (one to hold, a damaged one, one the core's
    // records do not know as live) is ReleaseBlock's, as it always was.
    if (owner == Owner::Live)
        ReleaseBlock(pointer, family, returnAddress);
    return owner;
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

void* ResizeBlock(void* pointer, std::size_t size, const void* returnAddress) {
    Runtime& runtime = *ServingRuntime();
    BlockHeader& header = *HeaderOf(pointer);
    if (!HeaderIntact(pointer, header, runtime.key) &&
        !CheckFront(runtime, pointer, DescribeCaller(returnAddress), "resize")) {
        return nullptr;
    }
    const Family family = FamilyOfSite(header.site);
    if (family != Family::Malloc && family != Family::Unknown) {
        const CallerModule caller = DescribeCaller(returnAddress);
        CoreScope scope;
        CheckFamily(runtime, pointer, header, Family::Malloc, "resized by realloc", caller);
        // Reported once: from here on the block is realloc's, counted at the same stack.
        SiteTable* sites = AllocationSites();
        const std::uint32_t site = SiteWithFamily(header.site, Family::Malloc);
        sites->RemoveBlock(header.site, header.size);
        sites->AddBlock(site, header.size);
        const GuardedHeaderWrite writable(pointer);
        header.site = site;
        SealHeader(pointer, runtime.key, header);
    }
    const bool fitsRoom = size <= header.capacity;
    const bool keepsRoom =
        size >= header.capacity / kShrinkDivisor || header.capacity <= kSmallRoom;
    if (fitsRoom && keepsRoom) {
        // The common case takes no lock: only a damaged end is reported through the core.
        if (!SlackPatternIntact(pointer, header)) {
            const CallerModule caller = DescribeCaller(returnAddress);
            CoreScope scope;
            CheckEnd(runtime, pointer, header, caller, "resize");
        }
        if (SiteTable* sites = AllocationSites())
            sites->ResizeBlock(header.site, header.size, size);
        {
            // Counted as the core counts its own resizes, so that the context's figures stay
            // the caller's sizes.
            CoreScope scope;
            runtime.manager->CountResizeInRoom(static_cast<ContextId>(header.far.context),
                                               header.size, static_cast<std::uint32_t>(size));
        }
        {
            const GuardedHeaderWrite writable(pointer);
            header.size = static_cast<std::uint32_t>(size);
            SealHeader(pointer, runtime.key, header);
        }
        WriteSlackPattern(pointer, header);
        return pointer;
    }
    // Growing: half as much again as asked where there is room for it, so that a buffer grown
    // a little at a time comes back to the core, and is copied, a bounded number of times
    // per byte.
    std::size_t room = size;
    if (size > header.size && size <= kMaxCoreRequest / 3 * 2)
        room = size + size / 2;
    if (size <= kMaxCoreRequest && !InGuardedRegion(pointer)) {
        if (void* resized = ResizeInCore(runtime, pointer, size, room, returnAddress))
            return resized;
    }
    bool tooLarge = false;
    void* moved =
        AllocateBlock(size, kMinAlignment, Family::Malloc, returnAddress, &tooLarge, room);
    if (tooLarge) {
        // Beyond the core's sizes the block carries on as the system's.
        void* system = __libc_malloc(size);
        if (system != nullptr) {
            std::memcpy(system, pointer, header.size);
            ReleaseBlock(pointer, Family::Malloc, returnAddress);
        }
        return system;
    }
    if (moved == nullptr)
        return nullptr;
    std::memcpy(moved, pointer, size < header.size ? size : header.size);
    ReleaseBlock(pointer, Family::Malloc, returnAddress);
    return moved;
}

std::size_t BlockSize(void* pointer, const void* returnAddress) {
    Runtime& runtime = *ServingRuntime();
    const BlockHeader& header = *HeaderOf(pointer);
    if (HeaderIntact(pointer, header, runtime.key))
        return header.size;
    const CallerModule caller = DescribeCaller(returnAddress);
    return CheckFront(runtime, pointer, caller, "size query") ? header.size : 0;
}

void ReportDoubleRelease(void* pointer, const void* returnAddress, Owner owner, BlockUse use) {
    Runtime& runtime = *StartedRuntime();
    const CallerModule caller = DescribeCaller(returnAddress);
    CoreScope scope;
    const bool resize = use == BlockUse::Resize;
    if (owner == Owner::Lost) {
        Report(runtime,
               Format("Zindle preload: block 0x%08" PRIXPTR
                      " %s at %s is no live block: released before, its memory since returned "
                      "to the system, or never allocated; nothing %s",
                      AddressValue(pointer), resize ? "resized" : "released", Where(caller).c_str(),
                      resize ? "done" : "freed"),
               kNoSite, caller);
        return;
    }
    // A released guarded block's pages are closed; its record kept the header.
    const BlockHeader* kept = ReleasedGuardedHeader(pointer);
    const BlockHeader& header = kept != nullptr ? *kept : *HeaderOf(pointer);
    const BlockIdentity& identity =
        FarIntact(pointer, runtime.key, header) ? header.far : header.near;
    Report(runtime,
           Format("Zindle preload: block 0x%08" PRIXPTR " allocated by %s %s at %s; "
                  "nothing %s",
                  AddressValue(pointer), ContextModule(identity.context),
                  resize ? "resized after its release" : "released again", Where(caller).c_str(),
                  resize ? "done" : "freed"),
           NearIntact(pointer, runtime.key, header) ? header.site : kNoSite, caller);
}

}  // namespace zindle::preload
