// Words that one thread writes and others may read at any time: the bookkeeping of a pool
// that its owner changes while another thread releases or queries one of its blocks, or the
// statistics sum its counts. Relaxed loads and stores are plain moves on the targets, so the
// owner pays nothing for them; the other threads read a whole value, never a torn one.
#pragma once

#include <atomic>

#include "support/Inline.h"

namespace zindle {

template <typename Word>
ZINDLE_ALWAYS_INLINE Word LoadRelaxed(const Word& word) {
    return std::atomic_ref<Word>(const_cast<Word&>(word)).load(std::memory_order_relaxed);
}

template <typename Word>
ZINDLE_ALWAYS_INLINE void StoreRelaxed(Word& word, Word value) {
    std::atomic_ref<Word>(word).store(value, std::memory_order_relaxed);
}

}  // namespace zindle
