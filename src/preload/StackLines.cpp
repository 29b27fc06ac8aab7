#include "preload/StackLines.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>

#include "log/MemoryLog.h"
#include "preload/AllocationSites.h"
#include "preload/ModuleContexts.h"
#include "preload/Runtime.h"

namespace zindle::preload {
namespace {

constexpr std::uint32_t kBitsPerWord = 64;
// One bit for every site the table can make (see AllocationSites.cpp).
constexpr std::uint32_t kTrackedSites = 1u << 19;
std::atomic<std::uint64_t> logged[kTrackedSites / kBitsPerWord];

// True for the one caller that marks `site` first.
bool MarkLogged(std::uint32_t site) {
    const std::uint64_t bit = std::uint64_t{1} << (site % kBitsPerWord);
    std::atomic<std::uint64_t>& word = logged[site / kBitsPerWord % (kTrackedSites / kBitsPerWord)];
    if ((word.load(std::memory_order_relaxed) & bit) != 0)
        return false;
    return (word.fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
}

}  // namespace

void LogStackOnce(Runtime& runtime, std::uint32_t site) {
    if (!runtime.logging || site == kNoSite || !MarkLogged(site))
        return;
    std::uint32_t count = 0;
    const SiteTable* sites = AllocationSites();
    const void* const* frames = sites != nullptr ? sites->Frames(site, &count) : nullptr;
    if (frames == nullptr)
        return;
    // A stack line of kMaxStackDepth frames with paths of common length fits; a longer one
    // is cut at a whole frame.
    char text[4096];
    int used = std::snprintf(text, sizeof text, "stack %u", static_cast<unsigned>(site));
    for (std::uint32_t i = 0; i < count && used > 0; ++i) {
        const CallerModule module = DescribeCaller(frames[i]);
        const int added = std::snprintf(text + used, sizeof text - static_cast<std::size_t>(used),
                                        " [%s, 0x%" PRIxPTR "]", module.path, module.offset);
        if (added < 0 || static_cast<std::size_t>(used + added) >= sizeof text)
            break;
        used += added;
    }
    CoreScope scope;
    runtime.log->WriteInfoLine(text);
}

void ForgetLoggedStacks() {
    for (std::atomic<std::uint64_t>& word : logged)
        word.store(0, std::memory_order_relaxed);
}

}  // namespace zindle::preload
