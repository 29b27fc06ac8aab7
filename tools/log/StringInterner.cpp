/*
 * Numbers texts through a hash table with linear probing. Intern hashes the text and walks the
 * slots until it meets the same text or an empty slot. The slots hold hashes and ids, while the
 * texts lie in a vector indexed by id. The slot count starts at 64 and doubles, so it stays a
 * power of two and a bit mask can replace the modulo.
 */
#include "StringInterner.h"

#include <algorithm>
#include <cstring>

namespace zindle::logtool {
namespace {

constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;

uint64_t Mix(uint64_t value) {
    value ^= value >> 32;
    value *= kMultiplier;
    return value ^ (value >> 29);
}

}  // namespace

StringInterner::StringInterner() : slots_(64) {}

uint64_t StringInterner::Hash(std::string_view text) {
    // The length seeds the hash, so zero bytes padding the tail do not make "a" hash like "a"
    // followed by a zero byte.
    uint64_t hash = text.size() * kMultiplier;
    size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + at, 8);
        hash = Mix(hash ^ word);
    }
    if (at < text.size()) {
        uint64_t word = 0;
        std::memcpy(&word, text.data() + at, text.size() - at);
        hash = Mix(hash ^ word);
    }
    return Mix(hash);
}

uint32_t StringInterner::Intern(std::string_view text) {
    const uint64_t hash = Hash(text);
    const size_t mask = slots_.size() - 1;
    for (size_t index = hash & mask;; index = (index + 1) & mask) {
        Slot& slot = slots_[index];
        if (slot.id == kEmpty) {
            slot.hash = hash;
            slot.id = static_cast<uint32_t>(texts_.size());
            texts_.emplace_back(text);
            // Copied first, because Grow replaces the slots and leaves the reference dangling.
            const uint32_t id = slot.id;
            // At most half the slots stay filled, so a probe meets an empty one and ends. The 33rd
            // text turns 64 slots into 128.
            if (texts_.size() * 2 > slots_.size())
                Grow();
            return id;
        }
        if (slot.hash == hash && texts_[slot.id] == text)
            return slot.id;
    }
}

void StringInterner::Clear() {
    if (texts_.empty())
        return;
    std::fill(slots_.begin(), slots_.end(), Slot{});
    texts_.clear();
}

void StringInterner::Grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (slot.id == kEmpty)
            continue;
        // The stored hash spares rehashing the text; ids do not change.
        size_t index = slot.hash & mask;
        while (slots_[index].id != kEmpty)
            index = (index + 1) & mask;
        slots_[index] = slot;
    }
}

}  // namespace zindle::logtool
