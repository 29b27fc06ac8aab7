// The functions of the allocation exports' quickest path, which the compiler is not to leave
// as calls whatever its size limits say: the path makes no call at all, so that the exports
// around it need not save a register or set up a frame for it.
#pragma once

#define ZINDLE_ALWAYS_INLINE inline __attribute__((always_inline))
