// Operation sequences on the PoolManager against a model of the live blocks and their sizes:
// every answer of Allocate, Release and QuerySize, and the pool statistics, must match it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

#include "pools/PoolManager.h"
#include "pools/XLSizePool.h"

namespace {

using zindle::PoolKind;

// The model's record of one block, keyed in the map by its address: the size as requested, not as
// rounded, and the kind Allocate reported.
struct Live {
    std::uint32_t size;
    PoolKind kind;
};

class CountingLog final : public zindle::PoolLog {
  public:
    void WriteInfoLineV(const char*, std::va_list) override {}
    // Only the count matters: the damaged-guard operation compares it before and after one Release
    // and expects it to grow by exactly one.
    void WriteErrorLine(const char*) override { ++errors; }
    int errors = 0;
};

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "model mismatch: %s\n", what);
    std::abort();
}
void Check(bool holds, const char* what) {
    if (!holds)
        Fail(what);
}

// The extra-large test comes first, so a size it accepts never reaches the 5104 limit. Of the
// others, 5104 is still fixed and 5105 is already variable.
PoolKind KindFor(std::uint32_t size) {
    if (zindle::XLSizePool::IsXLSize(size))
        return zindle::kPoolExtraLarge;
    return size <= 5104 ? zindle::kPoolFixed : zindle::kPoolVariable;
}

class Reader {
  public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool Empty() const { return at_ >= size_; }
    // Past the end of the input this yields 0, so an operation started by the last byte still runs
    // to completion with zero arguments.
    std::uint32_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint32_t Word() { return Byte() | Byte() << 8 | Byte() << 16; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Sizes from every band, with the edges between them likely.
std::uint32_t PickSize(Reader& in) {
    static constexpr std::uint32_t kEdges[] = {
        0,     1,     16,     17,     48,     49,     5104,   5105,   49151,  49152, 65535,
        65536, 65537, 106495, 106496, 131072, 131073, 196608, 196609, 262143, 262144};
    // Selectors 0 to 63 choose an edge, 64 to 191 a size below 5200, which just passes the fixed
    // limit, and the rest a size below 300000. Selector 27 gives 27 % 21 = 6, the edge 5104.
    const std::uint32_t selector = in.Byte();
    if (selector < 64)
        return kEdges[selector % std::size(kEdges)];
    if (selector < 192)
        return in.Word() % 5200;
    return in.Word() % 300000;
}

void CheckStatistics(zindle::PoolManager& manager, const std::map<std::uintptr_t, Live>& live) {
    zindle::PoolStatistics stats;
    manager.GetPoolStatistics(stats);
    // Both arrays are indexed by PoolKind, which works because the kinds are the numbers 0, 1 and
    // 2.
    std::uint64_t bytes[3] = {};
    std::uint32_t counts[3] = {};
    for (const auto& [address, block] : live) {
        bytes[block.kind] += block.size;
        counts[block.kind] += 1;
    }
    for (PoolKind kind = 0; kind < 3; ++kind)
        Check(stats.kindTotals[kind].bytesUsed == bytes[kind], "bytes used of a kind");
    // For extra-large blocks the pool count equals the number of live blocks. For the other two
    // kinds it counts pools, so below it is compared with the number of entries listed.
    Check(stats.kindTotals[zindle::kPoolExtraLarge].poolCount == counts[zindle::kPoolExtraLarge],
          "extra-large item count");
    std::uint32_t fixedSlots = 0;
    for (const auto& entry : stats.fixedPoolEntries)
        fixedSlots += entry.slotsUsed;
    Check(fixedSlots == counts[zindle::kPoolFixed], "fixed slots in use");
    Check(stats.fixedPoolEntries.size() == stats.kindTotals[zindle::kPoolFixed].poolCount,
          "fixed pool entries");
    Check(stats.variablePoolEntries.size() == stats.kindTotals[zindle::kPoolVariable].poolCount,
          "variable pool entries");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CountingLog log;
    zindle::PoolManager* manager = zindle::PoolManager::Create(&log);
    if (manager == nullptr)
        return 0;
    std::map<std::uintptr_t, Live> live;
    Reader in(data, size);
    // Needs a non-empty model, or the modulo divides by zero; the live.empty() test in the loop
    // sends that case to allocation instead. With 5 blocks, selector 12 picks index 2.
    auto pick = [&](std::uint32_t selector) {
        auto it = live.begin();
        std::advance(it, selector % live.size());
        return it;
    };
    while (!in.Empty()) {
        const std::uint32_t op = in.Byte() % 6;
        if (op <= 1 || live.empty()) {
            // Keeps at most 64 blocks live. The operation byte is already consumed, so skipping
            // still moves towards the end of the input.
            if (live.size() >= 64)
                continue;
            const std::uint32_t request = PickSize(in);
            // 99 is none of the kinds, so an Allocate that leaves it unset fails the routing
            // check.
            PoolKind kind = 99;
            void* block = manager->Allocate(request, &kind);
            Check(block != nullptr, "allocation failed");
            Check(kind == KindFor(request), "routed to the wrong kind");
            const auto address = reinterpret_cast<std::uintptr_t>(block);
            Check(address % 8 == 0, "block not 8-byte aligned");
            // No overlap with the neighbours in the model.
            auto next = live.lower_bound(address);
            // A block of size 0 counts as one byte here, so two live blocks may never share an
            // address. lower_bound also finds an equal address, which then fails this test.
            Check(next == live.end() || next->first >= address + std::max(request, 1u),
                  "overlaps the next block");
            if (next != live.begin()) {
                auto previous = std::prev(next);
                Check(previous->first + std::max(previous->second.size, 1u) <= address,
                      "overlaps the previous block");
            }
            // Writes the full requested size, so a block with less room than asked would have its
            // tail guard overwritten and fail its later Release.
            std::memset(block, 0x77, request);
            live[address] = {request, kind};
        } else if (op == 2) {
            auto it = pick(in.Byte());
            std::uint32_t known = 0;
            Check(manager->QuerySize(reinterpret_cast<void*>(it->first), &known), "query");
            Check(known == it->second.size, "queried size");
        } else if (op == 3) {
            auto it = pick(in.Byte());
            std::uint32_t known = 0;
            Check(manager->Release(reinterpret_cast<void*>(it->first), &known), "release");
            Check(known == it->second.size, "released size");
            live.erase(it);
        } else if (op == 4) {
            // An interior pointer is refused and leaves its block live.
            auto it = pick(in.Byte());
            if (it->second.size < 2)
                continue;
            // The offset runs from 1 to size - 1: size 2 always gives 1, and sizes 0 and 1 have no
            // interior, hence the skip above.
            auto* inside =
                reinterpret_cast<void*>(it->first + 1 + in.Word() % (it->second.size - 1));
            std::uint32_t known = 0;
            Check(!manager->Release(inside, &known), "interior release accepted");
            Check(!manager->QuerySize(inside, &known), "interior query accepted");
            Check(manager->QuerySize(reinterpret_cast<void*>(it->first), &known) &&
                      known == it->second.size,
                  "block lost after an interior release");
        } else {
            // A damaged guard: reported, and the block is gone all the same.
            auto it = pick(in.Byte());
            if (it->second.kind == zindle::kPoolExtraLarge)
                continue;
            auto* bytes = reinterpret_cast<unsigned char*>(it->first);
            const bool head = in.Byte() % 2 == 0;
            // Flips one bit in the byte just before the block or just after its requested size, so
            // the tail guard must start right there, without a gap for rounding. XOR guarantees
            // that the byte changes.
            bytes[head ? -1 : static_cast<std::ptrdiff_t>(it->second.size)] ^= 0x01;
            const int errorsBefore = log.errors;
            std::uint32_t known = 0;
            // False is the answer here although the block is freed and its size reported. The
            // model therefore drops it too, and the statistics check that follows confirms it is
            // no longer counted.
            Check(!manager->Release(bytes, &known), "damaged block released as intact");
            Check(known == it->second.size, "damaged block's size");
            Check(log.errors == errorsBefore + 1, "no corruption line");
            live.erase(it);
        }
        CheckStatistics(*manager, live);
    }
    for (const auto& [address, block] : live) {
        std::uint32_t known = 0;
        Check(manager->Release(reinterpret_cast<void*>(address), &known), "final release");
    }
    live.clear();
    // With the model empty, the bytes of all kinds and the fixed slots in use must be back at
    // zero.
    CheckStatistics(*manager, live);
    manager->Destroy();
    return 0;
}
