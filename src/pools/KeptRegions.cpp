#include "pools/KeptRegions.h"

#include "platform/platform.h"

namespace zindle {

// The link sits at the end of the region's first page rather than at its start, where the
// item's own first bytes (a host's header of the block) stay as they were: what a fault on the
// region after its release is told by, where the system keeps it (see platform::RetireRegion).
void ReturningRegions::Add(void* region, std::uint64_t bytes) {
    auto* link = reinterpret_cast<Link*>(static_cast<unsigned char*>(region) +
                                         platform::PageSize() - sizeof(Link));
    link->next = first;
    link->bytes = bytes;
    first = link;
}

void ReturningRegions::ReturnAll() {
    while (first != nullptr) {
        // Read before the region, and the link in it, are gone.
        Link* const link = first;
        first = link->next;
        void* region =
            reinterpret_cast<unsigned char*>(link) - (platform::PageSize() - sizeof(Link));
        platform::RetireRegion(region, static_cast<std::size_t>(link->bytes));
    }
}

std::uint64_t KeptRegions::PagesFor(std::uint64_t size) {
    const std::uint64_t page = platform::PageSize();
    return (size + page - 1) / page * page;
}

void KeptRegions::Switch(bool keep, ReturningRegions& returning) {
    if (!keep)
        ReturnAll(returning);
    on = keep;
}

KeptRegion KeptRegions::Take(std::uint32_t size, const void* keeper) {
    if (!on)
        return {};
    const std::uint64_t needed = PagesFor(size);
    // A region up to twice the pages is cut down; cutting a much larger one would give up
    // what a later request of its own size could reuse.
    const std::uint64_t largest = platform::kCanRemapRegion ? needed * 2 : needed;
    std::uint32_t best = count;
    for (std::uint32_t index = count; index-- > 0;) {
        const KeptRegion& region = regions[index];
        if (region.bytes < needed || region.bytes > largest)
            continue;
        const bool better = best == count || region.bytes < regions[best].bytes ||
                            (region.bytes == regions[best].bytes && keeper != nullptr &&
                             region.keeper == keeper && regions[best].keeper != keeper);
        if (better)
            best = index;
    }
    if (best == count)
        return {};
    const KeptRegion taken = regions[best];
    RemoveAt(best);
    return taken;
}

void KeptRegions::KeepOrReturn(void* region, std::uint64_t span, const void* keeper,
                               ReturningRegions& returning) {
    if (!on || span > kByteBudget) {
        returning.Add(region, span);
        return;
    }
    while (count == kCountLimit || bytes + span > kByteBudget) {
        returning.Add(regions[0].address, regions[0].bytes);
        RemoveAt(0);
    }
    regions[count++] = KeptRegion{region, span, keeper};
    bytes += span;
}

void KeptRegions::ReturnAll(ReturningRegions& returning) {
    while (count > 0) {
        returning.Add(regions[count - 1].address, regions[count - 1].bytes);
        RemoveAt(count - 1);
    }
}

void KeptRegions::RemoveAt(std::uint32_t index) {
    bytes -= regions[index].bytes;
    for (std::uint32_t next = index + 1; next < count; ++next)
        regions[next - 1] = regions[next];
    --count;
    regions[count] = KeptRegion{};
}

void* KeptRegions::FitToRequest(const KeptRegion& kept, std::uint32_t size) {
    if (kept.bytes == PagesFor(size))
        return kept.address;
    void* cut = platform::RemapRegion(kept.address, static_cast<std::size_t>(kept.bytes), size);
    if (cut == nullptr)
        platform::ReleaseRegion(kept.address, static_cast<std::size_t>(kept.bytes));
    return cut;
}

}  // namespace zindle
