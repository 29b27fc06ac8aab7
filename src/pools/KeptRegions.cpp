/*
 * Keeps released regions for reuse in a fixed table of places that threads share without a lock. A
 * place goes from empty through busy to kept, and through busy back to empty; the thread that wins
 * the change to busy alone may change its fields. KeepOrReturn charges a region to the byte budget
 * before storing it, and Take looks in the caller's cache and then claims the best fitting place.
 * Regions pushed out are gathered in a ReturningRegions list, and go back to the system when its
 * ReturnAll runs.
 */
#include "pools/KeptRegions.h"

#include <algorithm>

#include "platform/platform.h"

namespace zindle {
namespace {

// The sealed tables, for FindSealed (one per manager that keeps regions; a host has one).
constexpr std::uint32_t kSealedTableLimit = 8;
std::atomic<const void*> sealedTables[kSealedTableLimit];

void NoteSealedTable(const void* table) {
    for (std::atomic<const void*>& entry : sealedTables) {
        if (entry.load(std::memory_order_acquire) == table)
            return;
    }
    // A second pass, so that a table already noted further on does not get another entry. When all
    // eight entries are taken, the table stays unnoted and FindSealed does not search it.
    for (std::atomic<const void*>& entry : sealedTables) {
        const void* none = nullptr;
        if (entry.compare_exchange_strong(none, table, std::memory_order_acq_rel))
            return;
    }
}

void ForgetSealedTable(const void* table) {
    // The exchange clears an entry only while it still holds this table, so an entry that another
    // table has is left alone.
    for (std::atomic<const void*>& entry : sealedTables) {
        const void* expected = table;
        entry.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    }
}

// The first page stays readable: a host's header of the block there tells a second release
// of it from a wild pointer, as it does for a region returned to the system. Every other touch
// faults.
bool Seal(void* region, std::uint64_t bytes) {
    const std::size_t page = platform::PageSize();
    auto* start = static_cast<unsigned char*>(region);
    return platform::SetRegionAccess(start, page, platform::RegionAccess::kRead) &&
           (bytes <= page ||
            platform::SetRegionAccess(start + page, static_cast<std::size_t>(bytes) - page,
                                      platform::RegionAccess::kNone));
}

}  // namespace

// The link sits at the end of the region's first page rather than at its start, where the
// item's own first bytes (a host's header of the block) stay as they were: what a fault on the
// region after its release is told by, where the system keeps it (see platform::RetireRegion).
void ReturningRegions::Add(void* region, std::uint64_t bytes) {
    // The list lives in the regions themselves and needs no allocation, so a region must be
    // writable and at least a page long when it is added. With 4096-byte pages and a 16-byte link,
    // the link lies at offset 4080.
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
        // Undoes the offset of Add to get from the link back to the region's start; the two
        // calculations must stay the same.
        void* region =
            reinterpret_cast<unsigned char*>(link) - (platform::PageSize() - sizeof(Link));
        platform::RetireRegion(region, static_cast<std::size_t>(link->bytes));
    }
}

KeptRegions::~KeptRegions() {
    // Taken off the list first, so that a later FindSealed does not search a table that is going
    // away.
    ForgetSealedTable(this);
    ReturningRegions returning;
    ReturnAll(returning);
}

std::uint64_t KeptRegions::PagesFor(std::uint64_t size) {
    const std::uint64_t page = platform::PageSize();
    // Rounds up to whole pages: with 4096-byte pages, 5000 gives 8192, 4096 stays as it is and 0
    // gives 0.
    return (size + page - 1) / page * page;
}

void KeptRegions::Switch(bool keep, ReturningRegions& returning, bool sealed) {
    if (!keep) {
        // Turned off before the sweep: a thread that is just storing a region holds its place
        // busy, where the sweep passes it by, and KeepOrReturn looks at the switch again
        // afterwards. Regions in a caller's KeptCache are in no place, so they need a call of
        // Empty.
        on.store(false, std::memory_order_seq_cst);
        ReturnAll(returning);
        ForgetSealedTable(this);
        return;
    }
    sealing.store(sealed, std::memory_order_relaxed);
    if (sealed)
        NoteSealedTable(this);
    // Turned on last, once the sealing mode and the table's entry for FindSealed are set.
    on.store(true, std::memory_order_release);
}

KeptRegions::Place* KeptRegions::ClaimBest(std::uint64_t needed, std::uint64_t largest,
                                           const void* keeper) {
    // A place claimed by another thread between the look and the claim sends this one to
    // look again; each such miss is another thread's success.
    for (std::uint32_t attempt = 0; attempt < 2 * kCountLimit; ++attempt) {
        Place* best = nullptr;
        std::uint64_t bestBytes = 0;
        bool bestMine = false;
        std::uint64_t bestSequence = 0;
        for (Place& place : places) {
            if (place.state.load(std::memory_order_acquire) != kKept)
                continue;
            const std::uint64_t bytes = place.bytes.load(std::memory_order_relaxed);
            if (bytes < needed || bytes > largest)
                continue;
            const bool mine =
                keeper != nullptr && place.keeper.load(std::memory_order_relaxed) == keeper;
            const std::uint64_t sequence = place.sequence.load(std::memory_order_relaxed);
            // The smallest region that fits wins; among equals one of the same keeper, then the
            // one kept last. For 8192 to 16384 bytes, a region of 12288 beats one of 16384 whoever
            // kept either.
            const bool better =
                best == nullptr || bytes < bestBytes ||
                (bytes == bestBytes && (mine != bestMine ? mine : sequence > bestSequence));
            if (better) {
                best = &place;
                bestBytes = bytes;
                bestMine = mine;
                bestSequence = sequence;
            }
        }
        if (best == nullptr)
            return nullptr;
        std::uint32_t expected = kKept;
        if (!best->state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire))
            continue;
        // Kept again with another region between the look and the claim: looked at anew.
        const std::uint64_t bytes = best->bytes.load(std::memory_order_relaxed);
        // Only the size is checked again, since it decides whether the region can serve; keeper
        // and age are mere preferences.
        if (bytes >= needed && bytes <= largest)
            return best;
        // The region belongs to the table still, so the place returns to kept and not to empty.
        best->state.store(kKept, std::memory_order_release);
    }
    return nullptr;
}

KeptRegions::Place* KeptRegions::ClaimEmpty() {
    for (Place& place : places) {
        std::uint32_t expected = kEmpty;
        // The plain load passes over places in use without the cost of an exchange; the exchange
        // alone decides who gets the place.
        if (place.state.load(std::memory_order_relaxed) == kEmpty &&
            place.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) {
            return &place;
        }
    }
    return nullptr;
}

// The caller must have claimed the place as busy, and owns the region that comes back. Null means
// that a sealed region could not be opened again and has gone to the system already, so it must
// not be returned a second time; the place is emptied and its bytes leave the budget either way.
void* KeptRegions::Vacate(Place& place) {
    void* region = place.region.load(std::memory_order_relaxed);
    const std::uint64_t bytes = place.bytes.load(std::memory_order_relaxed);
    // Out of FindSealed's sight before it is accessible again.
    place.region.store(nullptr, std::memory_order_release);
    const bool open = !place.sealed.load(std::memory_order_relaxed) ||
                      platform::SetRegionAccess(region, static_cast<std::size_t>(bytes),
                                                platform::RegionAccess::kReadWrite);
    if (!open)
        platform::ReleaseRegion(region, static_cast<std::size_t>(bytes));
    keptBytes.fetch_sub(bytes, std::memory_order_acq_rel);
    // From here another thread may claim and refill the place, so callers read its size and keeper
    // before they call Vacate.
    place.state.store(kEmpty, std::memory_order_release);
    return open ? region : nullptr;
}

KeptRegion KeptRegions::Take(std::uint32_t size, const void* keeper, KeptCache* cache) {
    if (!On())
        return {};
    const std::uint64_t needed = PagesFor(size);
    // A region up to twice the pages is cut down; cutting a much larger one would give up
    // what a later request of its own size could reuse.
    const std::uint64_t largest = platform::kCanRemapRegion ? needed * 2 : needed;
    if (cache != nullptr && cache->region != nullptr && cache->bytes >= needed &&
        cache->bytes <= largest) {
        const KeptRegion taken{cache->region, cache->bytes, keeper};
        // Only the region leaves the cache. Its reservation stays charged to the budget, so that
        // caching a region of the same size again changes no shared count.
        cache->region = nullptr;
        return taken;
    }
    // A null address means the region could not be opened; its place is empty now, and the search
    // goes on with the rest.
    while (Place* place = ClaimBest(needed, largest, keeper)) {
        KeptRegion taken{nullptr, place->bytes.load(std::memory_order_relaxed),
                         place->keeper.load(std::memory_order_relaxed)};
        taken.address = Vacate(*place);
        if (taken.address != nullptr)
            return taken;
    }
    return {};
}

// True means that a place was emptied, even when its region went straight to the system and not
// into `returning`. False means that no place was kept, or that other threads won every attempt.
bool KeptRegions::ReturnOldest(ReturningRegions& returning) {
    for (std::uint32_t attempt = 0; attempt < 2 * kCountLimit; ++attempt) {
        Place* oldest = nullptr;
        std::uint64_t oldestSequence = 0;
        for (Place& place : places) {
            if (place.state.load(std::memory_order_acquire) != kKept)
                continue;
            const std::uint64_t sequence = place.sequence.load(std::memory_order_relaxed);
            if (oldest == nullptr || sequence < oldestSequence) {
                oldest = &place;
                oldestSequence = sequence;
            }
        }
        if (oldest == nullptr)
            return false;
        std::uint32_t expected = kKept;
        if (!oldest->state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire))
            continue;
        const std::uint64_t bytes = oldest->bytes.load(std::memory_order_relaxed);
        if (void* region = Vacate(*oldest))
            returning.Add(region, bytes);
        return true;
    }
    return false;
}

bool KeptRegions::Reserve(std::uint64_t bytes, ReturningRegions& returning) {
    // Charged before there is room, so that threads reserving at once see each other's bytes. With
    // a budget of 100, 90 kept and 20 asked for, the count goes to 110; returning an oldest region
    // of 30 brings it to 80 and the reservation holds. If nothing more can be returned, the charge
    // is taken off again.
    keptBytes.fetch_add(bytes, std::memory_order_acq_rel);
    while (keptBytes.load(std::memory_order_acquire) > kByteBudget && ReturnOldest(returning)) {
    }
    if (keptBytes.load(std::memory_order_acquire) <= kByteBudget)
        return true;
    keptBytes.fetch_sub(bytes, std::memory_order_acq_rel);
    return false;
}

bool KeptRegions::Cache(void* region, std::uint64_t bytes, KeptCache& cache,
                        ReturningRegions& returning) {
    // Only the difference from the standing reservation is charged. With 8192 reserved, a region
    // of 12288 asks for 4096 more and one of 4096 gives 4096 back. The cache must hold no region
    // here, as its pointer is overwritten; on failure it is unchanged.
    if (bytes > cache.reserved) {
        if (!Reserve(bytes - cache.reserved, returning))
            return false;
    } else if (bytes < cache.reserved) {
        keptBytes.fetch_sub(cache.reserved - bytes, std::memory_order_acq_rel);
    }
    cache.reserved = bytes;
    cache.region = region;
    cache.bytes = bytes;
    return true;
}

bool KeptRegions::Empty(KeptCache& cache, ReturningRegions& returning) {
    const bool held = cache.region != nullptr;
    if (held)
        returning.Add(cache.region, cache.bytes);
    // A reservation can stand without a region, after Take has emptied the cache, so it is given
    // back separately. The result tells only whether there was a region.
    if (cache.reserved != 0)
        keptBytes.fetch_sub(cache.reserved, std::memory_order_acq_rel);
    cache = KeptCache{};
    return held;
}

void KeptRegions::KeepOrReturn(void* region, std::uint64_t span, const void* keeper,
                               ReturningRegions& returning, KeptCache* cache) {
    // A span above the whole budget could never be kept, and trying to reserve it would first push
    // out every region that is.
    if (!On() || span > kByteBudget) {
        returning.Add(region, span);
        return;
    }
    // Cached regions are neither sealed nor visible to FindSealed, so the cache is passed over
    // while sealing is on. When Cache finds no room, the region still tries for a place below.
    if (cache != nullptr && cache->region == nullptr && !sealing.load(std::memory_order_relaxed) &&
        Cache(region, span, *cache, returning)) {
        // Switched off meanwhile: nothing may stay kept.
        if (!On())
            Empty(*cache, returning);
        return;
    }
    if (!Reserve(span, returning)) {
        returning.Add(region, span);
        return;
    }
    Place* place = ClaimEmpty();
    // A place just emptied may go to another thread before this one claims it, hence the repeated
    // tries, limited in number so that a busy table cannot hold the caller here.
    for (std::uint32_t attempt = 0; place == nullptr && attempt < kCountLimit; ++attempt) {
        if (!ReturnOldest(returning))
            break;
        place = ClaimEmpty();
    }
    // Other threads' regions still on their way in hold the rest of the budget or every
    // place: this one goes back instead.
    if (place == nullptr || keptBytes.load(std::memory_order_acquire) > kByteBudget) {
        if (place != nullptr)
            place->state.store(kEmpty, std::memory_order_release);
        keptBytes.fetch_sub(span, std::memory_order_acq_rel);
        returning.Add(region, span);
        return;
    }
    const bool sealed = sealing.load(std::memory_order_relaxed);
    // The size is written before the region's address, whose release store makes it visible:
    // FindSealed reads the address first and relies on the size that goes with it. The final store
    // of the kept state does the same for threads that claim the place.
    place->bytes.store(span, std::memory_order_relaxed);
    place->keeper.store(keeper, std::memory_order_relaxed);
    place->sequence.store(nextSequence.fetch_add(1, std::memory_order_relaxed),
                          std::memory_order_relaxed);
    // In FindSealed's sight before it is sealed: from now on no block lives there.
    place->region.store(region, std::memory_order_release);
    place->sealed.store(sealed && Seal(region, span), std::memory_order_relaxed);
    place->state.store(kKept, std::memory_order_release);
    // Switched off meanwhile: nothing may stay kept.
    if (!On())
        ReturnAll(returning);
}

bool KeptRegions::ReturnAll(ReturningRegions& returning) {
    bool any = false;
    for (Place& place : places) {
        std::uint32_t expected = kKept;
        // Busy places are passed over; the thread at work on one either takes the region out or
        // checks the switch after storing it.
        if (!place.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire))
            continue;
        const std::uint64_t bytes = place.bytes.load(std::memory_order_relaxed);
        if (void* region = Vacate(place))
            returning.Add(region, bytes);
        any = true;
    }
    return any;
}

// Counts places only, without claiming them, so a region in a cache is left out and the number may
// be out of date at once when other threads are at work.
std::uint32_t KeptRegions::Count() const {
    std::uint32_t count = 0;
    for (const Place& place : places)
        count += place.state.load(std::memory_order_acquire) == kKept ? 1 : 0;
    return count;
}

std::vector<KeptRegion> KeptRegions::OldestFirst() const {
    struct Aged {
        std::uint64_t sequence;
        KeptRegion region;
    };
    std::vector<Aged> aged;
    for (const Place& place : places) {
        if (place.state.load(std::memory_order_acquire) != kKept)
            continue;
        // The sequence is copied with the region, so the sort works on fixed keys even if a place
        // is refilled meanwhile. Places are read without a claim, so the list is exact only while
        // no other thread changes the table.
        aged.push_back({place.sequence.load(std::memory_order_relaxed),
                        {place.region.load(std::memory_order_relaxed),
                         place.bytes.load(std::memory_order_relaxed),
                         place.keeper.load(std::memory_order_relaxed)}});
    }
    std::sort(aged.begin(), aged.end(),
              [](const Aged& a, const Aged& b) { return a.sequence < b.sequence; });
    std::vector<KeptRegion> regions;
    for (const Aged& entry : aged)
        regions.push_back(entry.region);
    return regions;
}

const char* KeptRegions::Problem() const {
    const char* problem = nullptr;
    ForEachKept([&](void* region, std::uint64_t bytes) {
        const std::uint64_t page = platform::PageSize();
        if (reinterpret_cast<std::uintptr_t>(region) % page != 0 || bytes == 0 ||
            bytes % page != 0) {
            // Whole pages matter because access is changed by the page and Take compares sizes
            // with PagesFor. The walk goes on after a finding, so a later one replaces it.
            problem = "a kept region is not whole pages";
        } else if (bytes > kByteBudget) {
            problem = "a kept region is larger than the budget";
        }
    });
    return problem;
}

bool KeptRegions::FindSealed(const void* address, void** base, std::size_t* bytes) {
    const auto value = reinterpret_cast<std::uintptr_t>(address);
    for (const std::atomic<const void*>& entry : sealedTables) {
        const auto* table = static_cast<const KeptRegions*>(entry.load(std::memory_order_acquire));
        if (table == nullptr)
            continue;
        for (const Place& place : table->places) {
            // Goes by the address and not by the state: a region is shown here before it is sealed
            // and hidden before it is opened, so it is found during both changes, while its place
            // is still busy.
            void* region = place.region.load(std::memory_order_acquire);
            const auto start = reinterpret_cast<std::uintptr_t>(region);
            if (region == nullptr || value < start)
                continue;
            const std::uint64_t span = place.bytes.load(std::memory_order_relaxed);
            // Comparing the distance avoids an end address that could overflow. For a region at
            // 0x10000 of 8192 bytes, 0x11fff is inside and 0x12000 is not.
            if (value - start < span) {
                *base = region;
                *bytes = static_cast<std::size_t>(span);
                return true;
            }
        }
    }
    return false;
}

// Takes over the kept region: the caller goes on with the returned address alone. On null the
// region has been released, so there is nothing left to give back.
void* KeptRegions::FitToRequest(const KeptRegion& kept, std::uint32_t size) {
    if (kept.bytes == PagesFor(size))
        return kept.address;
    void* cut = platform::RemapRegion(kept.address, static_cast<std::size_t>(kept.bytes), size);
    if (cut == nullptr)
        platform::ReleaseRegion(kept.address, static_cast<std::size_t>(kept.bytes));
    return cut;
}

}  // namespace zindle
