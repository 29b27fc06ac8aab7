// Blocks released by threads other than their owner's, for the owner to take back.
#pragma once

#include <atomic>
#include <cstring>

namespace zindle {

// A list threaded through the blocks' first bytes (a released block's bytes are its owner's
// again; every block has room for a pointer), pushed with one
// compare-and-swap and taken whole with one exchange, so neither side ever waits.
class RemoteReleases {
  public:
    void Push(void* block) {
        void* head = first.load(std::memory_order_relaxed);
        do {
            std::memcpy(block, &head, sizeof head);
        } while (!first.compare_exchange_weak(head, block, std::memory_order_seq_cst,
                                              std::memory_order_relaxed));
    }
    bool Empty() const { return first.load(std::memory_order_relaxed) == nullptr; }
    // Every block pushed so far, the last one pushed first: the list as it stands, so the
    // taker walks each block's line once, and its load of the next link overlaps the work
    // on the block it has.
    void* TakeNewestFirst() { return first.exchange(nullptr, std::memory_order_acquire); }
    // Every block pushed so far, in the order they were pushed.
    void* TakeAll() {
        void* newest = first.exchange(nullptr, std::memory_order_acquire);
        void* oldest = nullptr;
        while (newest != nullptr) {
            void* next = Next(newest);
            std::memcpy(newest, &oldest, sizeof oldest);
            oldest = newest;
            newest = next;
        }
        return oldest;
    }
    static void* Next(const void* block) {
        void* next;
        std::memcpy(&next, block, sizeof next);
        return next;
    }

  private:
    std::atomic<void*> first{nullptr};
};

}  // namespace zindle
