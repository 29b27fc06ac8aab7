// Light checks of invariants, for builds with ZINDLE_DEBUG_CHECKS on (see the option in the
// top CMakeLists.txt). ZINDLE_DCHECK(condition, what, problem) stops the process with a
// message when `condition` is false; in every other build the condition is compiled (so it
// stays correct) but never evaluated, and the check costs nothing.
//
// FailCheck allocates nothing: a check may fail inside an allocator, with its lock held.
#pragma once

namespace zindle {

#if defined(ZINDLE_DEBUG_CHECKS)
inline constexpr bool kDebugChecks = true;
#else
inline constexpr bool kDebugChecks = false;
#endif

// Writes "Zindle check failed: <what>: <problem>" to the debugger's output and stops the
// process.
[[noreturn]] void FailCheck(const char* what, const char* problem);

}  // namespace zindle

#define ZINDLE_DCHECK(condition, what, problem)         \
    do {                                                \
        if constexpr (::zindle::kDebugChecks) {         \
            if (!(condition))                           \
                ::zindle::FailCheck((what), (problem)); \
        }                                               \
    } while (false)
