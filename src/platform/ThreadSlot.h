// Word pairs per thread that the allocation paths read with one load and no call: where a
// thread finds its own pool owner, its own block of counters, and its own private heap owner. Each
// user has a pair of its own, so that one does not evict the other from a thread that serves both.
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

enum class ThreadSlotUser : unsigned { kPoolOwner, kCounters, kHeapOwner, kClientCounters, kCount };

// A generation that no table a slot's value belongs to had before, within the process and
// over reloads of the library (never 0): a slot names the generation of its value, so that
// one table's entry is never taken for another's.
std::uint64_t NextThreadSlotGeneration();

#if defined(_WIN32)
inline constexpr bool kHasThreadSlot = false;
inline ThreadSlot* CurrentThreadSlot(ThreadSlotUser = ThreadSlotUser::kPoolOwner) {
    return nullptr;
}
#else
inline constexpr bool kHasThreadSlot = true;
extern __thread ThreadSlot theThreadSlots[static_cast<unsigned>(ThreadSlotUser::kCount)]
    __attribute__((tls_model("initial-exec")));
inline ThreadSlot* CurrentThreadSlot(ThreadSlotUser user = ThreadSlotUser::kPoolOwner) {
    return &theThreadSlots[static_cast<unsigned>(user)];
}
#endif

}  // namespace zindle::platform
