#include "preload/CallStack.h"

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "preload/FrameRules.h"

namespace zindle::preload {
namespace {

// The executable segments of this library: frames there are the allocator's own.
constexpr int kMaxOwnSegments = 4;
struct CodeRange {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
};
CodeRange ownCode[kMaxOwnSegments];
int ownCodeCount = 0;

// A frame larger than this is taken for a broken rule or a damaged stack: the walk ends.
constexpr std::uintptr_t kMaxFrameSize = 64u << 20;
// The allocator's own frames above a capture: the interposed name, the block layer and this.
constexpr std::uint32_t kMaxOwnFrames = 8;
// How far above a capture an entry frame may lie: the allocator's own frames, with room.
constexpr std::uintptr_t kMaxEntryDistance = 1u << 20;

bool IsOwnCode(std::uintptr_t address) {
    for (int i = 0; i < ownCodeCount; ++i) {
        if (address >= ownCode[i].start && address < ownCode[i].end)
            return true;
    }
    return false;
}

int FindOwnSegments(dl_phdr_info* info, std::size_t, void* base) {
    if (reinterpret_cast<void*>(info->dlpi_addr) != base)
        return 0;
    for (int i = 0; i < info->dlpi_phnum && ownCodeCount < kMaxOwnSegments; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X)) {
            const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
            ownCode[ownCodeCount++] = {start, start + segment.p_memsz};
        }
    }
    return 1;
}

std::uintptr_t LoadWord(std::uintptr_t address) {
    std::uintptr_t value = 0;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}

// What a walk does with the stack words it reads.
struct JustRead {
    std::uintptr_t Load(std::uintptr_t address) { return LoadWord(address); }
    void UseStartFp() {}
};

// The return addresses above the frame whose rule is found at `lookup` (the instruction
// itself for the first frame of an interrupted walk, a return address less one for a
// caller's), with `sp` and `fp` the registers in that frame.
template <typename Reader = JustRead>
std::uint32_t WalkFrames(std::uintptr_t lookup, std::uintptr_t sp, std::uintptr_t fp,
                         const void** frames, std::uint32_t most, Reader reader = {}) {
    bool fpKnown = true;
    bool fpFromStart = true;  // `fp` is still the one the walk started with
    std::uint32_t count = 0;
    while (count < most) {
        const FrameRule rule = RuleAt(lookup);
        if (rule.kind != FrameRule::kFromRsp && rule.kind != FrameRule::kFromRbp)
            break;
        if (rule.kind == FrameRule::kFromRbp && !fpKnown)
            break;
        if (rule.kind == FrameRule::kFromRbp && fpFromStart)
            reader.UseStartFp();
        const std::uintptr_t cfa = (rule.kind == FrameRule::kFromRsp ? sp : fp) +
                                   static_cast<std::uintptr_t>(rule.cfaOffset);
        if (cfa <= sp || cfa - sp > kMaxFrameSize || (cfa & 7) != 0)
            break;
        const std::uintptr_t returnAddress = reader.Load(cfa - 8);
        if (rule.rbp == FrameRule::kSaved) {
            fp = reader.Load(cfa + static_cast<std::intptr_t>(rule.rbpOffset));
            fpFromStart = false;
        } else if (rule.rbp == FrameRule::kLost) {
            fpKnown = false;
        }
        sp = cfa;
        if (returnAddress < 4096)
            break;
        frames[count++] = reinterpret_cast<const void*>(returnAddress);
        lookup = returnAddress - 1;
    }
    return count;
}

// The thread's last few walks from entry frames, each with the stack words it read in the
// order it read them. A walk is a function of where it starts (the start's frame pointer
// only where a frame's address was found from it: code that uses rbp for a value of its own
// has a new one at every call), of those words and of the frame rules (which change only
// when a module is unloaded): a walk from the same start whose words all read the same again
// finds the same frames, and is not walked again. The
// words are read back in the walk's order up to the first that differs, so no word is read
// that the walk itself would not read.
constexpr std::uint32_t kRememberedFrames = 16;  // longer walks are walked every time
constexpr std::uint32_t kRememberedWalks = 8;
struct RememberedWalk {
    std::uintptr_t lookup;  // 0 while nothing is kept
    std::uintptr_t sp;
    std::uintptr_t fp;
    std::uint32_t most;
    std::uint32_t generation;
    std::uint32_t count;
    std::uint32_t reads;
    bool fpUsed;
    std::uint64_t token;  // new each time the walk is kept anew
    std::uint64_t used;   // when the thread last took or kept it
    const void* frames[kRememberedFrames];
    // A frame reads its return address and at most its caller's frame pointer.
    std::uintptr_t readAt[2 * kRememberedFrames];
    std::uintptr_t readValue[2 * kRememberedFrames];
};
__attribute__((
    tls_model("initial-exec"))) __thread RememberedWalk rememberedWalks[kRememberedWalks];
// Set while the thread uses its walks: a capture in a signal handler that interrupted it
// walks without them.
__attribute__((tls_model("initial-exec"))) __thread bool usingRememberedWalks;
__attribute__((tls_model("initial-exec"))) __thread std::uint64_t lastWalkToken;
__attribute__((tls_model("initial-exec"))) __thread std::uint64_t lastUse;

struct ReadAndRemember {
    RememberedWalk* walk;
    std::uintptr_t Load(std::uintptr_t address) {
        const std::uintptr_t value = LoadWord(address);
        walk->readAt[walk->reads] = address;
        walk->readValue[walk->reads] = value;
        ++walk->reads;
        return value;
    }
    void UseStartFp() { walk->fpUsed = true; }
};

// The two places a walk from `lookup` and `sp` may be kept in (two, so that two starts the
// program takes in turn, such as an allocation's and its release's, never keep pushing each
// other out).
void PlacesFor(std::uintptr_t lookup, std::uintptr_t sp, RememberedWalk** first,
               RememberedWalk** second) {
    const std::uint64_t mixed = (lookup ^ (sp * 0x9E3779B97F4A7C15u)) * 0xFF51AFD7ED558CCDu;
    const auto one = static_cast<std::uint32_t>(mixed >> 61);
    *first = &rememberedWalks[one];
    *second = &rememberedWalks[one ^ (1 + static_cast<std::uint32_t>(mixed >> 58) % 7)];
}
static_assert(kRememberedWalks == 8, "the places take the hash's top bits");

bool Matches(const RememberedWalk& walk, std::uintptr_t lookup, std::uintptr_t sp,
             std::uintptr_t fp, std::uint32_t most, std::uint32_t generation) {
    return walk.lookup == lookup && walk.sp == sp && (walk.fp == fp || !walk.fpUsed) &&
           walk.most == most && walk.generation == generation;
}

bool ReadsTheSame(const RememberedWalk& walk) {
    for (std::uint32_t i = 0; i < walk.reads; ++i) {
        if (LoadWord(walk.readAt[i]) != walk.readValue[i])
            return false;
    }
    return true;
}

// WalkFrames from a start, remembered; `*token` the kept walk's token, or 0.
std::uint32_t WalkFramesRemembered(std::uintptr_t lookup, std::uintptr_t sp, std::uintptr_t fp,
                                   const void** frames, std::uint32_t most, std::uint64_t* token) {
    *token = 0;
    if (most > kRememberedFrames || usingRememberedWalks)
        return WalkFrames(lookup, sp, fp, frames, most);
    usingRememberedWalks = true;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    RememberedWalk* first = nullptr;
    RememberedWalk* second = nullptr;
    PlacesFor(lookup, sp, &first, &second);
    const std::uint32_t generation = FrameRulesGeneration();
    RememberedWalk* kept = Matches(*first, lookup, sp, fp, most, generation)    ? first
                           : Matches(*second, lookup, sp, fp, most, generation) ? second
                                                                                : nullptr;
    std::uint32_t count = 0;
    if (kept != nullptr && ReadsTheSame(*kept)) {
        RememberedWalk& walk = *kept;
        walk.used = ++lastUse;
        count = walk.count;
        for (std::uint32_t i = 0; i < count; ++i)
            frames[i] = walk.frames[i];
        *token = walk.token;
    } else {
        // In place of the walk kept for this start, else of the one of the two used longer ago.
        RememberedWalk& walk = kept != nullptr               ? *kept
                               : first->used <= second->used ? *first
                                                             : *second;
        walk.lookup = 0;
        walk.reads = 0;
        walk.fpUsed = false;
        count = WalkFrames(lookup, sp, fp, frames, most, ReadAndRemember{&walk});
        walk.sp = sp;
        walk.fp = fp;
        walk.most = most;
        walk.generation = generation;
        walk.count = count;
        for (std::uint32_t i = 0; i < count; ++i)
            walk.frames[i] = frames[i];
        walk.token = ++lastWalkToken;
        walk.used = ++lastUse;
        walk.lookup = lookup;
        *token = walk.token;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    usingRememberedWalks = false;
    return count;
}

}  // namespace

const void* const* EntryFrameFor(const void* caller) {
    const EntryFrame* entry = EntryFrame::Innermost();
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    auto onStackAbove = [here](const void* address) {
        const auto value = reinterpret_cast<std::uintptr_t>(address);
        return value > here && value - here < kMaxEntryDistance && (value & 7) == 0;
    };
    if (entry == nullptr || !onStackAbove(entry) || !onStackAbove(entry->Frame()) ||
        entry->Caller() != caller || IsOwnCode(reinterpret_cast<std::uintptr_t>(caller))) {
        return nullptr;
    }
    return entry->Frame();
}

void PrepareCallStacks() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&PrepareCallStacks), &info) != 0)
        dl_iterate_phdr(&FindOwnSegments, info.dli_fbase);
    // Reads the rules of this library's own frames once, and whatever set-up the run-time's
    // lookup of unwind tables does on its first use.
    const void* frames[2];
    CaptureStackThroughOwnFrames(__builtin_return_address(0), frames, 2);
}

std::uint32_t WalkStackFrom(std::uintptr_t pc, std::uintptr_t sp, std::uintptr_t fp,
                            const void** frames, std::uint32_t most) {
    return WalkFrames(pc, sp, fp, frames, most);
}

__attribute__((noinline)) std::uint32_t WalkStack(const void** frames, std::uint32_t most) {
    // The registers at one instruction, for whose address the unwind tables have the rule.
    std::uintptr_t pc = 0;
    std::uintptr_t sp = 0;
    std::uintptr_t fp = 0;
    __asm__ volatile(
        "lea 0(%%rip), %0\n\t"
        "mov %%rsp, %1\n\t"
        "mov %%rbp, %2"
        : "=&r"(pc), "=&r"(sp), "=&r"(fp));
    return WalkStackFrom(pc, sp, fp, frames, most);
}

std::uint32_t CaptureStackThroughOwnFrames(const void* caller, const void** frames,
                                           std::uint32_t depth) {
    frames[0] = caller;
    if (depth <= 1)
        return 1;
    const void* walked[kMaxStackDepth + kMaxOwnFrames];
    const std::uint32_t count = WalkStack(walked, depth + kMaxOwnFrames);
    std::uint32_t first = 0;
    while (first < count && IsOwnCode(reinterpret_cast<std::uintptr_t>(walked[first])))
        ++first;
    // The first frame outside is the caller, already in place.
    if (first < count && walked[first] == caller)
        ++first;
    std::uint32_t kept = 1;
    for (; first < count && kept < depth; ++first)
        frames[kept++] = walked[first];
    return kept;
}

std::uint32_t CaptureStack(const void* caller, const void** frames, std::uint32_t depth,
                           std::uint64_t* keptAs) {
    std::uint64_t token = 0;
    std::uint32_t count = 1;
    frames[0] = caller;
    if (depth > 1) {
        const void* const* entry = EntryFrameFor(caller);
        if (entry == nullptr) {
            count = CaptureStackThroughOwnFrames(caller, frames, depth);
        } else {
            // In the caller's frame, just after the call returned: its stack pointer above
            // the return address, its frame pointer the one saved at the entry.
            const auto sp = reinterpret_cast<std::uintptr_t>(entry + 2);
            const auto fp = reinterpret_cast<std::uintptr_t>(entry[0]);
            count += WalkFramesRemembered(reinterpret_cast<std::uintptr_t>(caller) - 1, sp, fp,
                                          frames + 1, depth - 1, &token);
        }
    }
    if (keptAs != nullptr)
        *keptAs = token;
    return count;
}

}  // namespace zindle::preload
