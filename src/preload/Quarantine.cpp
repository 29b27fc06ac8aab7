#include "preload/Quarantine.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "settings/SettingsTable.h"

namespace zindle::preload {
namespace {

constexpr std::size_t kDefaultBudgetMegabytes = settings::DefaultNumber(settings::kQuarantine);
// Entries in the ring; past them the oldest leaves whatever the bytes.
constexpr std::uint32_t kRingEntries = 1u << 18;

HeldBlock* ring = nullptr;
std::uint32_t first = 0;  // the oldest entry
std::uint32_t count = 0;
std::size_t heldBytes = 0;
std::size_t budget = 0;
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

std::size_t BudgetFromEnvironment() {
    const char* value = std::getenv(settings::kQuarantine.environment);
    if (value == nullptr || value[0] == '\0')
        return kDefaultBudgetMegabytes << 20;
    char* end = nullptr;
    const unsigned long megabytes = std::strtoul(value, &end, 10);
    if (*end != '\0' || megabytes > (1ul << 20))
        return kDefaultBudgetMegabytes << 20;
    return static_cast<std::size_t>(megabytes) << 20;
}

// Takes the oldest entries out while `keep` says so, into `leaving`. The lock is held.
template <typename Keep>
std::uint32_t TakeOldest(HeldBlock* leaving, std::uint32_t room, Keep keep) {
    std::uint32_t taken = 0;
    while (count > 0 && taken < room && !keep()) {
        const HeldBlock& oldest = ring[first];
        heldBytes -= oldest.size;
        leaving[taken++] = oldest;
        first = (first + 1) % kRingEntries;
        --count;
    }
    return taken;
}

}  // namespace

void PrepareQuarantine(bool poolsInUse) {
    budget = BudgetFromEnvironment();
    if (!poolsInUse || budget == 0)
        return;
    void* memory = mmap(nullptr, sizeof(HeldBlock) * kRingEntries, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory != MAP_FAILED)
        ring = static_cast<HeldBlock*>(memory);
}

bool QuarantineOn() {
    return ring != nullptr;
}

bool Quarantines(std::size_t size) {
    return ring != nullptr && size <= budget / 4;
}

std::uint32_t Hold(const HeldBlock& block, HeldBlock* leaving, std::uint32_t room) {
    std::memset(block.pointer, kReleasedPattern, block.size);
    pthread_mutex_lock(&lock);
    // Room in the ring first, then in the budget.
    std::uint32_t taken = TakeOldest(leaving, room, [] { return count < kRingEntries; });
    ring[(first + count) % kRingEntries] = block;
    ++count;
    heldBytes += block.size;
    taken += TakeOldest(leaving + taken, room - taken, [] { return heldBytes <= budget; });
    pthread_mutex_unlock(&lock);
    return taken;
}

std::uint32_t TakeAll(HeldBlock* leaving, std::uint32_t room) {
    if (ring == nullptr)
        return 0;
    pthread_mutex_lock(&lock);
    const std::uint32_t taken = TakeOldest(leaving, room, [] { return false; });
    pthread_mutex_unlock(&lock);
    return taken;
}

std::size_t FirstChangedByte(const void* pointer, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(pointer);
    std::size_t at = 0;
    // A word at a time where the block allows.
    constexpr std::uint64_t kWord = 0x0101010101010101u * kReleasedPattern;
    for (; at + 8 <= size; at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + at, sizeof word);
        if (word != kWord)
            break;
    }
    for (; at < size; ++at) {
        if (bytes[at] != kReleasedPattern)
            return at;
    }
    return size;
}

}  // namespace zindle::preload
