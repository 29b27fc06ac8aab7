#include "preload/CallStack.h"

#include <dlfcn.h>
#include <link.h>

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

}  // namespace

void PrepareCallStacks() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&PrepareCallStacks), &info) != 0)
        dl_iterate_phdr(&FindOwnSegments, info.dli_fbase);
    // Reads the rules of this library's own frames once, and whatever set-up the run-time's
    // lookup of unwind tables does on its first use.
    const void* frames[2];
    CaptureStack(__builtin_return_address(0), frames, 2);
}

std::uint32_t WalkStackFrom(std::uintptr_t pc, std::uintptr_t sp, std::uintptr_t fp,
                            const void** frames, std::uint32_t most) {
    bool fpKnown = true;
    std::uint32_t count = 0;
    // The first pc is the instruction itself; each later one is a return address, whose
    // call (one byte back) is inside the calling function.
    std::uintptr_t lookup = pc;
    while (count < most) {
        const FrameRule rule = RuleAt(lookup);
        if (rule.kind != FrameRule::kFromRsp && rule.kind != FrameRule::kFromRbp)
            break;
        if (rule.kind == FrameRule::kFromRbp && !fpKnown)
            break;
        const std::uintptr_t cfa = (rule.kind == FrameRule::kFromRsp ? sp : fp) +
                                   static_cast<std::uintptr_t>(rule.cfaOffset);
        if (cfa <= sp || cfa - sp > kMaxFrameSize || (cfa & 7) != 0)
            break;
        const std::uintptr_t returnAddress = LoadWord(cfa - 8);
        if (rule.rbp == FrameRule::kSaved)
            fp = LoadWord(cfa + static_cast<std::intptr_t>(rule.rbpOffset));
        else if (rule.rbp == FrameRule::kLost)
            fpKnown = false;
        sp = cfa;
        if (returnAddress < 4096)
            break;
        frames[count++] = reinterpret_cast<const void*>(returnAddress);
        lookup = returnAddress - 1;
    }
    return count;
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

std::uint32_t CaptureStack(const void* caller, const void** frames, std::uint32_t depth) {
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

}  // namespace zindle::preload
