#include "preload/AllocationSites.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include "preload/CallStack.h"
#include "preload/GuardedBlocks.h"
#include "settings/SettingsTable.h"

namespace zindle::preload {
namespace {

// Room for the distinct stacks of a large program (Python's test run makes about 100,000 at
// depth 8); pages of the table never reached are never made resident.
constexpr std::uint32_t kSiteCapacity = 1u << 19;

// The sites the thread's kept walks were last interned as (a kept walk's token names its
// frames on this thread): a call from the same place again needs no hash and no probe.
struct KnownSite {
    std::uint64_t token;
    std::uint32_t site;
    Family family;
};
constexpr std::uint32_t kKnownSites = 16;
__attribute__((tls_model("initial-exec"))) __thread KnownSite knownSites[kKnownSites];

alignas(SiteTable) unsigned char tableStorage[sizeof(SiteTable)];
SiteTable* table = nullptr;
std::uint32_t depth = kDefaultStackDepth;

std::uint32_t DepthFromEnvironment() {
    const char* value = std::getenv(settings::kStackDepth.environment);
    if (value == nullptr || value[0] == '\0')
        return kDefaultStackDepth;
    char* end = nullptr;
    const long asked = std::strtol(value, &end, 10);
    if (*end != '\0' || asked < 1)
        return kDefaultStackDepth;
    return asked > static_cast<long>(kMaxStackDepth) ? kMaxStackDepth
                                                     : static_cast<std::uint32_t>(asked);
}

}  // namespace

void PrepareAllocationSites() {
    depth = DepthFromEnvironment();
    PrepareCallStacks();
    const std::size_t size = SiteTable::StorageSize(kSiteCapacity, depth);
    void* storage = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (storage == MAP_FAILED)
        return;
    table = new (tableStorage) SiteTable(storage, kSiteCapacity, depth);
}

SiteTable* AllocationSites() {
    return table;
}

std::uint32_t StackDepth() {
    return depth;
}

std::uint32_t SiteOfAllocation(const void* caller, Family family) {
    if (table == nullptr)
        return kNoSite;
    const void* frames[kMaxStackDepth];
    std::uint64_t token = 0;
    const std::uint32_t count = CaptureStack(caller, frames, depth, &token);
    KnownSite& known = knownSites[token % kKnownSites];
    if (token != 0 && known.token == token && known.family == family)
        return known.site;
    const std::uint32_t made = table->SitesMade();
    const std::uint32_t site = table->Intern(frames, count, static_cast<std::uint8_t>(family));
    if (table->SitesMade() != made)
        NoteNewSite();
    if (token != 0 && site != kNoSite)
        known = {token, site, family};
    return site;
}

Family FamilyOfSite(std::uint32_t site) {
    return table != nullptr ? static_cast<Family>(table->FamilyOf(site)) : Family::Unknown;
}

std::uint32_t SiteWithFamily(std::uint32_t site, Family family) {
    std::uint32_t count = 0;
    const void* const* frames = table != nullptr ? table->Frames(site, &count) : nullptr;
    return frames != nullptr ? table->Intern(frames, count, static_cast<std::uint8_t>(family))
                             : kNoSite;
}

}  // namespace zindle::preload
