// Gives each distinct text a small number, so that per-line work stores and compares numbers.
// Context names and source sites repeat on almost every line of a log; an open-addressing
// table keyed by a hash of the bytes finds them without allocating.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zindle::logtool {

class StringInterner {
  public:
    StringInterner();

    // The number of text, adding it when new. Numbers count up from 0 in order of first use.
    uint32_t Intern(std::string_view text);
    const std::string& Text(uint32_t id) const { return texts_[id]; }
    // Forgets every text but keeps the table's room, for reuse on the next piece of a log.
    void Clear();
    uint32_t Count() const { return static_cast<uint32_t>(texts_.size()); }

    static uint64_t Hash(std::string_view text);

  private:
    struct Slot {
        uint64_t hash = 0;
        uint32_t id = kEmpty;
    };
    static constexpr uint32_t kEmpty = UINT32_MAX;

    void Grow();

    std::vector<Slot> slots_;
    std::vector<std::string> texts_;
};

}  // namespace zindle::logtool
