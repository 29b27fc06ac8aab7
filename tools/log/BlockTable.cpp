/*
 * A hash table with open addressing: a block goes to the slot its address hashes to, or to the
 * next free one after it, wrapping at the end. Entries are never removed singly, so a search may
 * stop at the first empty slot. Insert keeps at least half the slots empty, which is also what
 * ends the probe loops.
 */
#include "BlockTable.h"

namespace zindle::logtool {
namespace {

// Must be a power of two, since slot numbers are cut with size - 1 as a mask; doubling in Grow
// keeps it so.
constexpr size_t kInitialSlots = 1024;

}  // namespace

BlockTable::BlockTable() : slots_(kInitialSlots) {}

size_t BlockTable::IndexOf(uint64_t address) const {
    // Blocks are 8-byte aligned and often a fixed stride apart; the multiply spreads them.
    return static_cast<size_t>((address * 0x9E3779B97F4A7C15ULL) >> 20) & (slots_.size() - 1);
}

BlockRecord* BlockTable::Find(uint64_t address) {
    const size_t mask = slots_.size() - 1;
    for (size_t index = IndexOf(address);; index = (index + 1) & mask) {
        BlockRecord& slot = slots_[index];
        if (slot.address == address)
            return &slot;
        if (slot.address == 0)
            return nullptr;
    }
}

// Growing moves the records, so a pointer or reference from an earlier Find or Insert must not be
// used after this call.
BlockRecord& BlockTable::Insert(uint64_t address) {
    // With 1024 slots, 512 blocks fit and the next Insert doubles the table.
    if ((count_ + 1) * 2 > slots_.size())
        Grow();
    const size_t mask = slots_.size() - 1;
    for (size_t index = IndexOf(address);; index = (index + 1) & mask) {
        BlockRecord& slot = slots_[index];
        if (slot.address == address)
            return slot;
        if (slot.address == 0) {
            slot = BlockRecord{};
            slot.address = address;
            ++count_;
            return slot;
        }
    }
}

void BlockTable::Clear() {
    if (count_ == 0)
        return;
    // Above 65536 slots the memory is given back, so one large run does not make each later Clear
    // wipe a huge table.
    if (slots_.size() > kInitialSlots * 64) {
        std::vector<BlockRecord>(kInitialSlots).swap(slots_);
    } else {
        std::fill(slots_.begin(), slots_.end(), BlockRecord{});
    }
    count_ = 0;
}

void BlockTable::Grow() {
    std::vector<BlockRecord> old(slots_.size() * 2);
    // After the swap slots_ is the larger, empty table, and IndexOf already works with its size.
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const BlockRecord& record : old) {
        if (record.address == 0)
            continue;
        size_t index = IndexOf(record.address);
        while (slots_[index].address != 0)
            index = (index + 1) & mask;
        slots_[index] = record;
    }
}

}  // namespace zindle::logtool
