#include "preload/FaultReport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "platform/platform.h"
#include "platform/posix/Diagnostics.h"
#include "platform/posix/WriteAll.h"
#include "preload/AllocationSites.h"
#include "preload/BlockHeader.h"
#include "preload/CallStack.h"
#include "preload/FaultRecord.h"
#include "preload/GuardedBlocks.h"
#include "preload/LeakRecord.h"
#include "preload/MappedModules.h"
#include "preload/ModuleContexts.h"
#include "preload/Runtime.h"
#include "preload/SignalText.h"

namespace zindle::preload {
namespace {

// How far before the address a block's header is looked for; a pool's blocks are smaller,
// and an extra-large item's one header is looked for at its region's start as well.
constexpr std::uintptr_t kMaxBlockReach = 512u << 10;

char messageBuffer[1024];
char recordBuffer[256u << 10];
std::atomic_flag reporting = ATOMIC_FLAG_INIT;

struct HitBlock {
    std::uintptr_t user = 0;
    BlockHeader header{};
    GuardSide side = GuardSide::End;  // a guarded block's
};

// Where the memory that faulted was: a region released and kept closed (by RetiredRegions, or
// sealed by the pools for reuse), one given back to the system since, or a guarded block's
// slot, whose block was released or is live (the fault then hit its guard page, or the closed
// pages before its header).
enum class FaultPlace { Retired, Sealed, GivenBack, GuardedReleased, GuardedLive };

FaultPlace PlaceOf(RegionFate fate) {
    switch (fate) {
        case RegionFate::Sealed:
            return FaultPlace::Sealed;
        case RegionFate::GivenBack:
            return FaultPlace::GivenBack;
        default:
            return FaultPlace::Retired;
    }
}

// What became of the memory, for a fault whose block was found ("a use after its release"
// precedes it) and for one where no block's record is (its address precedes it).
struct PlaceWords {
    const char* found;
    const char* unknown;
};

PlaceWords WordsFor(FaultPlace place) {
    switch (place) {
        case FaultPlace::Sealed:
            return {", its region kept inaccessible since, to serve again",
                    ", in a released region the allocator keeps inaccessible to serve again; no "
                    "block's record found there"};
        case FaultPlace::GivenBack:
            return {", its memory given back to the system since",
                    ", in memory the allocator has given back to the system, its blocks' "
                    "records with it"};
        case FaultPlace::Retired:
            return {", its memory kept inaccessible since, not yet given back to the system",
                    ", in released memory the allocator keeps inaccessible; no block's record "
                    "found there"};
        default:
            return {", its pages closed since",
                    ", on a guarded block's closed pages; no block's record found there"};
    }
}

// A released block's header at `user` - kHeaderSize whose block holds `address` (its header
// counts as part of it: an underrun writes there).
bool HeaderHolds(std::uintptr_t user, std::uintptr_t address, std::uint64_t key, HitBlock* hit) {
    const void* pointer = reinterpret_cast<const void*>(user);
    const BlockHeader& header = *reinterpret_cast<const BlockHeader*>(user - kHeaderSize);
    if (!FarIntact(pointer, key, header) || !NearIntact(pointer, key, header) ||
        header.far.offset < kHeaderSize || address >= user + header.capacity) {
        return false;
    }
    hit->user = user;
    hit->header = header;
    return true;
}

// The nearest header at or before `address` that holds it, searched back within reach, then
// at the region's start. The region is readable while this runs.
bool FindHitBlock(std::uintptr_t address, const RetiredRegion& region, std::uint64_t key,
                  HitBlock* hit) {
    const std::uintptr_t first = region.base + kHeaderSize;
    const std::uintptr_t end = region.base + region.size;
    std::uintptr_t user = (address + kHeaderSize) & ~std::uintptr_t{kPoolAlignment - 1};
    if (user >= end)
        user = (end - 1) & ~std::uintptr_t{kPoolAlignment - 1};
    const std::uintptr_t lowest =
        address - region.base > kMaxBlockReach ? address - kMaxBlockReach : first;
    for (; user >= lowest && user >= first; user -= kPoolAlignment) {
        if (HeaderHolds(user, address, key, hit))
            return true;
    }
    for (user = first; user < first + kMaxAlignment && user < lowest; user += kPoolAlignment) {
        if (HeaderHolds(user, address, key, hit))
            return true;
    }
    return false;
}

const char* SignalName(int signal) {
    return signal == SIGBUS ? "SIGBUS" : "SIGSEGV";
}

// "PATH+0xOFFSET" of a site's first frame (the allocator's caller), or "an unknown place".
void AddPlace(SignalText& text, std::uint32_t site) {
    std::uint32_t count = 0;
    const SiteTable* sites = AllocationSites();
    const void* const* frames = sites != nullptr ? sites->Frames(site, &count) : nullptr;
    std::uint32_t module = 0;
    std::uintptr_t offset = 0;
    if (count == 0) {
        text.Add("an unknown place");
    } else if (FindMappedModule(reinterpret_cast<std::uintptr_t>(frames[0]), &module, &offset)) {
        text.Add(MappedModulePath(module));
        text.Add("+");
        text.Hex(offset);
    } else {
        text.Hex(reinterpret_cast<std::uintptr_t>(frames[0]));
    }
}

void ComposeMessage(SignalText& text, int signal, std::uintptr_t address, const HitBlock* hit,
                    FaultPlace place) {
    text.Add("Zindle preload: ");
    text.Add(SignalName(signal));
    text.Add(" on ");
    text.Hex(address, true, 8);
    if (hit == nullptr) {
        text.Add(WordsFor(place).unknown);
        return;
    }
    const BlockHeader& header = hit->header;
    if (address >= hit->user) {
        text.Add(", byte +");
        text.Hex(address - hit->user);
        text.Add(" of block ");
    } else {
        text.Add(", ");
        text.Decimal(hit->user - address);
        text.Add(hit->user - address == 1 ? " byte before block " : " bytes before block ");
    }
    text.Hex(hit->user, true, 8);
    text.Add(" of ");
    text.Decimal(header.size);
    text.Add(" bytes allocated by ");
    const char* module = ModuleNameOf(header.far.context);
    text.Add(module != nullptr ? module : "(unknown)");
    text.Add(" at ");
    AddPlace(text, header.site);
    if (place == FaultPlace::GuardedLive) {
        const bool start = hit->side == GuardSide::Start;
        if (address >= hit->user) {
            text.Add(start ? ": an overrun of it, into the closed page after it"
                           : ": an overrun of it, into the guard page after it");
        } else {
            text.Add(start ? ": an underrun of it, into its header's read-only page"
                           : ": an underrun of it, below its header");
        }
        return;
    }
    text.Add(" and released at ");
    AddPlace(text, ReleaseSiteOf(header));
    text.Add(": a use after its release");
    text.Add(WordsFor(place).found);
}

void AddFrames(SignalText& text, const void* const* frames, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
        std::uint32_t module = 0;
        std::uintptr_t offset = 0;
        text.Add(" ");
        if (FindMappedModule(address, &module, &offset)) {
            text.Decimal(module);
            text.Add(":");
            text.Hex(offset);
        } else {
            text.Add("-:");
            text.Hex(address);
        }
    }
    text.Add("\n");
}

void AddStack(SignalText& text, std::uint32_t site) {
    std::uint32_t count = 0;
    const SiteTable* sites = AllocationSites();
    const void* const* frames = sites != nullptr ? sites->Frames(site, &count) : nullptr;
    if (count == 0)
        return;
    text.Add("stack ");
    text.Decimal(site);
    AddFrames(text, frames, count);
}

// The sites a fault line may name: those with no frames are written as none.
std::uint32_t Known(std::uint32_t site) {
    std::uint32_t count = 0;
    const SiteTable* sites = AllocationSites();
    return sites != nullptr && sites->Frames(site, &count) != nullptr ? site : kNoSite;
}

// The record the launcher reads once the program has ended: every fault kept, this one
// last, with their stacks. No leaks: a process killed by its fault has none to tell (one that
// goes on writes the whole record again at its exit).
void WriteRecord() {
    const char* path = LeakRecordPath();
    if (path == nullptr)
        return;
    SignalText text(recordBuffer, sizeof recordBuffer);
    text.Add("zindle-leaks 1\ndepth ");
    text.Decimal(StackDepth());
    text.Add("\ndropped 0\n");
    for (std::uint32_t i = 0; i < MappedModuleCount(); ++i) {
        text.Add("module ");
        text.Add(MappedModulePath(i));
        text.Add("\n");
    }
    const std::uint32_t kept = KeptFaultCount();
    for (std::uint32_t i = 0; i < kept; ++i) {
        const Fault& fault = FaultAt(i);
        AddStack(text, fault.allocationSite);
        AddStack(text, fault.foundSite);
        AddStack(text, fault.releaseSite);
    }
    for (std::uint32_t i = 0; i < kept; ++i) {
        const Fault& fault = FaultAt(i);
        text.Add("fault ");
        text.Decimal(Known(fault.allocationSite));
        text.Add(" ");
        text.Decimal(Known(fault.foundSite));
        text.Add(" ");
        text.Decimal(Known(fault.releaseSite));
        text.Add(" ");
        text.Add(fault.message);
        text.Add("\n");
    }
    const int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return;
    platform::posix::WriteAll(fd, text.Data(), text.Size());
    close(fd);
}

// The faulting instruction and the return addresses above it.
std::uint32_t FaultingStack(const void* context, const void** frames, std::uint32_t most) {
#if defined(__x86_64__)
    if (context == nullptr || most == 0)
        return 0;
    const auto& registers = static_cast<const ucontext_t*>(context)->uc_mcontext;
    const auto pc = static_cast<std::uintptr_t>(registers.gregs[REG_RIP]);
    frames[0] = reinterpret_cast<const void*>(pc);
    return 1 + WalkStackFrom(pc, static_cast<std::uintptr_t>(registers.gregs[REG_RSP]),
                             static_cast<std::uintptr_t>(registers.gregs[REG_RBP]), frames + 1,
                             most - 1);
#else
    (void)context;
    (void)frames;
    (void)most;
    return 0;
#endif
}

// The fault's line on standard error and its record for the launcher; `hit` null where no
// block was found. Called with `reporting` held.
void ReportHit(int signal, std::uintptr_t value, const HitBlock* hit, FaultPlace place,
               const void* context) {
    ReadMappedModules();
    SignalText message(messageBuffer, sizeof messageBuffer - 1);
    ComposeMessage(message, signal, value, hit, place);
    const int fd = platform::posix::DiagnosticsDescriptor();
    if (fd >= 0) {
        platform::posix::WriteAll(fd, message.Data(), message.Size());
        platform::posix::WriteAll(fd, "\n", 1);
    }
    const void* frames[kMaxStackDepth];
    const std::uint32_t count = FaultingStack(context, frames, StackDepth());
    SiteTable* sites = AllocationSites();
    const std::uint32_t foundSite =
        sites != nullptr && count > 0 ? sites->Intern(frames, count) : kNoSite;
    messageBuffer[message.Size()] = '\0';
    const bool released = hit != nullptr && place != FaultPlace::GuardedLive;
    RecordFaultAt(messageBuffer, hit != nullptr ? Known(hit->header.site) : kNoSite, foundSite,
                  released ? Known(ReleaseSiteOf(hit->header)) : kNoSite);
    WriteRecord();
}

}  // namespace

void ReportFaultInRetiredRegion(int signal, const void* address, const RetiredRegion& region,
                                const void* context) {
    const Runtime* runtime = StartedRuntime();
    // A second thread faulting at the same time dies of its own fault without a word.
    if (runtime == nullptr || reporting.test_and_set(std::memory_order_acquire))
        return;
    const auto value = reinterpret_cast<std::uintptr_t>(address);
    auto* base = reinterpret_cast<void*>(region.base);
    HitBlock hit;
    bool found = false;
    // Memory given back holds no headers any longer.
    if (region.fate != RegionFate::GivenBack && mprotect(base, region.size, PROT_READ) == 0) {
        found = FindHitBlock(value, region, runtime->key, &hit);
        mprotect(base, region.size, PROT_NONE);
        // A sealed region's first page stays readable (see KeptRegions).
        if (region.fate == RegionFate::Sealed)
            mprotect(base, platform::PageSize(), PROT_READ);
    }
    ReportHit(signal, value, found ? &hit : nullptr, PlaceOf(region.fate), context);
    reporting.clear(std::memory_order_release);
}

void ReportFaultOnGuardedBlock(int signal, const void* address, const void* context) {
    const Runtime* runtime = StartedRuntime();
    if (runtime == nullptr || reporting.test_and_set(std::memory_order_acquire))
        return;
    GuardedHit guarded;
    HitBlock hit;
    // A live block's header may have been overwritten by the fault's own underrun: only an
    // intact one is trusted to name its sites.
    const bool found =
        FindGuardedHit(address, &guarded) &&
        NearIntact(reinterpret_cast<const void*>(guarded.user), runtime->key, guarded.header);
    hit.user = guarded.user;
    hit.header = guarded.header;
    hit.side = guarded.side;
    ReportHit(signal, reinterpret_cast<std::uintptr_t>(address), found ? &hit : nullptr,
              guarded.live ? FaultPlace::GuardedLive : FaultPlace::GuardedReleased, context);
    reporting.clear(std::memory_order_release);
}

}  // namespace zindle::preload
