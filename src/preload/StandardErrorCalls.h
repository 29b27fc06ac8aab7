// The preload's wrappers of the calls that close or replace descriptor 2.
#pragma once

namespace zindle::preload {

// Finds the C library's own functions behind the wrappers; called once at start, before any
// thread (until then each wrapper finds its function at its first call).
void PrepareStandardErrorCalls();

}  // namespace zindle::preload
