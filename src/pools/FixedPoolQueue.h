// The fixed-size pools of one size class that have a free slot, oldest first: a binary heap
// keyed by creation sequence whose positions are kept in the pools, so the oldest pool that
// can serve is found without asking the full ones, and a pool joins or leaves in O(log n)
// without allocating.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pools/FixedSizePool.h"
#include "support/Inline.h"
#include "support/NoThrowArray.h"

namespace zindle {

class FixedPoolQueue {
  public:
    // Makes room for `pools` members, so that later pushes do not allocate. False on failure.
    bool Reserve(std::size_t pools);
    // The oldest member, or null: one load, as every quick allocation asks it.
    ZINDLE_ALWAYS_INLINE FixedSizePool* Oldest() const { return oldest; }
    ZINDLE_ALWAYS_INLINE bool Contains(const FixedSizePool* pool) const {
        return pool->queuePosition >= 0 &&
               static_cast<std::size_t>(pool->queuePosition) < heap.size() &&
               heap[static_cast<std::size_t>(pool->queuePosition)] == pool;
    }
    void Push(FixedSizePool* pool);
    void Remove(FixedSizePool* pool);
    std::size_t Size() const { return heap.size(); }
    // Null when every member is in heap order, knows its place and has a free slot, else
    // what is wrong; for the debug checks.
    const char* Problem() const;

  private:
    static bool Before(const FixedSizePool* a, const FixedSizePool* b);
    void Place(std::size_t position, FixedSizePool* pool);
    void SiftUp(std::size_t position);
    void SiftDown(std::size_t position);

    NoThrowArray<FixedSizePool*> heap;
    // The heap's front, or null when it is empty.
    FixedSizePool* oldest = nullptr;
};

}  // namespace zindle
