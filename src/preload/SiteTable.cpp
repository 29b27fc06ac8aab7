#include "preload/SiteTable.h"

#include <pthread.h>
#include <sched.h>

namespace zindle::preload {
namespace {

// The stripe of counts the calling thread writes: kNoStripe until it first counts; below
// kOwnedStripes one that it owns.
constexpr std::uint32_t kNoStripe = 0xFFFFFFFFu;
__attribute__((tls_model("initial-exec"))) __thread std::uint32_t threadStripe = kNoStripe;
std::atomic<bool> stripeOwned[SiteTable::kOwnedStripes];
std::atomic<std::uint32_t> nextSharedStripe{0};
// The thread's key holds its owned stripe + 1; the thread's end gives the stripe back.
pthread_once_t keyOnce = PTHREAD_ONCE_INIT;
pthread_key_t stripeKey;
bool hasStripeKey = false;

void GiveBackStripe(void* value) {
    const auto stripe = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(value) - 1);
    if (stripe >= SiteTable::kOwnedStripes)
        return;
    // What the thread still counts after this (its other keys' ends) it counts as a sharer.
    if (threadStripe == stripe)
        threadStripe = kNoStripe;
    stripeOwned[stripe].store(false, std::memory_order_release);
}

void MakeStripeKey() {
    hasStripeKey = pthread_key_create(&stripeKey, &GiveBackStripe) == 0;
}

// The calling thread's stripe: one it owns while one is free (and its end can give it
// back), else one it shares.
std::uint32_t TakeStripe() {
    if (hasStripeKey) {
        for (std::uint32_t stripe = 0; stripe < SiteTable::kOwnedStripes; ++stripe) {
            bool expected = false;
            if (stripeOwned[stripe].load(std::memory_order_relaxed) ||
                !stripeOwned[stripe].compare_exchange_strong(expected, true,
                                                             std::memory_order_acq_rel)) {
                continue;
            }
            pthread_setspecific(stripeKey, reinterpret_cast<void*>(std::uintptr_t{stripe} + 1));
            return stripe;
        }
    }
    return SiteTable::kOwnedStripes +
           nextSharedStripe.fetch_add(1, std::memory_order_relaxed) % SiteTable::kSharedStripes;
}

constexpr std::uint64_t kEmpty = 0;
constexpr std::uint64_t kBeingWritten = 1;
// Probes before a stack is given up on: a table that full serves no one well.
constexpr std::uint32_t kMaxProbes = 64;
// Turns spent waiting on a slot another thread is filling (a copy of a few words): spinning
// first, then yielding, in case the writer lost its processor. The writer is always another
// thread (the table is filled inside the core, which a signal handler's allocation never
// enters), and a fork waits for it, so the wait ends; it is bounded all the same.
constexpr std::uint32_t kSpinTurns = 1024;
constexpr std::uint32_t kYieldTurns = 100000;

std::uint64_t HashFrames(const void* const* frames, std::uint32_t count, std::uint8_t family) {
    std::uint64_t hash = 0x9E3779B97F4A7C15u ^ count ^ static_cast<std::uint64_t>(family) << 40;
    for (std::uint32_t i = 0; i < count; ++i) {
        hash ^= reinterpret_cast<std::uintptr_t>(frames[i]);
        hash *= 0xFF51AFD7ED558CCDu;
        hash ^= hash >> 33;
    }
    // The two smallest keys mark a slot empty or being written.
    return hash < 2 ? hash + 2 : hash;
}

}  // namespace

struct SiteTable::Slot {
    std::atomic<std::uint64_t> key;
    std::uint16_t count;
    std::uint8_t family;
    // The frames follow, `depth_` words.
    const void** Frames() { return reinterpret_cast<const void**>(this + 1); }
    const void* const* Frames() const { return reinterpret_cast<const void* const*>(this + 1); }
};

// A site's live blocks and bytes as the threads of one stripe counted them.
struct SiteTable::Counts {
    std::atomic<std::uint64_t> blocks;
    std::atomic<std::uint64_t> bytes;
};

std::size_t SiteTable::StorageSize(std::uint32_t capacity, std::uint32_t depth) {
    return static_cast<std::size_t>(capacity) *
           (sizeof(Slot) + sizeof(void*) * static_cast<std::size_t>(depth) +
            sizeof(std::atomic<std::uint32_t>) + sizeof(Counts) * kCountStripes);
}

SiteTable::SiteTable(void* storage, std::uint32_t capacity, std::uint32_t depth)
    : storage_(static_cast<unsigned char*>(storage)),
      capacity_(capacity),
      depth_(depth),
      slotSize_(sizeof(Slot) + sizeof(void*) * static_cast<std::size_t>(depth)),
      made_(reinterpret_cast<std::atomic<std::uint32_t>*>(storage_ + capacity * slotSize_)),
      counts_(reinterpret_cast<Counts*>(storage_ + capacity * slotSize_ +
                                        capacity * sizeof(std::atomic<std::uint32_t>))) {
    pthread_once(&keyOnce, &MakeStripeKey);
}

void SiteTable::Count(std::uint32_t site, std::uint64_t blocks, std::uint64_t bytes) {
    std::uint32_t stripe = threadStripe;
    if (stripe == kNoStripe)
        stripe = threadStripe = TakeStripe();
    Counts& counts = counts_[static_cast<std::size_t>(stripe) * capacity_ + site - 1];
    if (stripe < kOwnedStripes) {
        // Only this thread writes here; readers load whole words.
        counts.blocks.store(counts.blocks.load(std::memory_order_relaxed) + blocks,
                            std::memory_order_relaxed);
        counts.bytes.store(counts.bytes.load(std::memory_order_relaxed) + bytes,
                           std::memory_order_relaxed);
    } else {
        counts.blocks.fetch_add(blocks, std::memory_order_relaxed);
        counts.bytes.fetch_add(bytes, std::memory_order_relaxed);
    }
}

SiteTable::Slot* SiteTable::SlotAt(std::uint32_t index) const {
    return reinterpret_cast<Slot*>(storage_ + static_cast<std::size_t>(index) * slotSize_);
}

std::uint32_t SiteTable::Intern(const void* const* frames, std::uint32_t count,
                                std::uint8_t family) {
    if (count > depth_)
        count = depth_;
    const std::uint64_t hash = HashFrames(frames, count, family);
    const std::uint32_t mask = capacity_ - 1;
    for (std::uint32_t probe = 0; probe < kMaxProbes && probe < capacity_; ++probe) {
        const std::uint32_t index = (static_cast<std::uint32_t>(hash) + probe) & mask;
        Slot& slot = *SlotAt(index);
        std::uint64_t key = slot.key.load(std::memory_order_acquire);
        if (key == kEmpty) {
            if (slot.key.compare_exchange_strong(key, kBeingWritten, std::memory_order_acquire)) {
                slot.count = static_cast<std::uint16_t>(count);
                slot.family = family;
                for (std::uint32_t i = 0; i < count; ++i)
                    slot.Frames()[i] = frames[i];
                slot.key.store(hash, std::memory_order_release);
                const std::uint32_t order = madeCount_.fetch_add(1, std::memory_order_relaxed);
                made_[order].store(index + 1, std::memory_order_release);
                return index + 1;
            }
            // Another thread claimed it first; `key` holds what it wrote.
        }
        for (std::uint32_t turn = 0; key == kBeingWritten && turn < kSpinTurns + kYieldTurns;
             ++turn) {
            if (turn >= kSpinTurns)
                sched_yield();
            key = slot.key.load(std::memory_order_acquire);
        }
        if (key != hash || slot.count != count || slot.family != family)
            continue;
        bool same = true;
        for (std::uint32_t i = 0; i < count && same; ++i)
            same = slot.Frames()[i] == frames[i];
        if (same)
            return index + 1;
    }
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return kNoSite;
}

void SiteTable::AddBlock(std::uint32_t site, std::uint64_t bytes) {
    if (site == kNoSite || site > capacity_)
        return;
    Count(site, 1, bytes);
}

void SiteTable::RemoveBlock(std::uint32_t site, std::uint64_t bytes) {
    if (site == kNoSite || site > capacity_)
        return;
    // Unsigned wrap-around: the adds of a count of -1 and of -bytes.
    Count(site, ~std::uint64_t{0}, 0 - bytes);
}

void SiteTable::ResizeBlock(std::uint32_t site, std::uint64_t oldBytes, std::uint64_t newBytes) {
    if (site == kNoSite || site > capacity_ || oldBytes == newBytes)
        return;
    // Unsigned wrap-around makes the one add a subtraction when the block shrank.
    Count(site, 0, newBytes - oldBytes);
}

const void* const* SiteTable::Frames(std::uint32_t site, std::uint32_t* count) const {
    *count = 0;
    if (site == kNoSite || site > capacity_)
        return nullptr;
    const Slot& slot = *SlotAt(site - 1);
    if (slot.key.load(std::memory_order_acquire) <= kBeingWritten)
        return nullptr;
    *count = slot.count;
    return slot.Frames();
}

std::uint32_t SiteTable::SitesMade() const {
    return madeCount_.load(std::memory_order_acquire);
}

std::uint32_t SiteTable::SiteMadeAt(std::uint32_t index) const {
    return index < capacity_ ? made_[index].load(std::memory_order_acquire) : kNoSite;
}

std::uint8_t SiteTable::FamilyOf(std::uint32_t site) const {
    if (site == kNoSite || site > capacity_)
        return 0;
    const Slot& slot = *SlotAt(site - 1);
    return slot.key.load(std::memory_order_acquire) > kBeingWritten ? slot.family : 0;
}

SiteCounts SiteTable::Live(std::uint32_t site) const {
    if (site == kNoSite || site > capacity_)
        return {};
    // A block released on another stripe than its own leaves one stripe's figure short and
    // another's over: only the sum is the site's.
    SiteCounts live;
    for (std::uint32_t stripe = 0; stripe < kCountStripes; ++stripe) {
        const Counts& counts = counts_[static_cast<std::size_t>(stripe) * capacity_ + site - 1];
        live.blocks += counts.blocks.load(std::memory_order_relaxed);
        live.bytes += counts.bytes.load(std::memory_order_relaxed);
    }
    return live;
}

}  // namespace zindle::preload
