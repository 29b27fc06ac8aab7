// Words that one thread writes and others may read at any time: the bookkeeping of a pool
// that its owner changes while another thread releases or queries one of its blocks, or the
// statistics sum its counts. Relaxed loads and stores are plain moves on the targets, so the
// owner pays nothing for them; the other threads read a whole value, never a torn one.
#pragma once

#include "support/Inline.h"

namespace zindle {

// The compiler's atomic operations themselves, which std::atomic_ref wraps: the wrapper is
// a function the optimiser may leave as a call (it did, on the pools' quickest path), the
// operation itself never.
template <typename Word>
ZINDLE_ALWAYS_INLINE Word LoadRelaxed(const Word& word) {
    return __atomic_load_n(&word, __ATOMIC_RELAXED);
}

template <typename Word>
ZINDLE_ALWAYS_INLINE void StoreRelaxed(Word& word, Word value) {
    __atomic_store_n(&word, value, __ATOMIC_RELAXED);
}

}  // namespace zindle
