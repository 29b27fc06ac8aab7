/*
 * Keeps the open pools in a binary heap with the lowest creation sequence in front, the children
 * of position p lying at 2p + 1 and 2p + 2. The sifts move members through Place, which notes the
 * new position in the pool and refreshes the cached oldest pool at position 0. Push and Remove
 * change the end of the array first and then let the sifts restore the order.
 */
#include "pools/FixedPoolQueue.h"

namespace zindle {

bool FixedPoolQueue::Reserve(std::size_t pools) {
    return heap.Reserve(pools);
}

bool FixedPoolQueue::Before(const FixedSizePool* a, const FixedSizePool* b) {
    return a->creationSequence < b->creationSequence;
}

const char* FixedPoolQueue::Problem() const {
    if (oldest != (heap.empty() ? nullptr : heap.front()))
        return "the oldest open pool is not the queue's front";
    for (std::size_t position = 0; position < heap.size(); ++position) {
        const FixedSizePool* pool = heap[position];
        if (static_cast<std::size_t>(pool->queuePosition) != position)
            return "an open pool does not know its place in the queue";
        if (pool->IsFull())
            return "a full pool in the queue of open pools";
        if (position > 0 && Before(pool, heap[(position - 1) / 2]))
            return "the queue of open pools is out of order";
    }
    return nullptr;
}

void FixedPoolQueue::Place(std::size_t position, FixedSizePool* pool) {
    heap[position] = pool;
    pool->queuePosition = static_cast<std::int32_t>(position);
    if (position == 0)
        oldest = pool;
}

void FixedPoolQueue::SiftUp(std::size_t position) {
    FixedSizePool* pool = heap[position];
    while (position > 0) {
        const std::size_t parent = (position - 1) / 2;
        if (!Before(pool, heap[parent]))
            break;
        Place(position, heap[parent]);
        position = parent;
    }
    Place(position, pool);
}

void FixedPoolQueue::SiftDown(std::size_t position) {
    FixedSizePool* pool = heap[position];
    const std::size_t count = heap.size();
    while (true) {
        std::size_t child = 2 * position + 1;
        if (child >= count)
            break;
        if (child + 1 < count && Before(heap[child + 1], heap[child]))
            ++child;
        if (!Before(heap[child], pool))
            break;
        Place(position, heap[child]);
        position = child;
    }
    Place(position, pool);
}

void FixedPoolQueue::Push(FixedSizePool* pool) {
    heap.PushBack(pool);
    // SiftUp ends with a Place even when nothing moves; that gives the new member its position
    // and, in an empty queue, makes it the oldest.
    SiftUp(heap.size() - 1);
}

void FixedPoolQueue::Remove(FixedSizePool* pool) {
    if (!Contains(pool))
        return;
    const auto position = static_cast<std::size_t>(pool->queuePosition);
    FixedSizePool* last = heap.back();
    heap.PopBack();
    pool->queuePosition = -1;
    if (heap.empty())
        oldest = nullptr;
    if (last == pool)
        return;
    // The last member fills the gap but may belong above or below it, so both sifts run and at
    // most one moves it. Removing 11 from 1, 10, 2, 11, 12, 3, 4 puts 4 at position 3, under 10,
    // and SiftUp exchanges the two.
    Place(position, last);
    SiftDown(position);
    SiftUp(static_cast<std::size_t>(last->queuePosition));
}

}  // namespace zindle
