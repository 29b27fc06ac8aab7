// The definitions the preload's own functions stand in front of: the next object in the
// lookup order after the preload (the C library, for the calls the preload interposes).
#pragma once

#include <dlfcn.h>

namespace zindle::preload {

// The next definition of `name`, or null where no later object defines it.
template <typename Function>
Function NextDefinition(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The same, kept in `slot` at its first use (a wrapper may be called before the preload's
// start has found them all).
template <typename Function>
Function NextDefinition(Function& slot, const char* name) {
    if (slot == nullptr)
        slot = NextDefinition<Function>(name);
    return slot;
}

}  // namespace zindle::preload
