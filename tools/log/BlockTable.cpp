#include "BlockTable.h"

namespace zindle::logtool {
namespace {

constexpr size_t kInitialSlots = 1024;

}  // namespace

BlockTable::BlockTable() : keys_(kInitialSlots), records_(kInitialSlots) {}

size_t BlockTable::IndexOf(uint64_t address) const {
    // Blocks are 8-byte aligned and often a fixed stride apart; the multiply spreads them.
    return static_cast<size_t>((address * 0x9E3779B97F4A7C15ULL) >> 20) & (keys_.size() - 1);
}

BlockRecord* BlockTable::Find(uint64_t address) {
    const size_t mask = keys_.size() - 1;
    for (size_t index = IndexOf(address);; index = (index + 1) & mask) {
        if (keys_[index] == address)
            return &records_[index];
        if (keys_[index] == 0)
            return nullptr;
    }
}

BlockRecord& BlockTable::Insert(uint64_t address) {
    if ((count_ + 1) * 2 > keys_.size())
        Grow();
    const size_t mask = keys_.size() - 1;
    for (size_t index = IndexOf(address);; index = (index + 1) & mask) {
        if (keys_[index] == address)
            return records_[index];
        if (keys_[index] == 0) {
            keys_[index] = address;
            records_[index] = BlockRecord{};
            records_[index].address = address;
            ++count_;
            return records_[index];
        }
    }
}

void BlockTable::Clear() {
    if (count_ == 0)
        return;
    if (keys_.size() > kInitialSlots * 64) {
        std::vector<uint64_t>(kInitialSlots).swap(keys_);
        std::vector<BlockRecord>(kInitialSlots).swap(records_);
    } else {
        std::fill(keys_.begin(), keys_.end(), 0);
    }
    count_ = 0;
}

void BlockTable::Grow() {
    std::vector<uint64_t> oldKeys(keys_.size() * 2);
    std::vector<BlockRecord> oldRecords(records_.size() * 2);
    oldKeys.swap(keys_);
    oldRecords.swap(records_);
    const size_t mask = keys_.size() - 1;
    for (size_t i = 0; i < oldKeys.size(); ++i) {
        if (oldKeys[i] == 0)
            continue;
        size_t index = IndexOf(oldKeys[i]);
        while (keys_[index] != 0)
            index = (index + 1) & mask;
        keys_[index] = oldKeys[i];
        records_[index] = oldRecords[i];
    }
}

}  // namespace zindle::logtool
