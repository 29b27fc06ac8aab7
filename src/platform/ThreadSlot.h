// A word pair per thread that the allocation paths read with one load and no call: where a
// thread finds its own pool owner.
//
// On POSIX it is initial-exec thread-local storage: the library's static TLS block, set up
// by the loader when the library loads (for every running thread) and never allocated on a
// thread's first touch, as a dynamically loaded library's general-dynamic TLS would be. On
// Windows there is no such slot (a DLL's thread data is emulated there and allocates), and
// callers fall back to data they share.
#pragma once

#include <cstdint>

namespace zindle::platform {

struct ThreadSlot {
    std::uint64_t generation;  // whose value this is; 0: none yet
    void* value;
};

// A generation no other user of the slot has had, within the process and over reloads of
// the library (never 0).
std::uint64_t NextThreadSlotGeneration();

#if defined(_WIN32)
inline constexpr bool kHasThreadSlot = false;
inline ThreadSlot* CurrentThreadSlot() {
    return nullptr;
}
#else
inline constexpr bool kHasThreadSlot = true;
extern __thread ThreadSlot theThreadSlot __attribute__((tls_model("initial-exec")));
inline ThreadSlot* CurrentThreadSlot() {
    return &theThreadSlot;
}
#endif

}  // namespace zindle::platform
