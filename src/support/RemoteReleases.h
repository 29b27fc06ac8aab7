// Blocks released by threads other than their owner's, for the owner to take back.
#pragma once

#include <atomic>

namespace zindle {

// A list threaded through the blocks' first bytes (a released block's bytes are its owner's
// again; every block has room for a pointer), pushed with one
// compare-and-swap and taken whole with one exchange, so neither side ever waits.
//
// A link is a whole word written and read as one, never torn: a block that a program released
// twice at once, from its owner's thread and another, may be on the list while its owner
// serves it again, and the taker then reads whatever the block holds, which it must check
// before it follows it.
class RemoteReleases {
  public:
    void Push(void* block) {
        void* head = first.load(std::memory_order_relaxed);
        do {
            SetNext(block, head);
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
            SetNext(newest, oldest);
            oldest = newest;
            newest = next;
        }
        return oldest;
    }
    static void* Next(const void* block) {
        return __atomic_load_n(static_cast<void* const*>(block), __ATOMIC_RELAXED);
    }

  private:
    static void SetNext(void* block, void* next) {
        __atomic_store_n(static_cast<void**>(block), next, __ATOMIC_RELAXED);
    }

    std::atomic<void*> first{nullptr};
};

}  // namespace zindle
